// Seeing where another thread or a child process is, instead of sleeping and
// hoping that it got there: a test that must know that a thread waits (for its
// turn, on a full pipe, in a restart that never returns) or that a child has
// ended reads it from the kernel.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/files.hpp"

namespace testing_support {

// Polls `done` until it holds or `limit` passes; true when it held. For what
// the kernel cannot show, such as a state a store or a server reaches.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The calling thread's id, as /proc/self/task names it.
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of this process sleeps in the kernel (state S): it
// is parked in a wait (a lock, a condition, a blocked read or write, a sleep)
// rather than running or ready to run.
inline bool thread_waits(pid_t tid) {
  std::string stat;
  if (files::read_file("/proc/self/task/" + std::to_string(tid) + "/stat", stat) != 0) return false;
  // "tid (name) S ...": the name may hold spaces and parentheses.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Polls until thread `tid` waits; false when it did not within `limit`.
inline bool wait_until_thread_waits(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!thread_waits(tid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// True once the child `pid` has ended; it is left unreaped for its parent's
// own wait.
inline bool child_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace testing_support
