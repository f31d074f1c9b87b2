#include "store/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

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

// Whether `fd` is open on a data folder's lock file: a descriptor number
// from the environment is trusted no further than that.
bool is_lock_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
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

// Opens the folder's lock file, or gives the refusal when it cannot be opened.
// O_NOFOLLOW: a link planted under the lock file's name is refused, not followed.
kelsa::Result<int> open_lock_file(const fs::path& dir) {
  int fd = ::open((dir / std::string(kFileName)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return cannot_lock(errno);
  return fd;
}

// Takes the lock on `fd`, or closes it and gives the refusal.
kelsa::Status lock_or_close(int fd, const fs::path& dir) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) {
    return kelsa::Error(kelsa::ErrorKind::Refused,
                        fmt::format("数据目录正在被另一个 Kelsa OCR 使用：{}", text::lossy_utf8(dir.string())));
  }
  return cannot_lock(err);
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
  if (value->empty() || fd <= STDERR_FILENO || !is_lock_file(fd)) return -1;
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
  auto release_handed_over = [&] {
    if (handed_over >= 0) ::close(handed_over);
  };
  kelsa::Result<int> opened = open_lock_file(dir);
  if (!opened) {
    release_handed_over();
    return opened.error();
  }
  int fd = *opened;
  if (handed_over >= 0 && same_file(handed_over, fd)) {
    // The same folder as before the restart: its lock was never let go.
    ::close(fd);
    fd = handed_over;
    handed_over = -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  kelsa::Status locked = lock_or_close(fd, dir);
  // Another folder than before: the old one is let go once this one is held
  // (or could not be).
  release_handed_over();
  if (!locked) return locked.error();
  return std::unique_ptr<DataDirLock>(new DataDirLock(fd));
}

kelsa::Status DataDirLock::check_free(const fs::path& dir) {
  kelsa::Result<int> opened = open_lock_file(dir);
  if (!opened) return opened.error();
  kelsa::Status locked = lock_or_close(*opened, dir);
  if (locked) ::close(*opened);  // the lock goes with the descriptor
  return locked;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace data_lock
