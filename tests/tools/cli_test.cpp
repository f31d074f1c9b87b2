// kelsa-ocr-cli as a person or a script uses it: JSON lines in, reply lines
// out, logs on standard error. First over the scripted fake worker, then the
// whole road of a generated Tibetan PDF through the real engine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "support/runner_support.hpp"
#include "support/fake_worker.hpp"
#include "base/text.hpp"
#include "support/test_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::make_temp_dir;
using testing_support::write_file;

// One running kelsa-ocr-cli with its standard streams on pipes.
class Cli {
 public:
  explicit Cli(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string program = (testing_support::build_dir() / "kelsa-ocr-cli").string();
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Plain log lines, whatever the test runner's environment says.
    std::vector<std::string> env_lines;
    for (auto& e : env::entries()) {
      if (e.rfind("NO_COLOR=", 0) != 0) env_lines.push_back(e);
    }
    env_lines.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& e : env_lines) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    // Drain standard error in the background so the program never blocks on
    // it. Every read is made under the lock, so errors() can take what is
    // still in the pipe itself.
    ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
    err_reader_ = std::thread([this] {
      for (;;) {
        pollfd p{stderr_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        std::lock_guard lock(err_mutex_);
        if (!read_errors_locked()) return;
      }
    });
  }

  ~Cli() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        // Give it a moment to end on end of input, then stop it.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (::kill(pid_, 0) == 0) {
          ::kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
        }
      }
    }
    err_reader_.join();
    ::close(stdout_);
    ::close(stderr_);
  }

  // Sends one request line and returns its reply line.
  std::string ask(const std::string& line, std::chrono::milliseconds limit = 120s) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    return read_line(limit);
  }
  json::Value request(const std::string& cmd, const json::Value& args = json::Value::object()) {
    std::string reply = ask(json::compact(json::Value{{"cmd", cmd}, {"args", args}}));
    return reply.empty() ? json::Value() : json::parse(reply);
  }
  // The reply's value; the test fails on an error reply.
  json::Value value(const std::string& cmd, const json::Value& args = json::Value::object()) {
    json::Value r = request(cmd, args);
    EXPECT_EQ(r["ok"], true) << cmd << ": " << json::compact(r);
    return r.value("value", json::Value());
  }

  std::string read_line(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[65536];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Ends the program as a crash or a power cut would.
  void kill() {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }
  void close_input() {
    ::close(stdin_);
    stdin_ = -1;
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Everything the program wrote to standard error before this call: a line
  // logged before a reply, or before the program ended, is in it.
  std::string errors() {
    std::lock_guard lock(err_mutex_);
    read_errors_locked();
    return err_;
  }
  std::string rest_of_output() {
    std::string out = buffer_;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(stdout_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string buffer_;
  std::thread err_reader_;
  std::mutex err_mutex_;
  std::string err_;
  bool err_ended_ = false;

  // Appends what the pipe holds now; false once it has ended.
  bool read_errors_locked() {
    char buf[4096];
    while (!err_ended_) {
      ssize_t n = ::read(stderr_, buf, sizeof buf);
      if (n > 0) {
        err_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        err_ended_ = n == 0 || errno != EAGAIN;
        break;
      }
    }
    return !err_ended_;
  }
};

TEST(Cli, RepliesOnStandardOutputAndLogsOnStandardError) {
  fs::path root = make_temp_dir("kelsa-cli");
  testing_support::install_fake_worker("scripted_worker.py", root / "res" / "engine");
  write_file(root / "doc.pdf", R"({"pages":2})");
  {
    Cli cli({"--app-dir", (root / "app").string(), "--resource-dir", (root / "res").string()});
    EXPECT_EQ(cli.ask("garbage"), R"({"ok":false,"error":"invalid request: expected value at line 1 column 1"})");
    EXPECT_EQ(cli.ask(R"({"id":3,"cmd":"Get_job"})"), R"({"id":3,"ok":false,"error":"Command Get_job not found"})");
    EXPECT_EQ(
        cli.ask(R"({"cmd":"get_job","args":{}})"),
        R"({"ok":false,"error":"invalid args `id` for command `get_job`: command get_job missing required key id"})");
    auto summary = cli.value("submit_job", {{"args", {{"path", (root / "doc.pdf").string()}}}});
    std::string id = summary["id"];
    EXPECT_EQ(summary["totalPages"], 2);
    json::Value job;
    ASSERT_TRUE(testing_support::eventually([&] {
      job = cli.value("get_job", {{"id", id}});
      return job["state"] == "done";
    }));
    EXPECT_EQ(job["text"], "page 1 text\n\npage 2 text");
    EXPECT_EQ(
        cli.value("page_image", {{"id", id}, {"index", 2}}).get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_EQ(cli.value("app_info")["dataDir"], (root / "app").string());

    // A new data folder restarts the program, which goes on reading commands.
    cli.ask(json::compact(json::Value{{"cmd", "set_data_dir"}, {"args", {{"path", (root / "data2").string()}}}}), 0ms);
    auto info = cli.value("app_info");
    EXPECT_EQ(info["dataDir"], fs::canonical(root / "data2").string());
    EXPECT_EQ(info["usingCustomDataDir"], true);
    EXPECT_EQ(cli.value("list_jobs"), json::Value::array());
    cli.close_input();
    EXPECT_EQ(cli.wait_exit(), 0);
    EXPECT_EQ(cli.rest_of_output(), "");
    std::string log = cli.errors();
    EXPECT_NE(log.find("INFO kelsa_ocr_lib: OCR 数据目录"), std::string::npos);
    EXPECT_NE(log.find(fmt::format("任务完成 id={}", id)), std::string::npos);
  }
  fs::remove_all(root);
}

TEST(Cli, AStartUpFailureIsFatal) {
  fs::path root = make_temp_dir("kelsa-cli");
  write_file(root / "app" / "jobs", "a file where the jobs folder belongs");
  Cli cli({"--app-dir", (root / "app").string()});
  EXPECT_EQ(cli.wait_exit(), 101);
  EXPECT_NE(cli.errors().find("Failed to setup app: error encountered during setup hook: 无法打开任务仓库："),
            std::string::npos)
      << cli.errors();
  fs::remove_all(root);
}

// A folder with the scripted worker as the engine.
fs::path fake_engine_folder(const fs::path& root) {
  testing_support::install_fake_worker("scripted_worker.py", root / "res" / "engine");
  return root / "res";
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Cli, TwelveFilesAtOnceAllFinishOneAfterAnotherInSubmissionOrder) {
  fs::path root = make_temp_dir("kelsa-cli");
  Cli cli({"--app-dir", (root / "app").string(), "--resource-dir", fake_engine_folder(root).string()});
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    fs::path file = root / fmt::format("scan-{:02}.pdf", i);
    write_file(file, R"({"pages":1,"page":{"1":{"delay":0.1}}})");
    ids.push_back(cli.value("submit_job", {{"args", {{"path", file.string()}}}})["id"]);
  }
  // The engine never idles between them: the periodic tick is five minutes away.
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        for (const auto& s : cli.value("list_jobs")) {
          if (s["state"] != "done") return false;
        }
        return true;
      },
      60s));
  std::string log = cli.errors();
  size_t at = 0;
  for (const auto& id : ids) {
    at = log.find("开始任务 id=" + id, at);
    EXPECT_NE(at, std::string::npos) << id;
  }
  fs::remove_all(root);
}

TEST(Cli, ASecondHarnessOnTheSameFolderIsRefusedWhileTheFirstRunsOn) {
  fs::path root = make_temp_dir("kelsa-cli");
  fs::path res = fake_engine_folder(root);
  Cli first({"--app-dir", (root / "app").string(), "--resource-dir", res.string()});
  EXPECT_EQ(first.value("app_info")["dataDir"], (root / "app").string());
  Cli second({"--app-dir", (root / "app").string(), "--resource-dir", res.string()});
  second.close_input();
  EXPECT_EQ(second.wait_exit(), 101);
  EXPECT_NE(second.errors().find("数据目录正在被另一个 Kelsa OCR 使用：" + (root / "app").string()), std::string::npos)
      << second.errors();
  EXPECT_EQ(first.value("app_info")["dataDir"], (root / "app").string());
  fs::remove_all(root);
}

TEST(Cli, ARestartHandsTheFolderLockToTheNewProgram) {
  fs::path root = make_temp_dir("kelsa-cli");
  fs::path res = fake_engine_folder(root);
  fs::path data = root / "data";
  fs::create_directories(data);
  {
    // The folder comes from the environment, so the restarted program is on
    // the same folder again and must take over the lock it inherits.
    env::set("KELSA_OCR_DATA_DIR", data.string());
    Cli cli({"--app-dir", (root / "app").string(), "--resource-dir", res.string()});
    env::remove("KELSA_OCR_DATA_DIR");
    // Asked twice in a row: the second request finds the new program already there.
    std::string change = json::compact(
        json::Value{{"cmd", "set_data_dir"}, {"args", {{"path", (root / "elsewhere").string()}}}});
    cli.ask(change + "\n" + change, 0ms);
    EXPECT_EQ(cli.value("app_info")["dataDir"], fs::canonical(data).string());
    EXPECT_EQ(count_of(cli.errors(), "OCR 引擎目录"), 3u);  // two restarts, each by one request
    env::set("KELSA_OCR_DATA_DIR", data.string());
    Cli intruder({"--app-dir", (root / "app2").string(), "--resource-dir", res.string()});
    env::remove("KELSA_OCR_DATA_DIR");
    intruder.close_input();
    EXPECT_EQ(intruder.wait_exit(), 101);
    EXPECT_EQ(cli.value("app_info")["dataDir"], fs::canonical(data).string());
  }
  {
    // A new folder: the new program locks it and lets the old one go.
    Cli cli({"--app-dir", (root / "app").string(), "--resource-dir", res.string()});
    cli.ask(json::compact(json::Value{{"cmd", "set_data_dir"}, {"args", {{"path", data.string()}}}}), 0ms);
    EXPECT_EQ(cli.value("app_info")["dataDir"], fs::canonical(data).string());
    env::set("KELSA_OCR_DATA_DIR", data.string());
    Cli on_new({"--app-dir", (root / "app3").string(), "--resource-dir", res.string()});
    env::remove("KELSA_OCR_DATA_DIR");
    on_new.close_input();
    EXPECT_EQ(on_new.wait_exit(), 101);
    Cli on_old({"--app-dir", (root / "old").string(), "--resource-dir", res.string()});
    EXPECT_EQ(on_old.value("app_info")["dataDir"], (root / "old").string());
  }
  fs::remove_all(root);
}

TEST(Cli, ABookOfAThousandDensePagesSurvivesARestart) {
  fs::path root = make_temp_dir("kelsa-cli");
  fs::path res = fake_engine_folder(root);
  write_file(root / "book.pdf", R"({"pages":1000,"dense":30})");
  std::string id;
  {
    Cli cli({"--app-dir", (root / "app").string(), "--resource-dir", res.string()});
    id = cli.value("submit_job", {{"args", {{"path", (root / "book.pdf").string()}, {"mode", "books"}}}})["id"];
    // Killed in the middle of the book, or just after it: what was written survives.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          return cli.value("get_job", {{"id", id}})["donePages"] > 200;
        },
        120s));
    cli.kill();
  }
  Cli cli({"--app-dir", (root / "app").string(), "--resource-dir", res.string()});
  json::Value job;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        job = cli.value("get_job", {{"id", id}});
        return job["state"] == "done";
      },
      120s));
  EXPECT_EQ(job["donePages"], 1000);
  EXPECT_EQ(job["pages"].size(), 1000u);
  EXPECT_EQ(job["pages"][999]["lines"].size(), 30u);
  EXPECT_EQ(cli.errors().find("跳过损坏的任务记录"), std::string::npos);
  EXPECT_GT(fs::file_size(root / "app" / "jobs" / id / "job.json"), 20u * 1024 * 1024);
  cli.close_input();
  EXPECT_EQ(cli.wait_exit(), 0);
  // Read again at the next start, whole.
  Cli again({"--app-dir", (root / "app").string(), "--resource-dir", res.string()});
  EXPECT_EQ(again.value("get_job", {{"id", id}})["donePages"], 1000);
  fs::remove_all(root);
}

// ---- The real engine ----------------------------------------------------------

fs::path real_engine() { return testing_support::checkout_dir() / "engine"; }

bool has_tibetan(const std::string& s) {
  // U+0F00..U+0FFF is E0 BC 80 .. E0 BF BF in UTF-8.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    if (a == 0xE0 && b >= 0xBC && b <= 0xBF) return true;
  }
  return false;
}

int run_python(const std::string& code) {
  std::string cmd = "/usr/bin/python3 -c '" + code + "' >&2";
  return std::system(cmd.c_str());
}

TEST(CliWithRealEngine, RecognisesAGeneratedTibetanPdfAndCancelsALongJob) {
  if (!fs::exists(real_engine() / "worker.py") || !fs::exists(real_engine() / "tests" / "make_fixtures.py")) {
    GTEST_SKIP() << "the engine worker is not in this checkout";
  }
  fs::path root = make_temp_dir("kelsa-e2e");
  fs::path fixtures = root / "fixtures";
  std::string gen = "/usr/bin/python3 " + (real_engine() / "tests" / "make_fixtures.py").string() + " --out " +
                    fixtures.string() + " --pecha-pages 1 >/dev/null";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  fs::path pdf = fixtures / "book.pdf";
  ASSERT_TRUE(fs::exists(pdf));
  // A long document: the two pages eight times over.
  fs::path long_pdf = root / "long.pdf";
  ASSERT_EQ(run_python("import fitz\nsrc = fitz.open(\"" + pdf.string() +
                       "\")\nout = fitz.open()\n"
                       "for _ in range(8): out.insert_pdf(src)\nout.save(\"" +
                       long_pdf.string() + "\")"),
            0);

  Cli cli({"--app-dir", (root / "app").string()});
  auto summary = cli.value("submit_job", {{"args", {{"path", pdf.string()}, {"mode", "books"}}}});
  std::string id = summary["id"];
  EXPECT_EQ(summary["totalPages"], 2);
  EXPECT_EQ(summary["kind"], "pdf");
  json::Value job;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        job = cli.value("get_job", {{"id", id}});
        return job["state"] != "queued" && job["state"] != "running";
      },
      600s));
  ASSERT_EQ(job["state"], "done") << json::compact(job).substr(0, 2000);
  EXPECT_EQ(job["donePages"], 2);
  EXPECT_TRUE(job["error"].is_null());
  for (const auto& page : job["pages"]) {
    EXPECT_EQ(page["state"], "done");
    EXPECT_TRUE(has_tibetan(page["text"])) << page["text"];
    ASSERT_TRUE(page["lines"].is_array());
    ASSERT_FALSE(page["lines"].empty());
    EXPECT_TRUE(page["lines"][0].contains("bbox")) << json::compact(page["lines"][0]);
  }
  std::string image = cli.value("page_image", {{"id", id}, {"index", 1}});
  EXPECT_EQ(image.rfind("data:image/jpeg;base64,/9j/", 0), 0u) << image.substr(0, 40);

  // A damaged PDF and a file that is no image at all end as failed jobs with
  // the engine's message; nothing else is touched.
  fs::path damaged = root / "damaged.pdf";
  write_file(damaged, "%PDF-1.4\nthis is not a pdf body\n%%EOF\n");
  write_file(root / "notes.txt", "not a page");
  struct Bad {
    fs::path path;
    std::string error;
  } bad_files[] = {{damaged, "无法打开 PDF："}, {root / "notes.txt", "不支持的文件格式："}};
  for (const auto& [bad, error] : bad_files) {
    auto s = cli.value("submit_job", {{"args", {{"path", bad.string()}}}});
    std::string bad_id = s["id"];
    EXPECT_EQ(s["totalPages"], 1);
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          job = cli.value("get_job", {{"id", bad_id}});
          return job["state"] == "failed";
        },
        120s))
        << json::compact(job);
    EXPECT_EQ(job["error"].get<std::string>().rfind(error, 0), 0u) << job["error"];
    // A file with no page that can be read promises none.
    EXPECT_EQ(job["totalPages"], 0) << json::compact(job);
    EXPECT_TRUE(job["pages"].empty()) << json::compact(job);
  }
  EXPECT_EQ(cli.value("get_job", {{"id", id}})["state"], "done");

  // Cancelling a long job during a page: it stops, the page in progress stays as it was.
  auto long_job = cli.value("submit_job", {{"args", {{"path", long_pdf.string()}, {"mode", "books"}}}});
  std::string long_id = long_job["id"];
  EXPECT_EQ(long_job["totalPages"], 16);
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        job = cli.value("get_job", {{"id", long_id}});
        return job["state"] == "running" && job["donePages"].get<int>() >= 1;
      },
      600s));
  auto cancelled = cli.value("cancel_job", {{"id", long_id}});
  EXPECT_EQ(cancelled["state"], "cancelled");
  // The runner has let the job go once it says so.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return cli.errors().find(fmt::format("任务已取消 id={}", long_id)) != std::string::npos; }, 120s))
      << cli.errors();
  job = cli.value("get_job", {{"id", long_id}});
  EXPECT_EQ(job["state"], "cancelled");
  int done = job["donePages"];
  EXPECT_LT(done, 16);
  const auto& in_progress = job["pages"][done];
  EXPECT_EQ(in_progress["state"], "queued") << json::compact(in_progress).substr(0, 500);
  EXPECT_TRUE(in_progress["error"].is_null());
  EXPECT_EQ(in_progress["text"], "");
  // Nothing more is done for it: the runner, one job at a time, has finished
  // a job submitted after it.
  std::string after = cli.value("submit_job", {{"args", {{"path", (root / "notes.txt").string()}}}})["id"];
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        return cli.value("get_job", {{"id", after}})["state"] == "failed";
      },
      120s));
  EXPECT_EQ(cli.value("get_job", {{"id", long_id}})["donePages"], done);
  cli.close_input();
  EXPECT_EQ(cli.wait_exit(), 0);
  fs::remove_all(root);
}

}  // namespace
