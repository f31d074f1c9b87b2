#include "store/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/text.hpp"

namespace data_lock {

namespace fs = std::filesystem;

namespace {

bool same_file(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether `fd` is open on what a program hands over: a folder (its lock), or
// a data folder's lock file (what an older program handed over). A
// descriptor number from the environment is trusted no further than that.
bool is_lock_descriptor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  char target[PATH_MAX];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string_view path(target, static_cast<size_t>(n));
  std::string suffix = "/" + std::string(kFileName);
  return path.size() > suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
}

kelsa::Error cannot_lock(int err) {
  return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法锁定数据目录：{}", text::os_error(err)), err);
}

kelsa::Error held_by_another(const fs::path& dir) {
  return kelsa::Error(kelsa::ErrorKind::Refused,
                      fmt::format("数据目录正在被另一个 Kelsa OCR 使用：{}", text::lossy_utf8(dir.string())));
}

// The folder's descriptors: the folder itself and its lock file; each closed
// with this, unless released.
struct Descriptors {
  int folder = -1;
  int file = -1;
  bool folder_locked = false;
  Descriptors() = default;
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;
  ~Descriptors() {
    for (int fd : {folder, file}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Opens the folder and its lock file, or gives the refusal when either
// cannot be opened. O_NOFOLLOW: a link planted under the lock file's name is
// refused, not followed.
kelsa::Status open_both(const fs::path& dir, Descriptors& d) {
  d.folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.folder < 0) return cannot_lock(errno);
  d.file = ::open((dir / std::string(kFileName)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (d.file < 0) return cannot_lock(errno);
  return {};
}

// Puts the handed-over descriptor in the place of `fd` when both are open on
// the same file: the lock it holds was never let go.
bool take_over(int& handed_over, int& fd) {
  if (handed_over < 0 || !same_file(handed_over, fd)) return false;
  ::close(fd);
  fd = std::exchange(handed_over, -1);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

// 0 when the lock on `fd` is taken, or the system's error (EWOULDBLOCK: another holds it).
int try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

// Locks the folder itself, and its lock file. The folder's lock is the one
// that counts: it holds whatever becomes of the file's name (removed, or
// replaced by another file a second program could lock). The file's is what
// an older program on the folder asks for; the program that handed the
// folder over holds it still until it ends, and a folder that cannot be
// locked as such (a network file system that locks only files open for
// writing) is held by its file alone.
kelsa::Status lock_both(const fs::path& dir, Descriptors& d, int& handed_over) {
  if (kelsa::Status opened = open_both(dir, d); !opened) return opened;
  bool folder_handed_over = take_over(handed_over, d.folder);
  take_over(handed_over, d.file);
  if (!folder_handed_over) {
    int err = try_lock(d.folder);
    if (err == EWOULDBLOCK) return held_by_another(dir);
    d.folder_locked = err == 0;
  } else {
    d.folder_locked = true;
  }
  int err = try_lock(d.file);
  if (err == EWOULDBLOCK && !folder_handed_over) return held_by_another(dir);
  if (err != 0 && err != EWOULDBLOCK) return cannot_lock(err);
  return {};
}

}  // namespace

namespace {

std::mutex claimed_mutex;
int claimed = -1;  // claimed at the start, not yet taken by acquire

int read_handed_over() {
  std::optional<std::string> value = env::get(kHandOverVariable);
  if (!value) return -1;
  env::remove(kHandOverVariable);
  int fd = 0;
  for (char c : *value) {
    if (c < '0' || c > '9' || fd > 100000) return -1;
    fd = fd * 10 + (c - '0');
  }
  if (value->empty() || fd <= STDERR_FILENO || !is_lock_descriptor(fd)) return -1;
  // Inherited without close-on-exec (that is how it came over): set at
  // once, before any child is started.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

void claim_handed_over() {
  std::lock_guard lock(claimed_mutex);
  if (claimed < 0) claimed = read_handed_over();
}

int take_handed_over() {
  std::lock_guard lock(claimed_mutex);
  int fd = claimed >= 0 ? claimed : read_handed_over();
  claimed = -1;
  return fd;
}

kelsa::Result<std::unique_ptr<DataDirLock>> DataDirLock::acquire(const fs::path& dir) {
  int handed_over = take_handed_over();
  Descriptors d;
  kelsa::Status locked = lock_both(dir, d, handed_over);
  // Another folder than before: the old one is let go once this one is held
  // (or could not be).
  if (handed_over >= 0) ::close(handed_over);
  if (!locked) return locked.error();
  if (!d.folder_locked) std::swap(d.folder, d.file);  // the file's lock is the one handed over then
  return std::unique_ptr<DataDirLock>(new DataDirLock(std::exchange(d.folder, -1), std::exchange(d.file, -1)));
}

kelsa::Status DataDirLock::check_free(const fs::path& dir) {
  Descriptors d;  // the locks go with the descriptors
  int none = -1;
  return lock_both(dir, d, none);
}

DataDirLock::~DataDirLock() {
  for (int fd : {handed_fd_, other_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace data_lock
