/*
 * Starts child processes and sees to killing and reaping them. spawn() yields a pid,
 * Child::adopt() trades it for a pidfd, and from then on a Child owns the process, which is waited
 * for or else killed on release. A killed child that has not ended yet is passed on, either to the
 * shared lingering list or to a Reaper, whose thread reaps it. Each pidfd so has one owner at a
 * time, which closes it when the child is done with.
 */
#include "base/process.hpp"

#include <cerrno>
#include <climits>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process {
namespace {

// Children killed and let go before they had ended (a process stuck in the
// kernel ends late), by their pidfds. Nothing waits for them at the time:
// each later release, and reap_lingering(), reaps those that have ended.
std::mutex lingering_mutex;
// Guarded by lingering_mutex; the list owns the pidfds in it.
std::vector<int> lingering;

void place(posix_spawn_file_actions_t& actions, int fd, int target, int null_flags) {
  if (fd == kDevNull) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  } else if (fd != kInherit) {
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  }
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // posix_spawnp takes char* const[] but does not write through them.
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int spawn(pid_t& pid, const std::vector<std::string>& argv, const std::vector<std::string>& env, const Stdio& stdio) {
  if (argv.empty()) return EINVAL;
  return spawn(pid, argv[0], argv, env, stdio);
}

int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& argv,
          const std::vector<std::string>& env, const Stdio& stdio) {
  if (argv.empty()) return EINVAL;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  place(actions, stdio.in, STDIN_FILENO, O_RDONLY);
  place(actions, stdio.out, STDOUT_FILENO, O_WRONLY);
  place(actions, stdio.err, STDERR_FILENO, O_WRONLY);
  // Copied from a number of its own, so that the copy onto 3 (which drops
  // close-on-exec) always happens.
  int handed_over = -1;
  if (stdio.handed_over >= 0) handed_over = ::fcntl(stdio.handed_over, F_DUPFD_CLOEXEC, 10);
  if (handed_over >= 0) posix_spawn_file_actions_adddup2(&actions, handed_over, STDERR_FILENO + 1);
  // File actions run in the child in the order added, so this one comes last: the descriptors
  // copied above may themselves lie in the range it closes. That range starts at 4 when 3 carries
  // the handed-over descriptor, otherwise at 3.
  posix_spawn_file_actions_addclosefrom_np(&actions, handed_over >= 0 ? STDERR_FILENO + 2 : STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the blocked mask survive an exec, so both are reset; otherwise a parent
  // that ignores SIGPIPE would start children that ignore it too.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (stdio.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  pid = -1;
  int err = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (handed_over >= 0) ::close(handed_over);
  return err;
}

// A pidfd stands for one process, so the signal cannot hit a later one that was given the same
// pid.
bool kill_by_pidfd(int pidfd) {
  return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
}

Child::~Child() { release(false); }

Child::Child(Child&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)), reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release(false);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

// `pid` must be a child not yet reaped, so that its number cannot have been reused. Without a
// pidfd no Child could own the process, so it is killed and waited for, and the errno saved
// beforehand is returned; 0 means `out` owns it.
int Child::adopt(pid_t pid, Child& out) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  out = Child();
  out.pidfd_ = pidfd;
  return 0;
}

// True means the child has ended and been reaped, with its status in `info`. False covers a
// timeout, a failed call and a Child that is empty or already reaped. A zero timeout returns false
// without polling; try_reap() is the check that does not wait.
bool Child::wait_for(std::chrono::milliseconds timeout, siginfo_t& info) {
  if (pidfd_ < 0 || reaped_) return false;
  // The pidfd becomes readable when the child ends.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of ending the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{pidfd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    break;
  }
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) < 0) {
    if (errno != EINTR) return false;
  }
  reaped_ = true;
  return true;
}

// Gives 1 when reaped, 0 while the child runs and a negative errno on failure. With WNOHANG,
// waitid also succeeds when nothing has ended and leaves si_pid 0, which is what tells the two
// apart.
int Child::try_reap(siginfo_t& info) {
  info = siginfo_t{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -errno;
  if (info.si_pid == 0) return 0;
  reaped_ = true;
  return 1;
}

// Kills the child of `pidfd` and reaps it when it has ended (the pidfd then
// closed); false when it still runs.
static bool kill_and_reap_if_ended(int pidfd, bool wait_for_exit) {
  kill_by_pidfd(pidfd);
  siginfo_t info{};
  int flags = WEXITED | (wait_for_exit ? 0 : WNOHANG);
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, flags);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || info.si_pid != 0) {
    ::close(pidfd);
    return true;
  }
  return false;
}

void Child::release(bool wait_for_exit) {
  reap_lingering(std::chrono::milliseconds(0));
  int pidfd = std::exchange(pidfd_, -1);
  if (pidfd < 0) return;
  // A reaped child only needs its pidfd closed. The exchanges leave this Child empty, so a second
  // release has nothing to kill or close.
  if (std::exchange(reaped_, false)) {
    ::close(pidfd);
    return;
  }
  if (kill_and_reap_if_ended(pidfd, wait_for_exit)) return;
  std::lock_guard lock(lingering_mutex);
  lingering.push_back(pidfd);
}

// Like release(false), except that a child still ending goes to `reaper`, whose thread watches it,
// instead of waiting for some later release.
void Child::release_to(Reaper& reaper) {
  int pidfd = std::exchange(pidfd_, -1);
  if (pidfd < 0) return;
  if (std::exchange(reaped_, false)) {
    ::close(pidfd);
    return;
  }
  if (!kill_and_reap_if_ended(pidfd, false)) reaper.take(pidfd);
}

Reaper::~Reaper() {
  if (thread_.joinable()) {
    // The stop wakes run() from its wait on changed_; a poll under way ends within about 50 ms.
    // The join comes before the members that run() uses are destroyed.
    thread_.request_stop();
    thread_.join();
  }
}

void Reaper::take(int pidfd) {
  std::lock_guard lock(mutex_);
  pending_.push_back(pidfd);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  changed_.notify_all();
}

bool Reaper::wait_all(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [&] { return pending_.empty(); });
}

void Reaper::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "kelsa-reaper");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, stop, [&] { return !pending_.empty(); });
    // With children pending the wait returns at once even after a stop, so the stop is tested on
    // its own.
    if (stop.stop_requested()) break;
    std::vector<pollfd> fds;
    for (int pidfd : pending_) fds.push_back({pidfd, POLLIN, 0});
    // Unlocked so that take() and wait_all() are not held up by the poll. The copied pidfds stay
    // open meanwhile, as only this thread closes pending ones.
    lock.unlock();
    // Children taken meanwhile are looked at after this wait.
    int ready = ::poll(fds.data(), fds.size(), 50);
    lock.lock();
    if (ready <= 0) continue;
    for (const pollfd& fd : fds) {
      if (fd.revents == 0) continue;
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(fd.fd), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
      }
      ::close(fd.fd);
      // Closing and erasing happen under one lock: take() cannot add a new pidfd with the same
      // number before the old entry is gone.
      std::erase(pending_, fd.fd);
    }
    changed_.notify_all();
  }
  // Stopped with children still ending: later releases reap them.
  std::lock_guard linger(lingering_mutex);
  lingering.insert(lingering.end(), pending_.begin(), pending_.end());
  pending_.clear();
  changed_.notify_all();
}

bool reap_lingering(std::chrono::milliseconds patience) {
  // One deadline serves the whole list: with 100 ms of patience and 70 spent on the first child,
  // the others share 30, and once it has passed they are checked without waiting. The list stays
  // locked throughout, so releases on other threads wait as well.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::lock_guard lock(lingering_mutex);
  std::erase_if(lingering, [&](int pidfd) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pfd{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;  // still running
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return true;
  });
  return lingering.empty();
}

}  // namespace process
