/*
 * Reduces a package member's raw name to a plain relative path, or refuses it with the reason.
 * member_path strips leading "./" and trailing slashes, then inside_application_folder checks what
 * is left part by part.
 */
#include "net/update/member_path.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/program_folder.hpp"
#include "base/text.hpp"
#include "net/update/failures.hpp"

namespace update {

namespace {

// Whether every part of `name` is a real name and the first is the
// application's folder.
bool inside_application_folder(std::string_view name) {
  bool first = true;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    // Refused, not resolved: "a//b" has an empty part, and ".." fails even where the path would
    // stay inside.
    if (part.empty() || part == "." || part == ".." || (first && part != program_folder::kName)) return false;
    first = false;
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  }
  return true;
}

}  // namespace

kelsa::Result<std::string> member_path(const char* raw) {
  if (raw == nullptr) return refused("有一项没有名字");
  std::string_view name(raw);
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with("/")) name.remove_suffix(1);
  if (name.empty() || name == ".") return std::string();
  // The check below would refuse this too, for its empty first part; here it gets its own message.
  if (name.starts_with("/")) return refused(fmt::format("绝对路径 {}", text::lossy_utf8(raw)));
  if (!inside_application_folder(name)) {
    return refused(fmt::format("{} 文件夹以外的路径 {}", program_folder::kName, text::lossy_utf8(raw)));
  }
  return std::string(name);
}

}  // namespace update
