#include "print/preview.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace preview {
namespace fs = std::filesystem;

namespace {

// Every print-support failure is the whole story in its text.
kelsa::Error failed(std::string message) { return kelsa::Error(kelsa::ErrorKind::Failed, std::move(message)); }

}  // namespace

kelsa::Result<std::string> pecha_font(const fs::path& engine_dir) {
  std::string bytes;
  if (int err = files::read_file(engine_dir / "fonts" / "NotoSerifTibetan-Regular.ttf", bytes)) {
    return failed(fmt::format("无法读取藏文字体：{}", text::os_error(err)));
  }
  return text::base64_encode(bytes);
}

kelsa::Result<std::string> save_and_open_html(const std::string& path, std::string_view html) {
  if (html.size() > kMaxHtmlBytes) return failed("打印文件超出大小限制");
  // A NUL would cut the path short: another file would be written than the one answered.
  if (path.find('\0') != std::string::npos)
    return failed("无法写入打印文件：file name contained an unexpected NUL byte");
  fs::path target(path);
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return failed(fmt::format("无法创建目录：{}", text::os_error(ec.value())));
  }
  // A pipe would hold the write until a reader came, a device take the page
  // and answer ok.
  if (std::string_view kind = files::special_file_kind(target); !kind.empty()) {
    return failed(fmt::format("无法写入打印文件：{} 是{}，不是普通文件", text::lossy_utf8(path), kind));
  }
  if (int err = files::write_file(target, html, 0644)) {
    return failed(fmt::format("无法写入打印文件：{}", text::os_error(err)));
  }
  return path;
}

}  // namespace preview
