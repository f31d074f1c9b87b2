// Starting child processes: chosen standard descriptors, explicit
// environment, default signal handling.
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs `argv` with its output on a pipe; the output, or the spawn error as text.
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = -1;
  int err = process::spawn(pid, argv, env, {process::kDevNull, out[1], process::kDevNull});
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    return "spawn error " + std::to_string(err);
  }
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace

TEST(Process, ChildGetsItsEnvironmentStdioAndDefaultSignals) {
  EXPECT_EQ(run({"/bin/sh", "-c", "echo \"$KELSA_X|$HOME\""}, {"KELSA_X=ok"}), "ok|\n");
  EXPECT_EQ(run({"/bin/sh", "-c", "read line; echo \"[$line]\""}), "[]\n");  // standard input is /dev/null

  // The program ignores SIGPIPE and a thread may block signals; the child
  // starts with neither.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  std::string blocked = run({"sed", "-n", "s/^SigBlk:\t//p", "/proc/self/status"});
  std::string ignored = run({"sed", "-n", "s/^SigIgn:\t//p", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, previous);
  ASSERT_FALSE(blocked.empty());
  ASSERT_FALSE(ignored.empty());
  EXPECT_EQ(std::stoull(blocked, nullptr, 16) & (1ull << (SIGUSR1 - 1)), 0u) << blocked;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;

  pid_t pid = -1;
  EXPECT_EQ(process::spawn(pid, {"/nonexistent/program"}, {}, {}), ENOENT);
}

namespace {

// A killed child that is let go without waiting for its end (it may take a
// moment to end) is still reaped: by the reaper it is handed to as soon as
// it ends, or by a later release. No zombie is left for the program's life.
TEST(Process, ChildrenLetGoWithoutWaitingAreReaped) {
  auto spawn_sleeper = [](process::Child& child) {
    pid_t pid = -1;
    EXPECT_EQ(process::spawn(pid, {"sleep", "60"}, {}, {process::kDevNull, process::kDevNull, process::kDevNull}), 0);
    EXPECT_EQ(process::Child::adopt(pid, child), 0);
    return pid;
  };
  auto gone = [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
  std::vector<pid_t> to_reaper, lingering;
  process::Reaper reaper;
  for (int i = 0; i < 8; ++i) {
    process::Child child;
    to_reaper.push_back(spawn_sleeper(child));
    child.release_to(reaper);
  }
  EXPECT_TRUE(reaper.wait_all(std::chrono::seconds(30)));
  for (pid_t pid : to_reaper) EXPECT_TRUE(gone(pid)) << pid;

  for (int i = 0; i < 8; ++i) {
    process::Child child;
    lingering.push_back(spawn_sleeper(child));
    child.release(false);
  }
  EXPECT_TRUE(process::reap_lingering(std::chrono::seconds(30)));
  for (pid_t pid : lingering) EXPECT_TRUE(gone(pid)) << pid;
}

}  // namespace
