#include "store/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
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

// Opens the folder's lock file; throws the refusal when it cannot be opened.
// O_NOFOLLOW: a link planted under the lock file's name is refused, not followed.
int open_lock_file(const fs::path& dir, const std::function<void()>& before_throw) {
  int fd = ::open((dir / std::string(kFileName)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    int err = errno;
    before_throw();
    throw LockError(fmt::format("无法锁定数据目录：{}", text::os_error(err)));
  }
  return fd;
}

// Takes the lock on `fd`, or closes it and throws the refusal.
void lock_or_throw(int fd, const fs::path& dir, const std::function<void()>& before_throw) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  int err = errno;
  ::close(fd);
  before_throw();
  if (err == EWOULDBLOCK) {
    throw LockError(fmt::format("数据目录正在被另一个 Kelsa OCR 使用：{}", text::lossy_utf8(dir.string())));
  }
  throw LockError(fmt::format("无法锁定数据目录：{}", text::os_error(err)));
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

std::unique_ptr<DataDirLock> DataDirLock::acquire(const fs::path& dir) {
  int handed_over = take_handed_over();
  auto release_handed_over = [&] {
    if (handed_over >= 0) ::close(handed_over);
  };
  int fd = open_lock_file(dir, release_handed_over);
  if (handed_over >= 0 && same_file(handed_over, fd)) {
    // The same folder as before the restart: its lock was never let go.
    ::close(fd);
    fd = handed_over;
    handed_over = -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  lock_or_throw(fd, dir, release_handed_over);
  // Another folder than before: the old one is let go once this one is held.
  release_handed_over();
  return std::unique_ptr<DataDirLock>(new DataDirLock(fd));
}

void DataDirLock::check_free(const fs::path& dir) {
  int fd = open_lock_file(dir, [] {});
  lock_or_throw(fd, dir, [] {});
  ::close(fd);  // the lock goes with the descriptor
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace data_lock
