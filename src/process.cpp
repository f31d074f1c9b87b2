/*
 * Starts a child process through posix_spawnp. The descriptors are set up by a list of file
 * actions, which the child carries out in the order they were added, and the signal state by spawn
 * attributes. The shorter overload passes argv[0] on as the program to the longer one, which does
 * the work.
 */
#include "process.hpp"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace process {
namespace {

// Adds nothing for kInherit, so the child keeps the program's descriptor at that number.
void place(posix_spawn_file_actions_t& actions, int fd, int target, int null_flags) {
  if (fd == kDevNull) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  } else if (fd != kInherit) {
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  }
}

// The result points into `strings`, which must outlive it unchanged. The null at the end marks
// where the array stops.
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
  // A number of 10 or above stays clear of descriptors 0 to 3, which the copies write to.
  if (stdio.handed_over >= 0) handed_over = ::fcntl(stdio.handed_over, F_DUPFD_CLOEXEC, 10);
  if (handed_over >= 0) posix_spawn_file_actions_adddup2(&actions, handed_over, STDERR_FILENO + 1);
  // Must be the last action, or it would close the sources before they are copied. It starts at 4
  // with a handed-over descriptor, at 3 without.
  posix_spawn_file_actions_addclosefrom_np(&actions, handed_over >= 0 ? STDERR_FILENO + 2 : STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  pid = -1;
  int err = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copy by now; this one served only the spawn.
  if (handed_over >= 0) ::close(handed_over);
  return err;
}

}  // namespace process
