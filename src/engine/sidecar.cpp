#include "engine/sidecar.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/engine_reply.hpp"
#include "store/account.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace sidecar {

namespace {

constexpr std::string_view kTarget = "kelsa_ocr_lib::sidecar";
constexpr std::string_view kClosedOutput = "引擎进程关闭了输出";
// How long the end of the program waits for killed workers to be gone.
constexpr std::chrono::seconds kReapPatience{10};

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string describe_exit(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return fmt::format("exit status: {}", info.si_status);
  const char* name = sigabbrev_np(info.si_status);
  return fmt::format("signal: {} (SIG{}){}", info.si_status, name ? name : "?",
                     info.si_code == CLD_DUMPED ? " (core dumped)" : "");
}

}  // namespace

// The running worker. Bytes read past the end of a reply line stay in
// `pending` for the next call.
struct Process {
  process::Child child;
  uint64_t environment = 0;  // Sidecar::environment_ when it started
  int stdin_fd = -1;
  int stdout_fd = -1;
  std::string pending;

  enum class Read { Line, Eof, Timeout, Error };
  struct ReadResult {
    Read status;
    std::string error;  // Error: the cause
  };

  // One line, line feed included (or the rest of the output at its end).
  ReadResult read_line(std::optional<Clock::time_point> deadline, std::string& line) {
    size_t scanned = 0;
    char buffer[64 * 1024];
    for (;;) {
      size_t nl = pending.find('\n', scanned);
      if (nl != std::string::npos) {
        if (nl + 1 == pending.size()) {
          line.swap(pending);  // the usual case: no copy of a long reply
          pending.clear();
        } else {
          line.assign(pending, 0, nl + 1);
          pending.erase(0, nl + 1);
        }
        return {Read::Line, {}};
      }
      scanned = pending.size();
      int wait_ms = -1;
      if (deadline) {
        auto now = Clock::now();
        if (now >= *deadline) return {Read::Timeout, {}};
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        wait_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
      }
      pollfd pfd{stdout_fd, POLLIN, 0};
      int rc = ::poll(&pfd, 1, wait_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return {Read::Error, text::os_error(errno)};
      }
      if (rc == 0) continue;  // the loop notices the deadline
      ssize_t n = ::read(stdout_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return {Read::Error, text::os_error(errno)};
      }
      if (n == 0) {
        if (pending.empty()) return {Read::Eof, {}};
        line = std::move(pending);
        pending.clear();
        return {Read::Line, {}};
      }
      pending.append(buffer, static_cast<size_t>(n));
    }
  }
};

namespace {

// Releasing a worker: close its pipes, then kill it if it still runs and
// reap it, or (without waiting) have `reaper` reap it once it has ended.
void release(std::unique_ptr<Process> p, process::Reaper* reaper) {
  if (!p) return;
  close_fd(p->stdin_fd);
  close_fd(p->stdout_fd);
  if (reaper) {
    p->child.release_to(*reaper);
  } else {
    p->child.release(true);
  }
}

std::string encode_request(uint64_t id, std::string_view method, const json::Value& params) {
  // Member order id, method, params; compact, line-terminated.
  std::string line = fmt::format("{{\"id\":{},\"method\":", id);
  line += json::compact(json::Value(std::string(method)));
  line += ",\"params\":";
  line += json::compact(params);
  line += "}\n";
  return line;
}

}  // namespace

void TicketLock::lock() {
  std::unique_lock guard(mutex_);
  uint64_t mine = next_ticket_++;
  turn_.wait(guard, [&] { return now_serving_ == mine; });
}

bool TicketLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (now_serving_ != next_ticket_) return false;
  ++next_ticket_;
  return true;
}

void TicketLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++now_serving_;
  }
  turn_.notify_all();
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Sidecar::Sidecar(const std::filesystem::path& engine_dir, std::string python,
                 std::shared_ptr<account::AccountStore> account)
    : script_(engine_dir / "worker.py"), python_(std::move(python)), account_(std::move(account)) {
  ignore_sigpipe();
}

Sidecar::~Sidecar() {
  release(std::move(process_), &reaper_);
  reaper_.wait_all(kReapPatience);
}

std::shared_ptr<Sidecar> Sidecar::with_account(const std::filesystem::path& engine_dir, std::string python,
                                               std::shared_ptr<account::AccountStore> account) {
  return std::make_shared<Sidecar>(engine_dir, std::move(python), std::move(account));
}

CallResult Sidecar::call(std::string_view method, const json::Value& params, std::stop_token stop) {
  return call_with_timeout(method, params, kDefaultTimeout, std::move(stop));
}

CallResult Sidecar::call_with_timeout(std::string_view method, const json::Value& params,
                                      std::chrono::milliseconds timeout, std::stop_token stop) {
  if (stop.stop_possible()) {
    // A tag of its own, which no job id can be, is what lets the stop reach
    // exactly this call.
    std::string tag = fmt::format("#call-{}", next_stop_tag_.fetch_add(1));
    return call_tagged(tag, method, params, timeout, std::move(stop));
  }
  uint64_t id = next_id_.fetch_add(1);
  std::lock_guard guard(lock_);
  return call_locked(id, method, params, timeout);
}

CallResult Sidecar::call_tagged(std::string_view tag, std::string_view method, const json::Value& params,
                                std::chrono::milliseconds timeout, std::stop_token stop) {
  uint64_t id = next_id_.fetch_add(1);
  // Kills only a call carrying this tag: before this call has the bridge it
  // finds none, and the call then sees the stop and does not begin.
  std::stop_callback interrupt(stop, [this, owner = std::string(tag)] { abort_if_tagged(owner); });
  std::lock_guard guard(lock_);
  set_tag(std::string(tag));
  struct Untag {
    Sidecar* self;
    ~Untag() { self->set_tag(std::nullopt); }
  } untag{this};
  if (stop.stop_requested()) return errors::not_started();
  return call_locked(id, method, params, timeout);
}

void Sidecar::set_tag(std::optional<std::string> tag) {
  std::lock_guard guard(abort_mutex_);
  tag_ = std::move(tag);
  pending_tag_abort_ = false;
  tag_aborted_ = false;
}

namespace {

// The time-out covers only the wait for the reply, so its deadline is fixed
// once the request is written; none when it lies beyond the clock's range.
std::optional<Clock::time_point> reply_deadline(std::chrono::milliseconds timeout) {
  auto now = Clock::now();
  if (timeout.count() < 0) return now;
  auto wait = std::chrono::duration_cast<Clock::duration>(timeout);
  if (wait < Clock::time_point::max() - now) return now + wait;
  return std::nullopt;
}

}  // namespace

CallResult Sidecar::call_locked(uint64_t id, std::string_view method, const json::Value& params,
                                std::chrono::milliseconds timeout) {
  if (closed_.load()) return errors::not_started();
  if (kelsa::Status started = ensure_started(); !started) return started.error();
  if (!process_) return errors::not_started();
  if (kelsa::Status written = write_request(encode_request(id, method, params)); !written) return written.error();
  kelsa::Result<std::string> line = read_reply_line(reply_deadline(timeout));
  if (!line) return std::move(line).error();
  return reply_from_line(id, *line);
}

kelsa::Status Sidecar::write_request(std::string_view request) {
  size_t written = 0;
  while (written < request.size()) {
    ssize_t n = ::write(process_->stdin_fd, request.data() + written, request.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      discard();
      return errors::exited("写入失败: " + text::os_error(err));
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

kelsa::Result<std::string> Sidecar::read_reply_line(std::optional<Clock::time_point> deadline) {
  auto on_timeout = [&] {
    process_->child.kill();
    discard();
    return errors::timeout();
  };

  std::string line;
  auto read = process_->read_line(deadline, line);
  switch (read.status) {
    case Process::Read::Line: break;
    case Process::Read::Timeout: return on_timeout();
    case Process::Read::Error: discard(); return errors::exited(read.error);
    case Process::Read::Eof: discard(); return errors::exited(std::string(kClosedOutput));
  }
  // Blank and stray lines are passed over; the reply is the line after them,
  // so the next call still reads its own.
  while (text::is_blank(line) || is_stray(line)) {
    if (!text::is_blank(line)) {
      logging::warn(kTarget, "引擎输出了非协议行，已跳过", {{"bytes", line.size()}, {"line", excerpt(line)}});
    }
    line.clear();
    read = process_->read_line(deadline, line);
    if (read.status == Process::Read::Timeout) return on_timeout();
    if (read.status != Process::Read::Line) {
      discard();
      return errors::exited(std::string(kClosedOutput));
    }
  }
  if (!text::is_valid_utf8(line)) {
    discard();
    return errors::exited("stream did not contain valid UTF-8");
  }
  return line;
}

CallResult Sidecar::reply_from_line(uint64_t id, const std::string& line) {
  kelsa::Result<EngineReply> reply = read_reply(line);
  if (!reply) return std::move(reply).error();
  if (reply->id != id) {
    discard();
    return errors::bad_response(fmt::format("响应 id 不匹配：期望 {}，实际 {}", id, reply->id));
  }
  return std::move(reply->outcome);
}

kelsa::Status Sidecar::ensure_started() {
  if (process_ && process_->environment != environment_.load()) {
    // Started before the environment changed: stopped between two calls.
    {
      std::lock_guard guard(abort_mutex_);
      killable_pidfd_ = -1;
      pid_.store(0);
    }
    release(std::move(process_), nullptr);
  }
  if (process_) {
    siginfo_t info{};
    int ended = process_->child.try_reap(info);
    if (ended < 0) {
      discard();
      return errors::pipe(-ended);
    }
    if (ended == 0) return {};  // still running
    std::string status = describe_exit(info);
    discard();
    logging::warn(kTarget, "OCR 引擎进程已退出，准备重启", {{"status", status}});
  }
  return start_worker();
}

namespace {

// The worker's environment, composed anew at every start so that a changed
// key, service URL or engine mode reaches the next worker.
std::vector<std::string> worker_environment(const std::optional<account::AccountRecord>& record) {
  std::map<std::string, std::string> vars;
  for (const auto& entry : env::entries()) {
    auto eq = entry.find('=');
    vars.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  vars["PYTHONUNBUFFERED"] = "1";
  vars["PYTHONIOENCODING"] = "utf-8";
  // The worker ends with the program that started it (see spawn_lasting).
  vars["KELSA_OCR_PARENT_PID"] = std::to_string(::getpid());
  if (record) {
    vars["KELSA_OCR_DESKTOP_KEY"] = record->key;
    vars["KELSA_OCR_API_URL"] = record->apiUrl;
  } else {
    vars.erase("KELSA_OCR_DESKTOP_KEY");
    vars.erase("KELSA_OCR_API_URL");
  }
  // KELSA_OCR_MODELS passes as the program has it, blank or not.
  std::vector<std::string> env_strings;
  env_strings.reserve(vars.size());
  for (const auto& [name, value] : vars) env_strings.push_back(fmt::format("{}={}", name, value));
  return env_strings;
}

struct Spawned {
  pid_t pid = -1;
  process::Child child;
  int stdin_fd = -1;  // the worker's standard input, written by the program
  int stdout_fd = -1;  // the worker's standard output, read by the program
};

// Runs process::spawn on one thread that lasts as long as the program. The
// worker asks the kernel to kill it when its parent ends (PR_SET_PDEATHSIG),
// so that a program killed outright leaves no worker busy with a page; and
// to the kernel the parent is the thread that started the worker, not the
// program: a worker started on a command's thread would die with that thread.
class LastingSpawner {
 public:
  static int spawn(pid_t& pid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const process::Stdio& stdio) {
    static LastingSpawner* spawner = new LastingSpawner;  // never ends: its thread is the workers' parent
    std::packaged_task<int()> task([&] { return process::spawn(pid, argv, env, stdio); });
    std::future<int> done = task.get_future();
    {
      std::lock_guard lock(spawner->mutex_);
      spawner->queue_.push_back(&task);
    }
    spawner->wake_.notify_one();
    return done.get();
  }

 private:
  LastingSpawner() {
    std::thread([this] {
      // Named apart from the program's threads that shutdown joins (it
      // would bear the name of the thread that first started a worker).
      ::pthread_setname_np(::pthread_self(), "worker-parent");
      for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        std::packaged_task<int()>* task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        (*task)();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<int()>*> queue_;
};

// Starts the program with pipes to its standard input and output; its
// standard error stays the program's own. 0, or the error number.
int spawn_with_pipes(const std::vector<std::string>& argv, const std::vector<std::string>& env, Spawned& out) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return errno;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return err;
  }
  int err = LastingSpawner::spawn(out.pid, argv, env, {in_pipe[0], out_pipe[1], process::kInherit});
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err == 0) err = process::Child::adopt(out.pid, out.child);
  if (err != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return err;
  }
  out.stdin_fd = in_pipe[1];
  out.stdout_fd = out_pipe[0];
  return 0;
}

}  // namespace

kelsa::Status Sidecar::start_worker() {
  if (start_hook_) start_hook_();
  std::optional<account::AccountRecord> record;
  if (account_) record = account_->load();
  std::string script = script_.string();
  Spawned spawned;
  if (int err = spawn_with_pipes({python_, script, "--unbuffered"}, worker_environment(record), spawned)) {
    return errors::exited(fmt::format("无法启动 {}: {}", python_, text::os_error(err)));
  }

  auto process = std::make_unique<Process>();
  process->environment = environment_.load();
  process->child = std::move(spawned.child);
  process->stdin_fd = spawned.stdin_fd;
  process->stdout_fd = spawned.stdout_fd;
  arm_abort(process->child.pidfd(), spawned.pid);
  process_ = std::move(process);
  logging::info(kTarget, "OCR 引擎进程已启动", {{"path", text::lossy_utf8(script)}});
  return {};
}

void Sidecar::arm_abort(int pidfd, pid_t pid) {
  std::lock_guard guard(abort_mutex_);
  if (closed_.load()) {
    // The bridge closed while this worker was starting.
    process::kill_by_pidfd(pidfd);
  } else if (pending_tag_abort_) {
    // The tagged call was cancelled while its worker was starting.
    process::kill_by_pidfd(pidfd);
    pending_tag_abort_ = false;
    tag_aborted_ = true;
  } else {
    killable_pidfd_ = pidfd;
    pid_.store(static_cast<uint32_t>(pid));
  }
}

void Sidecar::discard() {
  {
    std::lock_guard guard(abort_mutex_);
    killable_pidfd_ = -1;
    pid_.store(0);
  }
  release(std::move(process_), &reaper_);
}

bool Sidecar::abort_current() {
  if (lock_.try_lock()) {
    std::lock_guard guard(lock_, std::adopt_lock);
    if (!process_ || !process_->child.kill()) return false;
    discard();
    return true;
  }
  // A call holds the bridge: kill its worker by pidfd; that call then meets
  // the end of output (or a failed write) and discards the worker itself.
  std::lock_guard guard(abort_mutex_);
  int pidfd = std::exchange(killable_pidfd_, -1);
  pid_.store(0);
  if (pidfd < 0) return false;
  bool killed = process::kill_by_pidfd(pidfd);
  if (killed && tag_) tag_aborted_ = true;
  return killed;
}

bool Sidecar::abort_if_tagged(std::string_view tag) {
  std::lock_guard guard(abort_mutex_);
  if (!tag_ || *tag_ != tag || tag_aborted_ || pending_tag_abort_) return false;
  int pidfd = std::exchange(killable_pidfd_, -1);
  if (pidfd < 0) {
    // The call is still starting its worker: kill that worker once it runs.
    pending_tag_abort_ = true;
    return true;
  }
  pid_.store(0);
  tag_aborted_ = process::kill_by_pidfd(pidfd);
  return tag_aborted_;
}

void Sidecar::shutdown() {
  std::lock_guard guard(lock_);
  {
    std::lock_guard abort_guard(abort_mutex_);
    killable_pidfd_ = -1;
    pid_.store(0);
  }
  release(std::move(process_), nullptr);
}

void Sidecar::close() {
  closed_.store(true);
  // The call in progress ends at once; the calls waiting for the bridge find
  // it closed and return.
  abort_current();
  std::lock_guard guard(lock_);
  {
    std::lock_guard abort_guard(abort_mutex_);
    killable_pidfd_ = -1;
    pid_.store(0);
  }
  release(std::move(process_), nullptr);
  // A worker killed a moment ago (the call just cut short) may still be
  // ending.
  reaper_.wait_all(kReapPatience);
}

void Sidecar::retire() {
  {
    std::lock_guard guard(abort_mutex_);
    known_status_.reset();
  }
  // Counted before the look at the bridge: a call that takes the bridge from
  // here on meets the new count and starts a fresh worker.
  environment_.fetch_add(1);
  if (!lock_.try_lock()) return;
  std::lock_guard guard(lock_, std::adopt_lock);
  {
    std::lock_guard abort_guard(abort_mutex_);
    killable_pidfd_ = -1;
    pid_.store(0);
  }
  release(std::move(process_), nullptr);
}

uint32_t Sidecar::live_worker_pid() {
  std::lock_guard guard(abort_mutex_);
  if (killable_pidfd_ < 0) return 0;
  // A pidfd reads as ready once its process has ended.
  pollfd pfd{killable_pidfd_, POLLIN, 0};
  if (::poll(&pfd, 1, 0) != 0) return 0;
  return pid_.load();
}

CallResult Sidecar::call_remembering(std::string_view method, std::optional<json::Value>& known) {
  CallResult result = call_locked(next_id_.fetch_add(1), method, nullptr, kDefaultTimeout);
  if (result) {
    std::lock_guard guard(abort_mutex_);
    known = result.value();
  }
  return result;
}

CallResult Sidecar::ping() {
  if (lock_.try_lock()) {
    std::lock_guard guard(lock_, std::adopt_lock);
    return call_remembering("ping", known_ping_);
  }
  // A call holds the bridge: a worker that runs is an engine that answers,
  // only later. A call still starting its worker is waited for, as is its
  // failure to start.
  if (uint32_t pid = live_worker_pid()) {
    std::lock_guard guard(abort_mutex_);
    json::Value answer = known_ping_ && known_ping_->is_object() ? *known_ping_ : json::Value::object();
    answer["pong"] = true;
    answer["busy"] = true;
    answer["pid"] = pid;
    return answer;
  }
  std::lock_guard guard(lock_);
  return call_remembering("ping", known_ping_);
}

CallResult Sidecar::status() {
  if (lock_.try_lock()) {
    std::lock_guard guard(lock_, std::adopt_lock);
    return call_remembering("ocr.status", known_status_);
  }
  {
    std::lock_guard guard(abort_mutex_);
    if (known_status_) return *known_status_;
  }
  std::lock_guard guard(lock_);
  return call_remembering("ocr.status", known_status_);
}

std::optional<CallResult> Sidecar::call_if_free(std::string_view method, const json::Value& params,
                                                std::chrono::milliseconds timeout) {
  if (!lock_.try_lock()) return std::nullopt;
  std::lock_guard guard(lock_, std::adopt_lock);
  return call_locked(next_id_.fetch_add(1), method, params, timeout);
}

}  // namespace sidecar
