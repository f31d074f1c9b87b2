// The new copy's first start: `program --version`, its group ended whole.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "net/update.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

using namespace testing_support;

TEST(UpdateInstall, TheStartCheckLeavesNothingOfTheNewProgramRunning) {
  // The real check: `program --version` in a group of its own, ended whole.
  TempDir dir;
  const fs::path child_pid = dir.path / "child.pid";
  const fs::path program = dir.path / "kelsa-ocr";
  // Prints its version, then leaves a child behind that holds nothing open.
  write_file(program, "#!/bin/sh\n(exec sleep 300 >/dev/null 2>&1 </dev/null) &\necho $! > '" + child_pid.string() +
                          "'\necho 0.2.0\n");
  fs::permissions(program, fs::perms::owner_all);
  auto check = update::InstallPlan::system().check_start;
  EXPECT_TRUE(check(program, "0.2.0"));
  pid_t pid = std::stoi(read_file(child_pid));
  // Ended with its group: its pidfd reports the end (or it is gone already).
  // Left running, it would sleep for five minutes.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 120000), 1) << "the new program's child still runs";
    ::close(pidfd);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
  kelsa::Status wrong_version = check(program, "0.3.0");
  ASSERT_FALSE(wrong_version);
  EXPECT_EQ(wrong_version.error().message(), "无法重新打开");
}
