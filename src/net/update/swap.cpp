/*
 * Exchanges the staged copy with the installed one, then makes the replaced copy the backup.
 * swap_in records in `replaced` where the old copy went, and keep_previous needs that path filled
 * in.
 */
#include "net/update/swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/update/folders.hpp"

namespace update {

namespace fs = std::filesystem;

int swap_in(Swap& swap, bool target_exists) {
  if (!target_exists) return rename_new(swap.fresh, swap.target);
  if (::renameat2(AT_FDCWD, swap.fresh.c_str(), AT_FDCWD, swap.target.c_str(), RENAME_EXCHANGE) == 0) {
    swap.replaced = swap.fresh;
    return 0;
  }
  // These two say that the exchange is not supported here; any other error goes back with nothing
  // moved.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The name clean_staging_leftovers looks for when an installation was killed between the two
  // renames.
  fs::path aside = swap.fresh.parent_path() / "replaced";
  if (int err = rename_new(swap.target, aside)) return err;
  if (int err = rename_new(swap.fresh, swap.target)) {
    ::rename(aside.c_str(), swap.target.c_str());
    return err;
  }
  swap.replaced = aside;
  return 0;
}

void keep_previous(const Swap& swap, const fs::path& parent, const fs::path& staging) {
  const fs::path previous = parent / (swap.target.filename().string() + std::string(kPreviousSuffix));
  struct stat st {};
  if (::lstat(previous.c_str(), &st) == 0) {
    // Frees the backup's name for the replaced copy; the old backup then goes with the staging
    // folder.
    if (int err = rename_new(previous, staging / "previous")) {
      logging::warn("kelsa_ocr_lib::update", "旧的备份无法移开，刚替换的版本留在安装目录旁",
                    {{"previous", text::lossy_utf8(previous.string())},
                     {"replaced", text::lossy_utf8(swap.replaced.string())},
                     {"error", text::os_error(err)}});
      return;
    }
  }
  if (int err = rename_new(swap.replaced, previous)) {
    logging::warn("kelsa_ocr_lib::update", "刚替换的版本留在安装目录旁",
                  {{"replaced", text::lossy_utf8(swap.replaced.string())}, {"error", text::os_error(err)}});
    // The replaced copy may still lie in the staging folder, so that folder must not be removed
    // here.
    return;
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) {
    logging::warn("kelsa_ocr_lib::update", "旧的备份没能全部删除",
                  {{"left", text::lossy_utf8(staging.string())}, {"error", error_text(ec)}});
  }
}

}  // namespace update
