/*
 * Reads a font file and hands it out as Base64 text, and writes an HTML document to a path the
 * caller gives. Inside, a failure travels as a PrintError with its full text; the two reply
 * functions at the end turn it into an error reply, and a result into a JSON string. Nothing is
 * kept between calls.
 */
#include "preview.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files.hpp"
#include "json.hpp"
#include "text.hpp"

namespace preview {
namespace fs = std::filesystem;

namespace {

// Reads a whole file; on failure returns false with errno's text in `error`.
bool read_file(const fs::path& path, std::string& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = text::os_error(errno);
    return false;
  }
  struct stat st {};
  // The size only saves regrowing the string. The loop below reads until end of file, so a file
  // that grew meanwhile, or one that isn't regular, is still taken whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = text::os_error(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts to uint8_t, a byte of 0x80 or more could be sign-extended where char is
    // signed and overwrite the bits of its neighbours.
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and '=' fills the group up to four: "M" (0x4D) gives indexes 19
    // and 16, so "TQ==", while "Ma" gives "TWE=".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string pecha_font(const fs::path& engine_dir) {
  std::string bytes;
  std::string error;
  if (!read_file(engine_dir / "fonts" / "NotoSerifTibetan-Regular.ttf", bytes, error)) {
    throw PrintError(fmt::format("无法读取藏文字体：{}", error));
  }
  return base64_encode(bytes);
}

std::string save_and_open_html(const std::string& path, std::string_view html) {
  // Tested before the disk is touched, so an oversized document leaves no new folders behind.
  if (html.size() > kMaxHtmlBytes) throw PrintError("打印文件超出大小限制");
  // A NUL would cut the path short: another file would be written than the one answered.
  if (path.find('\0') != std::string::npos) throw PrintError("无法写入打印文件：file name contained an unexpected NUL byte");
  fs::path target(path);
  fs::path parent = target.parent_path();
  // A bare file name has no parent, hence no folder to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw PrintError(fmt::format("无法创建目录：{}", text::os_error(ec.value())));
  }
  if (int err = files::write_file(target, html, 0644)) {
    throw PrintError(fmt::format("无法写入打印文件：{}", text::os_error(err)));
  }
  return path;
}

host::CommandReply pecha_font_reply(const fs::path& engine_dir) {
  try {
    // Only PrintError becomes a reply here; other exceptions pass on to the caller.
    return host::CommandReply::value(json::compact(json::Value(pecha_font(engine_dir))));
  } catch (const PrintError& e) {
    return host::CommandReply::error(e.what());
  }
}

host::CommandReply save_and_open_html_reply(const std::string& path, std::string_view html) {
  try {
    return host::CommandReply::value(json::compact(json::Value(save_and_open_html(path, html))));
  } catch (const PrintError& e) {
    return host::CommandReply::error(e.what());
  }
}

}  // namespace preview
