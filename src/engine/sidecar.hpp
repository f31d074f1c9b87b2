// The OCR engine bridge: the only road to the Python worker (worker.py).
//
// The worker is started on the first call and spoken to with line-delimited
// JSON-RPC over its standard input and output, one request and reply at a
// time for the whole process, in the order callers arrive. A call's time-out
// counts only the wait for its reply. Any thread may abort the call in
// progress without waiting for the bridge: the worker is killed and the next
// call starts a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace account {
class AccountStore;
}

namespace sidecar {

// The failures of the bridge, each a kelsa::Error of its kind whose message
// is what the user reads; the cause (Exited, Pipe, BadResponse) stays in
// cause(), and the engine's own error (Rpc) carries the engine's code in
// code() and its message as the message.
namespace errors {
kelsa::Error not_started();
kelsa::Error exited(std::string cause);
kelsa::Error timeout();
// The worker's process could not be reached: "OCR 引擎通信失败：<strerror>
// (os error N)" (Pipe, the errno kept).
kelsa::Error pipe(int errnum);
// The engine's own failure; `kind` is what it said the failure means for a
// second try, when it said.
kelsa::Error rpc(std::string code, std::string message, std::optional<kelsa::FailureKind> kind = std::nullopt);
kelsa::Error bad_response(std::string cause);
}  // namespace errors

// An error the engine answered with `code` ("CANCELLED", "UNKNOWN", ...).
inline bool is_engine_code(const kelsa::Error& error, std::string_view code) {
  return error.kind() == kelsa::ErrorKind::Rpc && error.has_code(code);
}

// A call's outcome: the reply's `result` (null when absent) or the error.
using CallResult = kelsa::Result<json::Value>;

// First come, first served mutual exclusion (std::mutex promises no order).
// try_lock takes no ticket, so a failed attempt never delays anyone.
class TicketLock {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t now_serving_ = 0;
};

struct Process;

// Ignores SIGPIPE for the whole program, once: a write to a killed worker must
// fail with EPIPE instead of ending the process.
void ignore_sigpipe();

class Sidecar {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{600'000};

  // Starts nothing and checks nothing: the first call starts the worker.
  Sidecar(const std::filesystem::path& engine_dir, std::string python, std::shared_ptr<account::AccountStore> account);
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  static std::shared_ptr<Sidecar> with_account(const std::filesystem::path& engine_dir, std::string python,
                                               std::shared_ptr<account::AccountStore> account);

  // One request, its reply's `result`. The time-out starts once the bridge is
  // ours, the worker runs and the request is written. A stop requested on
  // `stop` interrupts the call as abort_if_tagged would (Exited), or, before
  // the call has the bridge, keeps it from beginning (NotStarted).
  CallResult call_with_timeout(std::string_view method, const json::Value& params, std::chrono::milliseconds timeout,
                               std::stop_token stop = {});
  // call_with_timeout with 600 seconds.
  CallResult call(std::string_view method, const json::Value& params, std::stop_token stop = {});
  // The same, with the call marked as serving `tag` (a job id) so that
  // abort_if_tagged can interrupt exactly this call.
  CallResult call_tagged(std::string_view tag, std::string_view method, const json::Value& params,
                         std::chrono::milliseconds timeout, std::stop_token stop = {});

  // Kills the worker so that the call in progress (if any) ends at once with
  // Exited. Never waits for the bridge. True when a kill was delivered.
  bool abort_current();
  bool abort() { return abort_current(); }
  // Kills the worker only when the call in progress carries `tag`; the test
  // and the kill happen under one guard, so a call for another job that has
  // just taken over the bridge is never hit. When the tagged call is still
  // starting its worker, the kill is delivered as soon as that worker runs.
  // True when the tagged call was (or will be) interrupted.
  bool abort_if_tagged(std::string_view tag);

  // Waits for the calls queued before it, then kills the worker and waits for
  // its exit. The next call starts a new worker.
  void shutdown();
  // The end of the program: the bridge refuses every call from now on
  // (NotStarted) without starting a worker, the call in progress is cut
  // short, and the worker is killed and reaped, as is any worker killed
  // before it. Returns once the bridge is free and no worker is left.
  void close();
  // The worker's environment changed (the engine mode): no call after this
  // one is served by the worker running now. Never waits: an idle worker is
  // stopped at once; one serving a call (a page being read) finishes that
  // call, and the next call stops it and starts a fresh one.
  void retire();

  // Commands that must answer at once while a page is being read (the
  // connection indicator, the settings). When the bridge is free they call
  // the engine ("ping", "ocr.status") as call() does. While a call holds it,
  // they answer from what the bridge knows instead of waiting behind it:
  // ping, when that call's worker runs, answers the engine's last "ping"
  // reply with "pong", "busy" and the worker's "pid" set; status answers the
  // engine's last "ocr.status" reply since the environment last changed.
  // With nothing known they wait and call.
  CallResult ping();
  CallResult status();
  // The call only when the bridge is free this instant; none when another
  // call holds it or waits for it (the caller does without the answer).
  std::optional<CallResult> call_if_free(std::string_view method, const json::Value& params,
                                         std::chrono::milliseconds timeout);

  const std::filesystem::path& script() const { return script_; }
  const std::string& python() const { return python_; }
  // The running worker's process id, 0 when none (or after an abort).
  uint32_t pid() const { return pid_.load(); }

  // Tests only: runs at the beginning of every worker start, while the call
  // holds the bridge and has no worker yet, so that a test can hold a start.
  void set_start_hook_for_tests(std::function<void()> hook) { start_hook_ = std::move(hook); }

 private:
  CallResult call_locked(uint64_t id, std::string_view method, const json::Value& params,
                         std::chrono::milliseconds timeout);
  // Writes the whole request to the worker; on failure the worker is discarded.
  kelsa::Status write_request(std::string_view request);
  // The reply's line, blank and stray lines before it passed over; on a
  // time-out, the end of output or a line that is not UTF-8 the worker is
  // discarded.
  kelsa::Result<std::string> read_reply_line(std::optional<std::chrono::steady_clock::time_point> deadline);
  // The call's result as the reply line gives it.
  CallResult reply_from_line(uint64_t id, const std::string& line);
  kelsa::Status ensure_started();
  kelsa::Status start_worker();
  // Lets an abort kill the worker just started, or kills it at once when the
  // bridge closed or its tagged call was cancelled meanwhile.
  void arm_abort(int pidfd, pid_t pid);
  // Takes the worker out (killing it if it still runs) and forgets its id.
  void discard();
  void set_tag(std::optional<std::string> tag);
  // The running worker's process id while it runs (polled on its pidfd); 0
  // when none runs. Under the abort guard, so the pidfd stays open meanwhile.
  uint32_t live_worker_pid();
  // call_locked, remembering a successful reply in `known`.
  CallResult call_remembering(std::string_view method, std::optional<json::Value>& known);

  std::filesystem::path script_;
  std::string python_;
  std::shared_ptr<account::AccountStore> account_;
  std::function<void()> start_hook_;

  TicketLock lock_;
  std::unique_ptr<Process> process_;  // guarded by lock_
  std::atomic<uint64_t> next_id_{1};
  // Numbers the tags of untagged calls that can be stopped.
  std::atomic<uint64_t> next_stop_tag_{1};
  std::atomic<uint32_t> pid_{0};

  // The abort guard: what an abort may kill while a call holds lock_.
  std::mutex abort_mutex_;
  int killable_pidfd_ = -1;  // the running worker, until an abort disarms it
  std::optional<std::string> tag_;  // the tag of the call holding lock_
  bool pending_tag_abort_ = false;  // the tagged call must be killed once its worker runs
  bool tag_aborted_ = false;  // the tagged call was interrupted already

  // What the bridge knows of the engine; guarded by abort_mutex_.
  std::optional<json::Value> known_ping_;
  std::optional<json::Value> known_status_;  // dropped when the environment changes
  // Counts retire(); a worker started under an older count serves no new call.
  std::atomic<uint64_t> environment_{0};
  // Set by close(): no call is served any more.
  std::atomic<bool> closed_{false};
  // Reaps the workers killed and let go without waiting for their end.
  process::Reaper reaper_;
};

}  // namespace sidecar
