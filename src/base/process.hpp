// Starting child processes the way every part of the program does: a program
// looked up on PATH, an explicit environment, chosen standard descriptors, no
// other descriptor of the program, and default signal handling.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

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

// Reaps the children let go before they had ended, waiting up to `patience`
// for those still ending; true when none is left. Every release does this
// without waiting; the end of the program waits a little, so that no killed
// worker outlives it unreaped.
bool reap_lingering(std::chrono::milliseconds patience);

// Reaps killed children that had not ended yet when they were let go, on a
// thread of its own (started with the first such child), as soon as each
// ends: whoever lets a child go is never held up by a process stuck in the
// kernel, and no zombie is left for long. Children still ending when the
// reaper goes are reaped by later releases (see reap_lingering).
class Reaper {
 public:
  Reaper() = default;
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Takes the pidfd of a killed child; it is closed once the child is reaped.
  void take(int pidfd);
  // Waits up to `patience` until every child taken has been reaped; true
  // when none is left.
  bool wait_all(std::chrono::milliseconds patience);

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<int> pending_;
  std::jthread thread_;
};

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
  // not hold up the caller: unless `wait_for_exit`, a child that has not
  // ended yet is kept aside and reaped later (see reap_lingering).
  void release(bool wait_for_exit);
  // Kills the child unless it was reaped; one that has not ended yet goes to
  // `reaper`.
  void release_to(Reaper& reaper);

 private:
  int pidfd_ = -1;
  bool reaped_ = false;
};

}  // namespace process
