/*
 * Creates, locks, lists, removes and renames the updater's folders on top of mkdtemp, flock and
 * renameat2. A held folder is made first and locked second, so its path is compared with the open
 * descriptor before it is handed out. Locking and renaming report an errno, while listing and
 * removal drop their errors.
 */
#include "net/update/folders.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "base/text.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

// The names the updater makes with mkdtemp: its prefix and six letters or
// digits. Nothing else is ever removed as a leftover.
bool made_by_updater(std::string_view name, std::string_view prefix) {
  // With the 17-character prefix "kelsa-ocr-update-", only names of exactly 23 characters go on to
  // the suffix check.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

FolderLock::~FolderLock() {
  if (fd >= 0) ::close(fd);
}

int lock_folder(const fs::path& folder, bool wait, FolderLock& out, int extra_flags) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return errno;
  int rc = 0;
  do {
    // Only an interrupted call is repeated; EWOULDBLOCK from a non-waiting attempt leaves the loop
    // and reaches the caller.
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return err;
  }
  out.fd = fd;
  return 0;
}

kelsa::Result<fs::path> make_fresh_dir(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen letters over the X's in place, so afterwards the pattern is the new
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) return kelsa::Error::from_errno(errno);
  return fs::path(pattern);
}

kelsa::Result<fs::path> make_held_dir(const fs::path& parent, std::string_view prefix, FolderLock& held) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    kelsa::Result<fs::path> dir = make_fresh_dir(parent, prefix);
    if (!dir) return dir;
    FolderLock lock;
    if (int err = lock_folder(*dir, true, lock, O_NOFOLLOW)) {
      remove_tree(*dir);
      return kelsa::Error::from_errno(err);
    }
    struct stat named {};
    struct stat locked {};
    // Inode numbers are unique only within one file system, so the device must match too.
    if (::lstat(dir->c_str(), &named) == 0 && ::fstat(lock.fd, &locked) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
      // The swap hands the descriptor to the caller; the local lock then closes whatever `held`
      // had before.
      std::swap(held.fd, lock.fd);
      return dir;
    }
  }
  return kelsa::Error::from_errno(EAGAIN);
}

std::vector<fs::path> updater_folders(const fs::path& parent, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A read error ends the walk, and the folders found so far are still returned.
  for (fs::directory_iterator it(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (made_by_updater(it->path().filename().string(), prefix) && ::lstat(it->path().c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      out.push_back(it->path());
    }
  }
  return out;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

int rename_new(const fs::path& from, const fs::path& to) {
  // The kernel checks and renames in one step, so an existing `to` yields EEXIST and stays
  // untouched.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::string error_text(const std::error_code& ec) { return text::os_error(ec.value()); }

}  // namespace update
