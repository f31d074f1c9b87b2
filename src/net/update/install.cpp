#include "net/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/host.hpp"
#include "base/program_folder.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "net/update/failures.hpp"
#include "net/update/folders.hpp"
#include "net/update/leftovers.hpp"
#include "net/update/manifest.hpp"
#include "net/update/start_check.hpp"
#include "net/update/swap.hpp"
#include "net/update/user_files.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

// "无法准备安装目录：{}", the one failure of every step that readies the folders.
kelsa::Error cannot_prepare(std::string_view reason) { return failed(fmt::format("无法准备安装目录：{}", reason)); }

// One installation at a time in this process; a restart takes it for good.
std::mutex& install_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: a restart holds it to the end
  return *mutex;
}

// Set once an installation succeeded: from then until the restart, the
// program at the install path is the new one and the backup is the copy
// still running, so nothing may be installed over them.
std::atomic<bool> installed_awaiting_restart{false};

// The version written in the installed copy's VERSION file, when it holds one.
std::optional<std::string> version_at(const fs::path& folder) {
  std::string text;
  if (files::read_file(folder / "VERSION", text, {.limit = 64, .regular_only = true}) != 0) return std::nullopt;
  std::string version(text::trim(text));
  if (!parse_version(version)) return std::nullopt;
  return version;
}

// The nearest folder of `p` (itself or one above) that exists.
fs::path nearest_existing(fs::path p) {
  std::error_code ec;
  while (!p.empty() && p != p.root_path() && !fs::exists(fs::symlink_status(p, ec))) p = p.parent_path();
  return p;
}

// A folder can be made in `where`: "{what}：{where}（{why not}）" otherwise.
kelsa::Status can_make_folder_in(const fs::path& where, std::string_view prefix, std::string_view what) {
  kelsa::Result<fs::path> probe = make_fresh_dir(where, prefix);
  if (!probe) {
    return kelsa::Error(kelsa::ErrorKind::Os,
                        fmt::format("{}：{}（{}）", what, text::lossy_utf8(where.string()), probe.error().message()),
                        probe.error().os_error());
  }
  ::rmdir(probe->c_str());
  return {};
}

bool is_mount_root(const fs::path& folder) {
  struct statx sx {};
  return ::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
         (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Only the package just verified, in the updater's folder, and not while an
// installed copy waits for its restart.
kelsa::Status check_installable(const fs::path& package, const fs::path& updater_dir) {
  if (restart_pending()) return refused(std::string(kRestartPending));
  if (!files::lies_inside(canonical_or_same(package), canonical_or_same(updater_dir))) {
    return refused("只安装刚刚核对过的安装包");
  }
  return {};
}

// The install's folder, made when missing and with its parent resolved: the
// new copy is unpacked beside it, on its file system, so that it can be
// swapped in by renames: nothing is copied over the installed folder and
// nothing is moved across file systems.
kelsa::Result<fs::path> resolved_target(const InstallPlan& plan) {
  kelsa::Result<fs::path> target = install_target(plan);
  if (!target) return target;
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(target->parent_path(), ec);
  if (ec) return cannot_prepare(error_text(ec));
  return parent / target->filename();
}

// The restart starts the program of the same name as the one running now
// (the window or the harness), when the package holds it.
std::string program_to_start(const fs::path& fresh, const InstallPlan& plan) {
  std::error_code ec;
  std::string program_name = plan.executable.filename().string();
  if (program_name.empty() || !fs::is_regular_file(fs::symlink_status(fresh / program_name, ec))) {
    program_name = std::string(program_folder::kProgramName);
  }
  return program_name;
}

struct StagedCopy {
  PackageFiles files;  // what this package brought, before anything is carried into its copy
  std::string program;
};

// The package unpacked into the staging folder and its files listed in the copy.
kelsa::Result<PackageFiles> unpack_copy(const fs::path& package, const fs::path& staging, const InstallPlan& plan) {
  const fs::path fresh = staging / std::string(program_folder::kName);
  if (kelsa::Status unpacked = unpack(package, staging, {plan.unpacked_cap, plan.entry_cap}); !unpacked) {
    return failed(fmt::format("无法解开安装包：{}", unpacked.error().message()));
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(fresh / std::string(program_folder::kProgramName), ec))) {
    return kelsa::Error(kelsa::ErrorKind::NotFound,
                        fmt::format("安装包里没有 {}/{}", program_folder::kName, program_folder::kProgramName));
  }
  kelsa::Result<PackageFiles> fresh_files = list_files(fresh);
  if (!fresh_files) return cannot_prepare(fresh_files.error().message());
  if (kelsa::Status listed = write_package_list(fresh, *fresh_files); !listed) {
    return cannot_prepare(listed.error().message());
  }
  return fresh_files;
}

// The package unpacked into the staging folder, its files listed in the copy,
// and the new copy started where it lies before anything of the installed one
// is touched.
kelsa::Result<StagedCopy> stage_copy(const fs::path& package, const fs::path& staging, const InstallPlan& plan,
                                     std::string_view version) {
  kelsa::Result<PackageFiles> fresh_files = unpack_copy(package, staging, plan);
  if (!fresh_files) return fresh_files.error();
  const fs::path fresh = staging / std::string(program_folder::kName);
  StagedCopy staged{std::move(*fresh_files), program_to_start(fresh, plan)};
  if (plan.check_start) {
    if (kelsa::Status started = plan.check_start(fresh / staged.program, version); !started) {
      return failed(started.error().message());
    }
  }
  return staged;
}

// Whether there is an installed copy to replace; anything but a folder there
// cannot be moved aside for one.
kelsa::Result<bool> installed_copy_exists(const fs::path& target) {
  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode)) {
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法移开当前应用：{}", text::os_error(ENOTDIR)), ENOTDIR);
  }
  return exists;
}

// Which copy is which, should the program be killed from here on: a staging
// folder whose copy is still this inode holds the new copy (and maybe the
// user's files carried into it); else the swap took place.
kelsa::Status mark_staged(const fs::path& staging, const fs::path& fresh) {
  struct stat staged {};
  int marked = ::lstat(fresh.c_str(), &staged) == 0 ? 0 : errno;
  if (marked == 0) {
    marked = files::write_file(staging / std::string(kStagedMarker), std::to_string(staged.st_ino), 0644,
                               O_EXCL | O_NOFOLLOW);
  }
  if (marked != 0) return cannot_prepare(text::os_error(marked));
  return {};
}

// The new copy staged and ready to be swapped in: started once, marked, and
// holding the user's files carried over from the installed copy.
struct ReadyCopy {
  fs::path fresh;
  std::string program;
  bool target_exists = false;
  std::vector<std::string> carried;
};

kelsa::Result<ReadyCopy> ready_copy(const fs::path& package, const fs::path& staging, const fs::path& target,
                                    const InstallPlan& plan, std::string_view version) {
  ReadyCopy ready;
  ready.fresh = staging / std::string(program_folder::kName);
  kelsa::Result<StagedCopy> staged = stage_copy(package, staging, plan, version);
  if (!staged) return staged.error();
  ready.program = staged->program;
  kelsa::Result<bool> exists = installed_copy_exists(target);
  if (!exists) return exists.error();
  ready.target_exists = *exists;
  if (kelsa::Status marked = mark_staged(staging, ready.fresh); !marked) return marked.error();
  if (ready.target_exists) {
    kelsa::Result<std::vector<std::string>> carried = carry_user_files(target, ready.fresh, staged->files);
    if (!carried) return carried.error();
    ready.carried = std::move(*carried);
  }
  return ready;
}

// Puts the ready copy in the target's place and keeps the replaced one as
// the backup; the new copy's program.
kelsa::Result<fs::path> swap_ready_copy(ReadyCopy& ready, const fs::path& staging, const fs::path& target) {
  Swap swap{ready.fresh, target, {}};
  if (int swap_error = swap_in(swap, ready.target_exists)) {
    put_back(ready.carried, ready.fresh, target);
    remove_tree(staging);
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法移开当前应用：{}", text::os_error(swap_error)),
                        swap_error);
  }
  installed_awaiting_restart.store(true);
  if (swap.replaced.empty()) {
    remove_tree(staging);  // it still holds its mark
  } else {
    keep_previous(swap, target.parent_path(), staging);
  }
  return target / ready.program;
}

}  // namespace

InstallPlan InstallPlan::system() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  InstallPlan plan;
  plan.temp_dir = tmp;
  plan.executable = host::program_path().value_or(fs::path());
  plan.check_start = run_version_check;
  return plan;
}

kelsa::Result<fs::path> install_target(const InstallPlan& plan) {
  if (std::optional<fs::path> folder = program_folder::containing(plan.executable)) return *folder;
  const std::string program = plan.executable.empty() ? "程序路径未知" : text::lossy_utf8(plan.executable.string());
  return refused(fmt::format("{}：{}", kUnknownProgramFolder, program));
}

void hold_installs_for_restart() {
  install_mutex().lock();
  // Another program of the same install may be swapping the copies: the
  // restart waits for it, and holds the lock until the process is replaced.
  static auto* held = new FolderLock;  // never released: the process is replaced
  kelsa::Result<fs::path> target = install_target(InstallPlan::system());
  if (held->fd < 0 && target) (void)lock_folder(target->parent_path(), true, *held);
}

std::string installed_version(const InstallPlan& plan) {
  std::string version(version::current());
  kelsa::Result<fs::path> target = install_target(plan);
  std::optional<std::string> installed = target ? version_at(*target) : std::nullopt;
  if (installed && newer_version(*installed, version)) version = *installed;
  return version;
}

bool restart_pending() { return installed_awaiting_restart.load(); }

void forget_installation() { installed_awaiting_restart.store(false); }

void clean_leftovers(const InstallPlan& plan) {
  clean_temp_leftovers(plan.temp_dir);
  // Beside the install only when no installation holds it: an installation
  // cleans there itself once it has the lock.
  kelsa::Result<fs::path> target = install_target(plan);
  if (!target) return;
  FolderLock lock;
  if (lock_folder(target->parent_path(), false, lock) == 0) clean_staging_leftovers(target->parent_path(), *target);
}

kelsa::Status cannot_install(const InstallPlan& plan) {
  if (restart_pending()) return refused(std::string(kRestartPending));
  kelsa::Result<fs::path> found = install_target(plan);
  if (!found) return found.error();
  const fs::path& target = *found;
  // The new copy is staged beside the target: a folder must be made there.
  const fs::path where = nearest_existing(target.parent_path());
  if (kelsa::Status beside = can_make_folder_in(where, kStagingPrefix, "安装目录不可写"); !beside) return beside;
  // The installed copy is swapped out by a rename, and the user's files are
  // carried out of it: a read-only folder, or one mounted on its own (which
  // no rename moves: "Device or resource busy"), would fail only after the
  // download. Making a folder in it is the only test that tells (as root,
  // permission bits stop nothing).
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (kelsa::Status inside = can_make_folder_in(target, ".kelsa-ocr-write-test-", "程序文件夹不可写"); !inside) {
    return inside;
  }
  if (is_mount_root(target)) {
    return refused(fmt::format("程序文件夹是单独挂载的，无法整体替换：{}", text::lossy_utf8(target.string())));
  }
  return {};
}

kelsa::Result<fs::path> install_verified(const fs::path& package, const fs::path& updater_dir, const InstallPlan& plan,
                                         std::string_view version) {
  // Two installations at once would swap each other's copies about: one at a
  // time in this program, and into one folder across programs (below).
  std::lock_guard lock(install_mutex());
  if (kelsa::Status installable = check_installable(package, updater_dir); !installable) return installable.error();
  kelsa::Result<fs::path> target = resolved_target(plan);
  if (!target) return target;
  const fs::path parent = target->parent_path();
  FolderLock folder_lock;
  if (int err = lock_folder(parent, true, folder_lock)) return cannot_prepare(text::os_error(err));
  // Another program of this install may have installed this version (or a
  // newer one) while this one still runs the old: installing it again would
  // make the new copy its own backup and delete the only old one.
  if (!newer_version(version, installed_version(plan))) return refused("没有需要安装的新版本");
  clean_staging_leftovers(parent, *target);
  kelsa::Result<fs::path> staging = make_fresh_dir(parent, kStagingPrefix);
  if (!staging) return cannot_prepare(staging.error().message());
  kelsa::Result<ReadyCopy> ready = ready_copy(package, *staging, *target, plan, version);
  if (!ready) {
    remove_tree(*staging);
    return ready.error();
  }
  return swap_ready_copy(*ready, *staging, *target);
}

}  // namespace update
