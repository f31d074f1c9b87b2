// The engine bridge against a fake worker whose behaviour each request picks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/account.hpp"
#include "startup/app_state.hpp"
#include "commands/engine_commands.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "engine/engine_reply.hpp"
#include "engine/sidecar.hpp"
#include "support/fake_worker.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar::Sidecar;
using testing::HasSubstr;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

using testing_support::TempDir;

// An engine folder whose worker.py is the fake worker.
struct FakeEngine {
  TempDir dir;
  fs::path engine;
  FakeEngine() {
    engine = dir.path / "engine";
    testing_support::install_fake_worker("fake_worker.py", engine);
  }
  std::shared_ptr<Sidecar> bridge(std::shared_ptr<account::AccountStore> account = nullptr) const {
    return Sidecar::with_account(engine, kPython, std::move(account));
  }
};

bool process_gone(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Whether the process ends (or is a zombie not yet reaped) within `limit`.
bool ends_within(uint32_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

uint32_t pid_of(const sidecar::CallResult& r) { return r.value().at("pid").get<uint32_t>(); }

const std::string kValidKey = std::string(account::kKeyPrefix) + std::string(40, 'a');

}  // namespace

TEST(Sidecar, StartsOnFirstCallReusesTheWorkerAndCountsIds) {
  logging::Capture capture;
  FakeEngine fake;
  auto bridge = fake.bridge();
  EXPECT_EQ(bridge->pid(), 0u);
  EXPECT_EQ(bridge->script(), fake.engine / "worker.py");

  auto first = bridge->call("echo", {{"text", "བཀྲ་ཤིས"}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first.value()["id"], 1);
  EXPECT_EQ(first.value()["params"]["text"], "བཀྲ་ཤིས");
  EXPECT_EQ(bridge->pid(), pid_of(first));

  auto second = bridge->call("echo", nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value()["id"], 2);
  EXPECT_TRUE(second.value()["params"].is_null());
  EXPECT_EQ(pid_of(second), pid_of(first));

  auto started = capture.lines();
  int starts = 0;
  for (const auto& l : started) {
    if (l.find("kelsa_ocr_lib::sidecar: OCR 引擎进程已启动 path=" + (fake.engine / "worker.py").string()) !=
        std::string::npos)
      ++starts;
  }
  EXPECT_EQ(starts, 1);
}

TEST(Sidecar, RepliesAndTheirFailures) {
  FakeEngine fake;
  auto bridge = fake.bridge();

  auto no_result = bridge->call("no_result", nullptr);
  ASSERT_TRUE(no_result);
  EXPECT_TRUE(no_result.value().is_null());

  auto failed = bridge->call("fail", {{"code", "BAD_INPUT"}, {"message", "无法打开文件"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), kelsa::ErrorKind::Rpc);
  EXPECT_EQ(failed.error().code(), "BAD_INPUT");
  EXPECT_EQ(failed.error().message(), "无法打开文件");

  auto no_error = bridge->call("no_error", nullptr);
  ASSERT_FALSE(no_error);
  EXPECT_EQ(no_error.error().code(), "UNKNOWN");
  EXPECT_EQ(no_error.error().message(), "引擎返回了失败但没有错误信息");

  // Lines the reader must accept or refuse; a refused line leaves the worker.
  struct Case {
    std::string line;
    bool ok;
    std::string error_part;
  } cases[] = {
      {R"({"ok":true,"id":{id},"result":5,"extra":[1,2]})"
       "\n",
       true, ""},
      {R"({"id":{id},"ok":true,"result":1,"error":{"code":"X","message":"y"}})"
       "\n",
       true, ""},
      {R"({"id":{id},"ok":false,"error":null})"
       "\n",
       false, "引擎返回了失败但没有错误信息"},
      {R"({"ok":true,"result":1})"
       "\n",
       false, "missing field `id`"},
      {R"({"id":{id},"result":1})"
       "\n",
       false, "missing field `ok`"},
      {R"({"id":{id},"ok":true,"ok":true})"
       "\n",
       false, "duplicate field `ok`"},
      {R"({"id":{id},"ok":"yes"})"
       "\n",
       false, "OCR 引擎返回了无法解析的响应："},
      {R"({"id":{id},"ok":true} {})"
       "\n",
       false, "trailing characters"},
      {R"({"id":{id},"ok":false,"error":{"code":"X"}})"
       "\n",
       false, "missing field `message`"},
  };
  uint32_t pid = bridge->pid();
  for (const auto& c : cases) {
    auto r = bridge->call("raw", {{"line", c.line}});
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.line;
    if (!r) {
      EXPECT_THAT(r.error().message(), HasSubstr(c.error_part)) << c.line;
    }
    EXPECT_EQ(bridge->pid(), pid) << c.line;
  }
  // The unreadable line is shown as read, line feed included.
  auto r = bridge->call("raw", {{"line", "{\"id\":1\n"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kelsa::ErrorKind::BadResponse);
  EXPECT_THAT(r.error().message(), HasSubstr(": {\"id\":1\n"));
}

// The engine says beside its code what a failure means for a second try;
// a word this program does not know, or none, leaves it unsaid and the line
// readable, as an older engine's.
TEST(EngineReply, TheKindOfAFailureIsReadBesideItsCode) {
  using kelsa::FailureKind;
  struct Case {
    const char* error;
    std::optional<FailureKind> kind;
  } cases[] = {
      {R"({"code":"BAD_INPUT","message":"m","kind":"damaged"})", FailureKind::Damaged},
      {R"({"code":"BAD_INPUT","message":"m","kind":"unsupported"})", FailureKind::Unsupported},
      {R"({"code":"INTERNAL","message":"m","kind":"transient"})", FailureKind::Transient},
      {R"({"code":"STORAGE","message":"m","kind":"storage"})", FailureKind::Storage},
      {R"({"code":"INTERNAL","message":"m","kind":"engine"})", FailureKind::Engine},
      {R"({"code":"X","message":"m"})", std::nullopt},
      {R"({"code":"X","message":"m","kind":"cosmic"})", std::nullopt},
      {R"({"code":"X","message":"m","kind":7})", std::nullopt},
      {R"({"code":"X","message":"m","kind":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = sidecar::read_reply(fmt::format(R"({{"id":3,"ok":false,"error":{}}})", c.error));
    ASSERT_TRUE(reply) << c.error;
    ASSERT_FALSE(reply->outcome) << c.error;
    EXPECT_EQ(reply->outcome.error().message(), "m") << c.error;
    EXPECT_EQ(reply->outcome.error().failure(), c.kind) << c.error;
  }
}

TEST(Sidecar, StrayLinesArePassedOverWithABoundedLogEntryAndTheBridgeKeepsInStep) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  logging::Capture log;
  const std::string long_line = std::string(200'000, 'x') + "\n";
  // A line that does not begin like a reply is no reply, whatever it holds.
  struct Case {
    std::string line;
    int count;
    std::string logged;
  } cases[] = {
      {"this is not json\n", 1, "bytes=17 line=this is not json\\n"},
      {"Estimating resolution as 300\n42\n[1, 2]\n", 2, "bytes=3 line=42\\n"},
      {long_line, 1, fmt::format("bytes=200001 line={}…（共 200001 字节）", std::string(300, 'x'))},
  };

  uint32_t pid = 0;
  for (const auto& c : cases) {
    auto stray = bridge->call("stray", {{"line", c.line}, {"count", c.count}});
    ASSERT_TRUE(stray) << c.line.substr(0, 40) << ": " << stray.error().message();
    EXPECT_TRUE(log.contains("引擎输出了非协议行，已跳过 " + c.logged)) << c.logged.substr(0, 60);
    if (pid == 0) pid = bridge->pid();
    EXPECT_EQ(bridge->pid(), pid);
    // The next call reads its own reply.
    auto next = bridge->call("echo", nullptr);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(pid_of(next), pid);
  }
  // No entry holds a whole long line.
  for (const auto& l : log.lines()) EXPECT_LT(l.size(), 1000u);
}

TEST(Sidecar, AnUnreadableReplyIsShownBounded) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  auto r = bridge->call("raw", {{"line", "{\"id\":" + std::string(100'000, '7') + "\n"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kelsa::ErrorKind::BadResponse);
  EXPECT_LT(r.error().message().size(), 1000u);
  EXPECT_THAT(r.error().message(), HasSubstr("…（共 100007 字节）"));
}

TEST(Sidecar, AReplyWithAnotherIdGivesAFreshWorker) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  ASSERT_TRUE(bridge->call("echo", nullptr));  // id 1
  uint32_t first_pid = bridge->pid();
  EXPECT_NE(first_pid, 0u);
  auto mismatch = bridge->call("raw", {{"line", "{\"id\":1,\"ok\":true,\"result\":1}\n"}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "OCR 引擎返回了无法解析的响应：响应 id 不匹配：期望 2，实际 1");
  EXPECT_EQ(bridge->pid(), 0u);

  auto fresh = bridge->call("echo", nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_NE(pid_of(fresh), first_pid);
  EXPECT_EQ(fresh.value()["id"], 3);
}

TEST(Sidecar, BytesAfterAReplyLineSurviveToTheNextCall) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  ASSERT_TRUE(bridge->call("echo", nullptr));  // id 1
  // Call 2's reply line is followed at once by a ready reply for call 3.
  auto two = bridge->call("raw",
                          {{"line", "{\"id\":2,\"ok\":true,\"result\":2}\n{\"id\":3,\"ok\":true,\"result\":3}\n"}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two.value(), 2);
  // Call 3 reads the buffered line; its own reply (an error for an unknown
  // method) stays behind and makes call 4 a mismatch.
  auto three = bridge->call("nothing", nullptr);
  ASSERT_TRUE(three);
  EXPECT_EQ(three.value(), 3);
}

TEST(Sidecar, BlankLinesAreSkippedButDoNotExtendTheDeadline) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  ASSERT_TRUE(bridge->call("blank", nullptr));

  uint32_t pid = bridge->pid();
  auto r = bridge->call_with_timeout("blank_forever", nullptr, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "OCR 引擎响应超时");
  EXPECT_EQ(bridge->pid(), 0u);
  auto gone_by = std::chrono::steady_clock::now() + 5s;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(pid));
}

TEST(Sidecar, TimeOutKillsTheWorkerAndTheNextCallStartsAnother) {
  logging::Capture capture;
  FakeEngine fake;
  auto bridge = fake.bridge();
  auto r = bridge->call_with_timeout("sleep", {{"seconds", 30}}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kelsa::ErrorKind::Timeout);
  EXPECT_EQ(bridge->pid(), 0u);
  auto next = bridge->call("echo", nullptr);
  ASSERT_TRUE(next) << next.error().message();
  int starts = 0;
  for (const auto& l : capture.lines()) starts += l.find("OCR 引擎进程已启动") != std::string::npos;
  EXPECT_EQ(starts, 2);
}

TEST(Sidecar, QueueTimeIsNotCountedAndCallersAreServedInArrivalOrder) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  ASSERT_TRUE(bridge->call("echo", nullptr));  // worker running, one request served

  TempDir tmp;
  fs::path gate = tmp.path / "gate";
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    auto r = bridge->call_with_timeout(
        "sleep", {{"seconds", 0.8}, {"marker", (tmp.path / "m").string()}, {"gate", gate.string()}}, 60s);
    EXPECT_TRUE(r);
  });
  ASSERT_TRUE(wait_for_file(tmp.path / "m"));
  // Each of these arrives once the one before waits for its turn, and then
  // waits longer than its own time-out behind the sleeping call (0.8 s after
  // the gate opens); the worker's request count shows the order they were
  // served in.
  int served[5] = {};
  for (int i = 1; i <= 4; ++i) {
    std::atomic<pid_t> caller{0};
    threads.emplace_back([&, i] {
      caller = testing_support::this_thread_id();
      auto r = bridge->call_with_timeout("echo", {{"n", i}}, 300ms);
      ASSERT_TRUE(r) << r.error().message();
      served[i] = r.value()["seq"].get<int>();
    });
    while (caller == 0) std::this_thread::yield();
    ASSERT_TRUE(testing_support::wait_until_thread_waits(caller)) << i;
  }
  testing_support::write_file(gate, "");
  for (auto& t : threads) t.join();
  EXPECT_EQ((std::vector<int>{served[1], served[2], served[3], served[4]}), (std::vector<int>{3, 4, 5, 6}));
}

TEST(Sidecar, WorkerThatExitedBetweenCallsIsRestartedWithAWarning) {
  logging::Capture capture;
  FakeEngine fake;
  auto bridge = fake.bridge();
  auto r = bridge->call("exit", {{"code", 3}});
  ASSERT_TRUE(r);
  uint32_t old_pid = pid_of(r);
  // It has exited (the bridge has not reaped it yet) before the next call.
  auto exited_by = std::chrono::steady_clock::now() + 30s;
  while (!testing_support::child_ended(static_cast<pid_t>(old_pid)) && std::chrono::steady_clock::now() < exited_by) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(testing_support::child_ended(static_cast<pid_t>(old_pid)));
  auto next = bridge->call("echo", nullptr);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(pid_of(next), old_pid);
  EXPECT_TRUE(capture.contains("WARN kelsa_ocr_lib::sidecar: OCR 引擎进程已退出，准备重启 status=exit status: 3"))
      << testing::PrintToString(capture.lines());
}

TEST(Sidecar, ClosedOutputAndMissingInterpreterAreExited) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  auto closed = bridge->call("close", nullptr);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "OCR 引擎进程已退出：引擎进程关闭了输出");
  EXPECT_EQ(bridge->pid(), 0u);

  auto missing = Sidecar::with_account(fake.engine, "/nonexistent/python3", nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = missing->call("echo", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "OCR 引擎进程已退出：无法启动 /nonexistent/python3: " + text::os_error(ENOENT));
    EXPECT_EQ(missing->pid(), 0u);
  }
  // A missing script is the interpreter's failure: the worker ends at once.
  auto no_script = Sidecar::with_account(fake.dir.path / "nowhere", kPython, nullptr);
  auto r = no_script->call("echo", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "OCR 引擎进程已退出：引擎进程关闭了输出");
}

TEST(Sidecar, AbortWithoutACallInProgress) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  EXPECT_FALSE(bridge->abort_current());  // no worker

  auto r = bridge->call("echo", nullptr);
  ASSERT_TRUE(r);
  uint32_t pid = pid_of(r);
  EXPECT_TRUE(bridge->abort_current());
  EXPECT_EQ(bridge->pid(), 0u);
  EXPECT_FALSE(bridge->abort_current());
  auto next = bridge->call("echo", nullptr);
  ASSERT_TRUE(next);
  EXPECT_NE(pid_of(next), pid);
}

TEST(Sidecar, AbortDuringTheReadEndsTheCallAndASecondAbortFindsNothing) {
  FakeEngine fake;
  TempDir tmp;
  auto bridge = fake.bridge();
  std::optional<sidecar::CallResult> result;
  std::thread caller([&] { result = bridge->call("sleep", {{"seconds", 30}, {"marker", (tmp.path / "m").string()}}); });
  ASSERT_TRUE(wait_for_file(tmp.path / "m"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(bridge->abort_current());
  EXPECT_FALSE(bridge->abort_current());
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "OCR 引擎进程已退出：引擎进程关闭了输出");
  EXPECT_EQ(bridge->pid(), 0u);
  EXPECT_TRUE(bridge->call("echo", nullptr));
}

TEST(Sidecar, AbortDuringTheWriteEndsTheCallWithBrokenPipe) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  // The worker stops reading, so a request larger than the pipe blocks.
  ASSERT_TRUE(bridge->call("hold", nullptr));
  std::optional<sidecar::CallResult> result;
  std::atomic<pid_t> caller_id{0};
  std::thread caller([&] {
    caller_id = testing_support::this_thread_id();
    result = bridge->call("echo", {{"big", std::string(4 << 20, 'x')}});
  });
  // The call's first wait is its write into the full pipe.
  while (caller_id == 0) std::this_thread::yield();
  ASSERT_TRUE(testing_support::wait_until_thread_waits(caller_id));
  EXPECT_TRUE(bridge->abort_current());
  caller.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "OCR 引擎进程已退出：写入失败: " + text::os_error(EPIPE));
  EXPECT_TRUE(bridge->call("echo", nullptr));
}

TEST(Sidecar, TaggedAbortHitsOnlyTheCallServingThatTag) {
  FakeEngine fake;
  TempDir tmp;
  auto bridge = fake.bridge();
  std::optional<sidecar::CallResult> result;
  std::thread caller([&] {
    result = bridge->call_tagged("job_a", "sleep", {{"seconds", 30}, {"marker", (tmp.path / "a").string()}}, 60s);
  });
  ASSERT_TRUE(wait_for_file(tmp.path / "a"));
  EXPECT_FALSE(bridge->abort_if_tagged("job_b"));
  EXPECT_TRUE(bridge->abort_if_tagged("job_a"));
  EXPECT_FALSE(bridge->abort_if_tagged("job_a"));
  caller.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), kelsa::ErrorKind::Exited);

  // An untagged call, or none at all, is never hit by a tagged abort.
  std::thread untagged([&] {
    result = bridge->call("sleep", {{"seconds", 0.5}, {"marker", (tmp.path / "b").string()}});
  });
  ASSERT_TRUE(wait_for_file(tmp.path / "b"));
  EXPECT_FALSE(bridge->abort_if_tagged("job_a"));
  untagged.join();
  EXPECT_TRUE(*result);
  EXPECT_FALSE(bridge->abort_if_tagged("job_a"));
  EXPECT_NE(bridge->pid(), 0u);
}

TEST(Sidecar, ShutdownWaitsForTheCallAndReapsTheWorker) {
  FakeEngine fake;
  TempDir tmp;
  auto bridge = fake.bridge();
  std::optional<sidecar::CallResult> result;
  std::thread caller([&] {
    result = bridge->call("sleep", {{"seconds", 0.4}, {"marker", (tmp.path / "m").string()}});
  });
  ASSERT_TRUE(wait_for_file(tmp.path / "m"));
  uint32_t pid = bridge->pid();
  bridge->shutdown();
  caller.join();
  EXPECT_TRUE(*result);  // the call in progress ended first
  EXPECT_EQ(bridge->pid(), 0u);
  EXPECT_TRUE(process_gone(pid));  // killed and reaped, no zombie left
  bridge->shutdown();  // nothing to do
  EXPECT_FALSE(bridge->abort_current());
  auto next = bridge->call("echo", nullptr);
  ASSERT_TRUE(next);
  EXPECT_NE(pid_of(next), pid);
}

TEST(Sidecar, WorkerEnvironmentIsComposedAtEveryStart) {
  FakeEngine fake;
  TempDir app;
  auto store = std::make_shared<account::AccountStore>(app.path / "desktop-key.json");
  {
    std::ofstream(app.path / "desktop-key.json")
        << R"({"key":")" << kValidKey << R"(","apiUrl":"https://example.org/ocr//"})";
  }
  // The program's own environment has stale values that must not leak through.
  env::set("KELSA_OCR_DESKTOP_KEY", "stale");
  env::set("KELSA_OCR_API_URL", "stale");
  env::set("KELSA_OCR_MODELS", "   ");
  auto bridge = fake.bridge(store);
  json::Value names = {"PYTHONUNBUFFERED", "PYTHONIOENCODING", "KELSA_OCR_DESKTOP_KEY", "KELSA_OCR_API_URL",
                       "KELSA_OCR_MODELS"};
  auto with_key = bridge->call("env", {{"names", names}});
  ASSERT_TRUE(with_key) << with_key.error().message();
  EXPECT_EQ(with_key.value()["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(with_key.value()["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(with_key.value()["KELSA_OCR_DESKTOP_KEY"], kValidKey);
  EXPECT_EQ(with_key.value()["KELSA_OCR_API_URL"], "https://example.org/ocr");
  EXPECT_EQ(with_key.value()["KELSA_OCR_MODELS"], "   ");

  // The key is removed while the worker runs: it keeps the old one...
  fs::remove(app.path / "desktop-key.json");
  auto running = bridge->call("env", {{"names", names}});
  EXPECT_EQ(running.value()["KELSA_OCR_DESKTOP_KEY"], kValidKey);
  // ...and the next worker has neither variable.
  ASSERT_TRUE(bridge->abort_current());
  auto without = bridge->call("env", {{"names", names}});
  ASSERT_TRUE(without);
  EXPECT_TRUE(without.value()["KELSA_OCR_DESKTOP_KEY"].is_null());
  EXPECT_TRUE(without.value()["KELSA_OCR_API_URL"].is_null());

  // Without a key store too.
  auto no_store = fake.bridge(nullptr);
  auto r = no_store->call("env", {{"names", names}});
  EXPECT_TRUE(r.value()["KELSA_OCR_DESKTOP_KEY"].is_null());

  env::remove("KELSA_OCR_DESKTOP_KEY");
  env::remove("KELSA_OCR_API_URL");
  env::remove("KELSA_OCR_MODELS");
}

// The worker asks the kernel to end it with its parent, and to the kernel the
// parent is the thread that started it: a worker started by a command's
// thread, which ends with the command, must live on and serve the next call.
TEST(Sidecar, AWorkerEndsWithTheProgramNotWithTheThreadThatStartedIt) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  sidecar::CallResult asked = sidecar::errors::not_started();
  std::thread([&] { asked = bridge->call("end_with_parent", nullptr); }).join();
  ASSERT_TRUE(asked) << asked.error().message();
  // The kernel's signal follows the thread's end; a joined thread may not
  // have quite ended.
  EXPECT_FALSE(ends_within(pid_of(asked), 2s));
  EXPECT_EQ(asked.value()["ppid"], ::getpid());
  EXPECT_EQ(asked.value()["told"], std::to_string(::getpid()));
  auto next = bridge->call("ping", nullptr);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(pid_of(next), pid_of(asked));
}

TEST(Sidecar, WorkerGetsNoDescriptorsOfTheProgram) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  // A descriptor some other part of the program opened without close-on-exec.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int leaky[2] = {::fcntl(pipe_fds[0], F_DUPFD, 200), ::fcntl(pipe_fds[1], F_DUPFD, 200)};
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  auto fds = bridge->call("fds", nullptr);
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(fds) << fds.error().message();
  auto open_fds = fds.value().get<std::vector<int>>();
  EXPECT_THAT(open_fds, testing::Not(testing::Contains(leaky[0])));
  EXPECT_THAT(open_fds, testing::Not(testing::Contains(leaky[1])));
  ASSERT_TRUE(bridge->abort_current());

  // A second worker started while the first runs must not hold the first's
  // pipes, or a killed worker would never show end of output.
  auto other = fake.bridge();
  ASSERT_TRUE(bridge->call("echo", nullptr));
  ASSERT_TRUE(other->call("echo", nullptr));
  TempDir tmp;
  std::optional<sidecar::CallResult> result;
  std::thread caller([&] { result = bridge->call("sleep", {{"seconds", 30}, {"marker", (tmp.path / "m").string()}}); });
  ASSERT_TRUE(wait_for_file(tmp.path / "m"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(bridge->abort_current());
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(*result);
}

TEST(EngineCommands, ReplyWithTheResultOrTheErrorText) {
  FakeEngine fake;
  AppState state;
  state.sidecar = fake.bridge();
  auto echoed = commands::engine_call(state, "echo", nullptr);
  ASSERT_TRUE(echoed.ok);
  auto value = json::parse(echoed.body);
  EXPECT_TRUE(value["params"].is_null());
  EXPECT_EQ(value["method"], "echo");
  // Keys in ascending byte order.
  auto sorted = commands::engine_call(state, "raw",
                                      {{"line", "{\"id\":{id},\"ok\":true,\"result\":{\"b\":1,\"a\":2}}\n"}});
  EXPECT_EQ(sorted.body, R"({"a":2,"b":1})");

  auto unknown = commands::engine_call(state, "no.such", nullptr);
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.body, "no.such");

  AppState missing;
  missing.sidecar = Sidecar::with_account(fake.engine, "/nonexistent/python3", nullptr);
  auto status = commands::engine_status(missing);
  ASSERT_FALSE(status.ok);
  EXPECT_THAT(status.body, HasSubstr("OCR 引擎进程已退出：无法启动 /nonexistent/python3: "));
}

TEST(Sidecar, CancellingATaggedCallWhileItsWorkerStartsKillsThatWorker) {
  FakeEngine fake;
  auto bridge = fake.bridge();
  // The worker start is held: a window in which the call holds the bridge
  // but has no worker yet.
  std::promise<void> starting, release;
  std::shared_future<void> released = release.get_future().share();
  bridge->set_start_hook_for_tests([&starting, released] {
    starting.set_value();
    released.wait();
  });

  std::optional<sidecar::CallResult> result;
  std::thread caller([&] { result = bridge->call_tagged("job_a", "sleep", {{"seconds", 30}}, 60s); });
  if (starting.get_future().wait_for(10s) != std::future_status::ready) {
    release.set_value();
    caller.join();
    FAIL() << "the worker start never began";
  }
  EXPECT_FALSE(bridge->abort_current());  // no worker to kill yet
  EXPECT_FALSE(bridge->abort_if_tagged("job_b"));
  EXPECT_TRUE(bridge->abort_if_tagged("job_a"));
  EXPECT_FALSE(bridge->abort_if_tagged("job_a"));
  release.set_value();
  auto started = std::chrono::steady_clock::now();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), kelsa::ErrorKind::Exited);
  EXPECT_EQ(bridge->pid(), 0u);
}
