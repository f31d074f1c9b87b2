// The floor a store's opening is measured against: every record file of a
// store folder read whole, one after another, and nothing else.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// Reads <root>/<each folder>/<file_name>; returns the bytes read.
inline size_t bare_read(const std::filesystem::path& root, const std::string& file_name) {
  size_t total = 0;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return 0;
  std::string buf;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string path = (root / e->d_name / file_name).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    ::fstat(fd, &st);
    buf.resize(static_cast<size_t>(st.st_size));
    ssize_t got = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    if (got > 0) total += static_cast<size_t>(got);
  }
  ::closedir(dir);
  return total;
}
