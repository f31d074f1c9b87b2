#include "net/update/leftovers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/program_folder.hpp"
#include "base/text.hpp"
#include "net/update/folders.hpp"
#include "net/update/swap.hpp"
#include "net/update/user_files.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

// A staging folder as a killed installation left it, beside the install.
struct Staging {
  fs::path copy;  // the new copy, or the replaced one once the two were exchanged
  fs::path aside;  // the replaced copy, where the swap took two renames
  std::string marker;  // the new copy's inode, written before the swap
  bool marked = false;
  struct stat copy_st {};
  struct stat target_st {};
  bool has_copy = false;
  bool has_target = false;
  bool has_aside = false;

  Staging(const fs::path& staging, const fs::path& target)
      : copy(staging / std::string(program_folder::kName)), aside(staging / "replaced") {
    marked = files::read_file(staging / std::string(kStagedMarker), marker, {.limit = 64, .regular_only = true}) == 0;
    struct stat aside_st {};
    has_copy = ::lstat(copy.c_str(), &copy_st) == 0;
    has_target = ::lstat(target.c_str(), &target_st) == 0;
    has_aside = ::lstat(aside.c_str(), &aside_st) == 0;
  }
  bool marks(const struct stat& st) const { return marked && text::trim(marker) == std::to_string(st.st_ino); }
  // The marked copy is at the target: the swap took place.
  bool swapped() const { return has_target && marks(target_st); }
  // The new copy is still staged, the installed one at the target.
  bool staged_only() const { return has_copy && has_target && marks(copy_st); }
};

// The user's files carried into a new copy that was never swapped in go
// back; false when some must stay where they are.
bool carry_back(const fs::path& copy, const fs::path& target) {
  std::optional<PackageFiles> brought = read_package_list(copy);
  std::vector<std::string> moved, clashes;
  return brought && carry_over(copy, target, *brought, moved, clashes) && clashes.empty();
}

}  // namespace

void clean_temp_leftovers(const fs::path& temp_dir) {
  for (const fs::path& dir : updater_folders(temp_dir, kTempPrefix)) {
    FolderLock lock;
    if (lock_folder(dir, false, lock, O_NOFOLLOW) != 0) continue;  // in use
    struct stat named {};
    struct stat locked {};
    if (::lstat(dir.c_str(), &named) != 0 || ::fstat(lock.fd, &locked) != 0 || named.st_ino != locked.st_ino) {
      continue;
    }
    logging::info("kelsa_ocr_lib::update", "删除上次中断的更新留下的安装包",
                  {{"path", text::lossy_utf8(dir.string())}});
    remove_tree(dir);
  }
}

void clean_staging_leftovers(const fs::path& parent, const fs::path& target) {
  for (const fs::path& staging : updater_folders(parent, kStagingPrefix)) {
    const Staging left(staging, target);
    logging::info("kelsa_ocr_lib::update", "清理上次中断的更新", {{"path", text::lossy_utf8(staging.string())}});
    if (left.has_aside && !left.has_target) {
      // Killed between the two renames: the installed copy goes back.
      ::rename(left.aside.c_str(), target.c_str());
    } else if (left.swapped() && (left.has_aside || (left.has_copy && !left.marks(left.copy_st)))) {
      keep_previous(Swap{{}, target, left.has_aside ? left.aside : left.copy}, parent, staging);
      continue;
    } else if (left.staged_only() && !carry_back(left.copy, target)) {
      logging::warn("kelsa_ocr_lib::update", "上次中断的更新里还有你的文件，已保留",
                    {{"path", text::lossy_utf8(staging.string())}});
      continue;
    }
    remove_tree(staging);
  }
}

}  // namespace update
