#include "base/program_folder.hpp"

#include <mutex>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "base/host.hpp"

namespace program_folder {

namespace fs = std::filesystem;

namespace {

// Whether `folder` is an application folder, the running executable's own
// (`own`) or one further up. One named like the package's folder is, as its
// own folder or when it holds the application's program. Under another name
// (a release unpacked and renamed after its version, or the backup run to go
// back to it) it must hold the program and the list of what its package
// brought, which no build folder holds: one with the program built in it is
// never moved aside and replaced. A source checkout that carries the
// application's name, with the program built below it, holds neither.
bool is_application_folder(const fs::path& folder, bool own) {
  std::error_code ec;
  const bool holds_program = fs::is_regular_file(folder / std::string(kProgramName), ec);
  if (folder.filename() == kName) return own || holds_program;
  return holds_program && fs::is_regular_file(folder / std::string(kPackageListName), ec);
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

std::optional<fs::path> containing(const fs::path& executable) {
  if (executable.empty()) return std::nullopt;
  const fs::path own_folder = executable.parent_path();
  for (fs::path p = own_folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (!is_application_folder(p, p == own_folder)) continue;
    // A copy the updater staged, started once to check it, is not installed.
    std::string s = p.string();
    if (s.find("kelsa-ocr-update") != std::string::npos || s.starts_with("/Volumes/")) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

namespace {
std::mutex test_folder_mutex;
std::optional<fs::path> test_folder;
}  // namespace

std::optional<fs::path> of_this_program() {
  {
    std::lock_guard lock(test_folder_mutex);
    if (test_folder) return test_folder;
  }
  return containing(host::program_path().value_or(fs::path()));
}

void set_for_tests(std::optional<fs::path> folder) {
  std::lock_guard lock(test_folder_mutex);
  test_folder = std::move(folder);
}

bool lies_in(const fs::path& path, const fs::path& folder) {
  const fs::path resolved_folder = canonical_or_same(folder);
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  return !ec && (p == resolved_folder || files::lies_inside(p, resolved_folder));
}

}  // namespace program_folder
