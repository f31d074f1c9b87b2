// A small tmpfs seen by one thread alone, for a full disk or a read-only
// folder in a test: the tests run as root, whom permission bits do not stop.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"

namespace testing_support {

struct TmpfsOptions {
  size_t bytes = 64 * 1024;
  bool read_only = false;
};

// Runs `body` on a thread of its own that has left the process's mount
// namespace for a private one, with a tmpfs of `options.bytes` mounted on the
// folder `dir` (which must exist). The mount goes with the thread; the rest
// of the process never sees it (a child the thread starts does). Returns why
// not, without running `body`, where the machine allows no such namespace.
inline std::optional<std::string> on_private_tmpfs(const std::filesystem::path& dir, const TmpfsOptions& options,
                                                   const std::function<void()>& body) {
  std::optional<std::string> refused;
  std::thread thread([&] {
    // A mount namespace of one's own is per thread: unshare implies CLONE_FS.
    if (::unshare(CLONE_NEWNS) != 0) {
      refused = fmt::format("no private mount namespace: {}", text::os_error(errno));
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = fmt::format("mounts cannot be made private: {}", text::os_error(errno));
      return;
    }
    const unsigned long flags = options.read_only ? MS_RDONLY : 0;
    const std::string size = fmt::format("size={}", options.bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, size.c_str()) != 0) {
      refused = fmt::format("no tmpfs: {}", text::os_error(errno));
      return;
    }
    body();
    ::umount2(dir.c_str(), MNT_DETACH);
  });
  thread.join();
  return refused;
}

}  // namespace testing_support
