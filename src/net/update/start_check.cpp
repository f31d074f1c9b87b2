/*
 * Starts a program with --version and accepts it only when it exits with status 0 and its trimmed
 * output equals the expected version. run_version_check makes the pipe and spawns the program;
 * wait_for_clean_exit waits, ends the group and reaps. The pipe is read only after that.
 */
#include "net/update/start_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace update {

namespace {

kelsa::Error cannot_start(std::string message) { return kelsa::Error(kelsa::ErrorKind::Failed, std::move(message)); }

// Until the program ends: its pidfd becomes readable then (the zombie still
// holds the group's number, so the group can be ended after). Whether it
// ended well.
bool wait_for_clean_exit(process::Child& child, pid_t group) {
  pollfd ended{child.pidfd(), POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&ended, 1, 30000);
  } while (polled < 0 && errno == EINTR);
  ::kill(-group, SIGKILL);
  siginfo_t info{};
  // After a timeout `polled` is 0, so the check fails whatever status the kill left.
  const bool exited = polled > 0 && child.try_reap(info) == 1 && info.si_code == CLD_EXITED && info.si_status == 0;
  child.release(true);
  return exited;
}

}  // namespace

kelsa::Status run_version_check(const std::filesystem::path& program, std::string_view version) {
  int pipe_fds[2];
  // Non-blocking, so the read below cannot hang when nothing was written; it then fails and the
  // output counts as empty.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return cannot_start(fmt::format("无法重新打开：{}", text::os_error(errno)));
  }
  files::Fd read_end(pipe_fds[0]);
  pid_t pid = 0;
  process::Stdio stdio{process::kDevNull, pipe_fds[1], process::kInherit};
  stdio.own_group = true;
  int err = process::spawn(pid, program.string(), {program.string(), "--version"}, env::entries(), stdio);
  ::close(pipe_fds[1]);
  if (err != 0) return cannot_start(fmt::format("无法重新打开：{}", text::os_error(err)));
  process::Child child;
  // Without a Child there is nothing to wait on, so the group is ended by its number.
  if (process::Child::adopt(pid, child) != 0) {
    ::kill(-pid, SIGKILL);
    return cannot_start("无法重新打开");
  }
  const bool exited = wait_for_clean_exit(child, pid);
  char buffer[1024];
  ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
  std::string_view output(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  if (!exited || text::trim(output) != version) return cannot_start("无法重新打开");
  return {};
}

}  // namespace update
