// Starting child processes the way every part of the program does: a program
// looked up on PATH, an explicit environment, chosen standard descriptors, no
// other descriptor of the program, and default signal handling.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>

#include <string>
#include <vector>

namespace process {

// What a child's standard input, output or error is: a descriptor of the
// program (copied into place), or one of these.
inline constexpr int kInherit = -1;  // the program's own
inline constexpr int kDevNull = -2;  // /dev/null

struct Stdio {
  int in = kInherit;
  int out = kInherit;
  int err = kInherit;
  // A descriptor of the program the child gets as its descriptor 3 (the
  // data folder's lock handed over by a restart); none when below 0.
  int handed_over = -1;
  // The child leads a process group of its own, so that it can be ended
  // together with every process it started (kill(-pid, ...)).
  bool own_group = false;
};

// Starts `argv[0]` with `argv` and the environment `env` ("NAME=value"
// entries). Descriptors above standard error (but a handed-over one) are closed in the child, even
// those opened without close-on-exec: a child holding a pipe or a socket of
// the program keeps it open after the program closed its end. The program
// ignores SIGPIPE and its threads may block signals; the child starts with
// default dispositions and an empty mask. Returns 0 and sets `pid`, or the
// error number.
[[nodiscard]] int spawn(pid_t& pid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const Stdio& stdio);
// The same, running `program` (a path, or a name looked up on PATH) with
// `argv` as its arguments, argv[0] included.
[[nodiscard]] int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, const Stdio& stdio);

// Sends SIGKILL through a pidfd, which can never reach a recycled process id;
// false when the signal could not be sent (the descriptor is -1 or closed,
// the child already reaped).
bool kill_by_pidfd(int pidfd);

// A started child held by a pidfd: killed only through it and reaped only
// through it, so no kill can race with the reap and hit another process.
// Letting go of a child that still runs kills it.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Takes hold of `pid`, just spawned by this program. Returns 0, or the
  // error number of pidfd_open after killing and reaping the child by its id
  // (nothing else can have reaped it yet).
  [[nodiscard]] static int adopt(pid_t pid, Child& out);

  // -1 once the child is let go.
  int pidfd() const { return pidfd_; }
  bool kill() const { return kill_by_pidfd(pidfd_); }

  // Waits for the child's end for at most `timeout`; true, with its exit in
  // `info`, when it ended and was reaped.
  bool wait_for(std::chrono::milliseconds timeout, siginfo_t& info);
  // Reaps the child if it has ended, without waiting: 1 (its exit in
  // `info`), 0 while it runs, or minus the error number.
  [[nodiscard]] int try_reap(siginfo_t& info);
  // Kills the child unless it was reaped, reaps it and closes the pidfd. A
  // killed process normally ends at once, but one stuck in the kernel must
  // not hold up the caller: unless `wait_for_exit`, the wait then moves to a
  // thread of its own.
  void release(bool wait_for_exit);

 private:
  int pidfd_ = -1;
  bool reaped_ = false;
};

}  // namespace process
