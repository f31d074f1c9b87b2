// The path check of the update package's members: a member's name is
// outside input. A name it admits must be a plain relative path inside the
// application's folder, taken from the name itself, or the run stops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/program_folder.hpp"
#include "net/update/member_path.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// Every part of an admitted path is a real name, and the first the
// application's folder.
void require_inside_application_folder(std::string_view path) {
  bool first = true;
  while (true) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    require(!part.empty() && part != "." && part != "..");
    require(!first || part == program_folder::kName);
    first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The name as libarchive hands it over, ending at its first NUL, in a copy
  // of exactly its size: a read past its end is caught.
  const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> raw(new char[length + 1]);
  std::memcpy(raw.get(), data, length);
  raw[length] = '\0';

  kelsa::Result<std::string> path = update::member_path(raw.get());
  if (!path) {
    require(!path.error().message().empty());
    return 0;
  }
  if (path->empty()) return 0;  // the package's own root entry
  require(std::string_view(raw.get()).find(*path) != std::string_view::npos);
  require_inside_application_folder(*path);
  return 0;
}
