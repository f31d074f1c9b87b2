// The updater's own folders and their locks: the downloaded package's in
// the temporary folder, the new copy's beside the install, each made fresh
// and private, and the locks that order installations within and across
// programs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace update {

// The downloaded package's folder in the temporary folder, the new copy's
// beside the install, and in the latter the mark naming the new copy (its
// inode) before anything of the installed one is moved.
constexpr std::string_view kTempPrefix = "kelsa-ocr-update-";
constexpr std::string_view kStagingPrefix = ".kelsa-ocr-update-";
constexpr std::string_view kStagedMarker = "staged-copy";

// An exclusive flock on a folder, held until the object goes (or, for a
// restart, for good). Nothing is made for it, so nothing is left behind and
// no lock file can be unlinked under a waiter.
struct FolderLock {
  int fd = -1;
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();
};

// Takes the lock of `folder` into `out` (which holds none), waiting for
// another holder when `wait`. 0, or the errno (EWOULDBLOCK: held elsewhere).
// `extra_flags` are added to the open flags (O_NOFOLLOW).
[[nodiscard]] int lock_folder(const std::filesystem::path& folder, bool wait, FolderLock& out, int extra_flags = 0);

// A new folder with a random name that nobody else can have prepared or
// linked: mkdtemp creates it, private to this user, or fails.
kelsa::Result<std::filesystem::path> make_fresh_dir(const std::filesystem::path& parent, std::string_view prefix);

// A fresh folder, held (locked) while `held` lives. A cleaner may remove it
// between its making and its locking: the path then no longer names the
// folder locked, and another is made.
kelsa::Result<std::filesystem::path> make_held_dir(const std::filesystem::path& parent, std::string_view prefix,
                                                   FolderLock& held);

// The folders in `parent` that this user's updater made with `prefix`
// (folders, not links, named as mkdtemp names them).
std::vector<std::filesystem::path> updater_folders(const std::filesystem::path& parent, std::string_view prefix);

// Removes links themselves, never what they point to.
void remove_tree(const std::filesystem::path& p);

// Renames `from` to `to` unless `to` exists: 0 or the errno.
[[nodiscard]] int rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

std::filesystem::path canonical_or_same(const std::filesystem::path& p);

// The system's text of a filesystem error.
std::string error_text(const std::error_code& ec);

}  // namespace update
