#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace files {

namespace fs = std::filesystem;

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

int Fd::close_now() {
  int rc = ::close(fd);
  fd = -1;
  return rc;
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

std::string fit_name(std::string_view stem, std::string_view suffix) {
  const size_t room = suffix.size() < kMaxNameBytes ? kMaxNameBytes - suffix.size() : 0;
  if (stem.size() > room) {
    size_t cut = room;
    // Back to the first byte of the character the cut falls in (a UTF-8
    // character has at most three continuation bytes).
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80; ++back) --cut;
    stem = stem.substr(0, cut);
  }
  std::string name(stem);
  name += suffix;
  return name;
}

int read_file(const fs::path& path, std::string& out, const ReadOptions& options) {
  out.clear();
  // Opened without waiting when only a regular file will do: a FIFO there
  // would otherwise hold the caller until someone writes to it.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (options.regular_only ? O_NONBLOCK : 0);
  Fd f(::open(path.c_str(), flags));
  if (f.fd < 0) return errno;
  struct stat st {};
  bool known = ::fstat(f.fd, &st) == 0;
  if (options.regular_only && !(known && S_ISREG(st.st_mode))) return EINVAL;
  if (known && st.st_size > 0) out.reserve(std::min(options.limit, static_cast<size_t>(st.st_size)));
  char buf[65536];
  while (out.size() < options.limit) {
    ssize_t n = ::read(f.fd, buf, std::min(sizeof buf, options.limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// Opens `path` with `flags`; `opened` tells the caller whether a file was
// there to clean up when a later step fails.
[[nodiscard]] int write_new(const fs::path& path, std::string_view bytes, int flags, mode_t mode, bool exact_mode,
                            bool sync, bool& opened) {
  opened = false;
  Fd f(::open(path.c_str(), flags, mode));
  if (f.fd < 0) return errno;
  opened = true;
  if (exact_mode && ::fchmod(f.fd, mode) != 0) return errno;
  if (int err = write_all(f.fd, bytes)) return err;
  if (sync && ::fsync(f.fd) != 0) return errno;
  if (f.close_now() != 0) return errno;
  return 0;
}

}  // namespace

std::string_view special_file_kind(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  if (S_ISFIFO(st.st_mode)) return "管道";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "设备";
  if (S_ISSOCK(st.st_mode)) return "套接字";
  return "特殊文件";
}

int write_file(const fs::path& path, std::string_view bytes, mode_t mode, int extra_flags) {
  bool opened;
  return write_new(path, bytes, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, mode, false, false, opened);
}

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

int fsync_dir(const fs::path& dir) {
  Fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.fd < 0) return errno;
  if (::fsync(f.fd) != 0) return errno;
  return 0;
}

int replace_atomically(const fs::path& target, const fs::path& temp, std::string_view bytes,
                       const ReplaceOptions& options) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
  bool opened;
  int err = write_new(temp, bytes, flags, options.mode, options.exclusive, true, opened);
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    // A file that could not be opened is not ours to remove: with O_EXCL it
    // is someone else's.
    if (opened && options.remove_temp_on_failure) ::unlink(temp.c_str());
    return err;
  }
  if (options.sync_dir) {
    fs::path dir = target.parent_path();
    (void)fsync_dir(dir.empty() ? fs::path(".") : dir);
  }
  return 0;
}

}  // namespace files
