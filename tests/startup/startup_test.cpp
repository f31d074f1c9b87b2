// The set-up hook, headless: the order of its steps as its log shows them,
// the process environment it prepares, its fatal errors, and the port rule.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "store/account.hpp"
#include "store/books/books.hpp"
#include "store/data_lock.hpp"
#include "base/program_folder.hpp"
#include "base/env.hpp"
#include "store/jobs/jobs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/runner.hpp"
#include "support/counting_host.hpp"
#include "support/runner_support.hpp"
#include "support/scoped_env.hpp"
#include "store/settings.hpp"
#include "engine/sidecar.hpp"
#include "startup/startup.hpp"
#include "support/fake_worker.hpp"
#include "support/threads.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::write_file;

std::string after_stamp(const std::string& line) { return line.substr(line.find(' ') + 1); }

TEST(Startup, BuildsEveryServiceInOrderAndStartsTheRunner) {
  fs::path root = make_temp_dir("kelsa-startup");
  fs::path app = root / "app" / "nested";
  testing_support::install_fake_worker("scripted_worker.py", root / "res" / "engine");
  fs::create_directories(root / "res" / "models");
  write_file(app / "settings.json", R"({"locale": "bo", "engine": "local"})");
  env::remove("KELSA_OCR_ENGINE");
  env::set("KELSA_OCR_MODELS", "  " + (root / "res" / "models").string() + "  ");
  // A job queued before the start is claimed by the runner thread at once.
  auto seed = jobs::JobStore::open_for_owner(app / "jobs", "local");
  jobs::JobRecord queued;
  queued.id = "job_" + text::uuid_v4_hex();
  queued.owner = "local";
  queued.name = "seed.pdf";
  queued.created_at = queued.updated_at = jobs::now_iso();
  queued.total_pages = 1;
  queued.pages.emplace_back().index = 1;
  write_file(seed->job_dir(queued.id) / "original", R"({"pages":1})");
  seed->create(queued);
  seed.reset();

  logging::Capture log;
  startup::HeadlessHost host(root / "app" / "nested", root / "res");
  auto outcome = startup::setup(host, startup::app_dir(host));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  auto state = *outcome;

  EXPECT_EQ(state->app_dir, app);
  EXPECT_EQ(state->data_dir, app);
  EXPECT_EQ(state->engine_dir, root / "res" / "engine");
  EXPECT_EQ(state->jobs->root(), app / "jobs");
  EXPECT_EQ(state->runner->owner(), "local");
  EXPECT_EQ(state->sidecar->python(), "/usr/bin/python3");
  EXPECT_EQ(state->books->root(), app / "books");
  EXPECT_EQ(env::get("KELSA_OCR_ENGINE"), "local");
  EXPECT_EQ(env::get("KELSA_OCR_MODELS"), (root / "res" / "models").string());

  std::vector<std::string> mine;
  for (const auto& l : log.lines()) {
    if (l.find(" kelsa_ocr_lib: ") != std::string::npos) mine.push_back(after_stamp(l));
  }
  EXPECT_EQ(mine, (std::vector<std::string>{
                      " INFO kelsa_ocr_lib: OCR 引擎目录 engine=" + (root / "res" / "engine").string(),
                      " INFO kelsa_ocr_lib: OCR 数据目录 data=" + app.string() + " active_fingerprint=None",
                      " INFO kelsa_ocr_lib: OCR Python python=/usr/bin/python3",
                      " INFO kelsa_ocr_lib: OCR 本地模型目录 models=" + (root / "res" / "models").string(),
                  }));
  EXPECT_TRUE(
      testing_support::eventually([&] { return state->jobs->get(queued.id, "local").state == jobs::JobState::Done; }));
  env::remove("KELSA_OCR_MODELS");
  env::remove("KELSA_OCR_ENGINE");
}

TEST(Startup, FatalErrorsAndTheFallbackFolder) {
  fs::path root = make_temp_dir("kelsa-startup");
  startup::HeadlessHost host(std::nullopt);
  EXPECT_EQ(startup::app_dir(host), fs::temp_directory_path() / "kelsa-ocr");

  startup::Options no_runner{.start_runner = false};
  write_file(root / "file", "x");
  auto blocked = startup::setup(host, root / "file" / "app", no_runner);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "无法创建应用数据目录：" + text::os_error(ENOTDIR));

  write_file(root / "app" / "jobs", "a file where the jobs folder belongs");
  auto no_store = startup::setup(host, root / "app", no_runner);
  ASSERT_FALSE(no_store.ok());
  EXPECT_EQ(no_store.error().message().rfind("无法打开任务仓库：存储错误：", 0), 0u) << no_store.error().message();

  fs::remove(root / "app" / "jobs");
  write_file(root / "app" / "books", "a file where the books folder belongs");
  auto no_books = startup::setup(host, root / "app", no_runner);
  ASSERT_FALSE(no_books.ok());
  EXPECT_EQ(no_books.error().message(), "无法打开书库：存储错误：" + text::os_error(ENOTDIR));
  fs::remove_all(root);
}

TEST(Startup, OneProgramAtATimeOnADataFolder) {
  fs::path root = make_temp_dir("kelsa-startup");
  startup::Options quiet{.start_runner = false, .start_http_api = false};
  startup::HeadlessHost host(std::nullopt);
  auto first = startup::setup(host, root / "app", quiet);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // A second program on the same folder, through another application folder too.
  for (const fs::path& app : {root / "app", root / "other-app"}) {
    if (app != root / "app") env::set("KELSA_OCR_DATA_DIR", (root / "app").string());
    auto second = startup::setup(host, app, quiet);
    ASSERT_FALSE(second.ok()) << app;
    EXPECT_EQ(second.error().message(), "数据目录正在被另一个 Kelsa OCR 使用：" + fs::canonical(root / "app").string());
  }
  env::remove("KELSA_OCR_DATA_DIR");
  // Once the first is gone the folder is free again.
  first.value().reset();
  auto again = startup::setup(host, root / "app", quiet);
  EXPECT_TRUE(again.ok());
  fs::remove_all(root);
}

// The lock file's name is no part of the lock: a program whose lock file
// was removed (or replaced) under it still holds its folder.
TEST(Startup, AFolderStaysHeldWhenItsLockFileIsRemovedOrReplaced) {
  fs::path root = make_temp_dir("kelsa-startup");
  startup::Options quiet{.start_runner = false, .start_http_api = false};
  startup::HeadlessHost host(std::nullopt);
  auto first = startup::setup(host, root / "app", quiet);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const fs::path lock_file = root / "app" / std::string(data_lock::kFileName);
  const std::string held = "数据目录正在被另一个 Kelsa OCR 使用：" + (root / "app").string();
  for (bool replaced : {false, true}) {
    fs::remove(lock_file);
    if (replaced) write_file(lock_file, "");
    auto second = startup::setup(host, root / "app", quiet);
    ASSERT_FALSE(second.ok()) << replaced;
    EXPECT_EQ(second.error().message(), held);
    const kelsa::Status free = data_lock::DataDirLock::check_free(root / "app");
    ASSERT_FALSE(free) << replaced;
    EXPECT_EQ(free.error().message(), held);
  }
  first.value().reset();
  EXPECT_TRUE(startup::setup(host, root / "app", quiet).ok());
  fs::remove_all(root);
}

// A saved folder the start cannot lock would end every start, Settings
// included: the start uses the default folder and the window says why.
TEST(Startup, ASavedFolderThatCannotBeLockedFallsBackToTheDefaultWithANotice) {
  fs::path root = make_temp_dir("kelsa-startup");
  fs::path held = root / "held", blocked = root / "blocked";
  fs::create_directories(held);
  fs::create_directories(blocked / ".kelsa-ocr.lock");  // a folder where the lock file goes
  auto other_program = data_lock::DataDirLock::acquire(held).value();
  // The lock's refusals are values the start branches on, each of its kind.
  const auto again = data_lock::DataDirLock::acquire(held);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), kelsa::ErrorKind::Refused);
  const kelsa::Status blocked_free = data_lock::DataDirLock::check_free(blocked);
  ASSERT_FALSE(blocked_free);
  EXPECT_EQ(blocked_free.error().kind(), kelsa::ErrorKind::Os);
  EXPECT_EQ(blocked_free.error().os_error(), EISDIR);
  struct Case {
    fs::path saved;
    std::string reason;
  } cases[] = {
      {held, "数据目录正在被另一个 Kelsa OCR 使用：" + held.string()},
      {blocked, "无法锁定数据目录：" + text::os_error(EISDIR)},
  };
  startup::HeadlessHost host(std::nullopt);
  for (const auto& c : cases) {
    fs::path app = root / ("app-" + c.saved.filename().string());
    settings::AppSettings saved;
    saved.data_dir = c.saved.string();
    ASSERT_TRUE(settings::save(app, saved));
    logging::Capture log;
    auto outcome = startup::setup(host, app, {.start_runner = false, .start_http_api = false});
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    auto state = *outcome;
    EXPECT_EQ(state->data_dir, app);
    EXPECT_EQ(state->jobs->root(), app / "jobs");
    EXPECT_EQ(state->start_notices, (std::vector<std::string>{"未使用已保存的数据目录 " + c.saved.string() + "：" +
                                                              c.reason + "。本次使用数据目录 " + app.string()}));
    EXPECT_TRUE(log.contains("WARN kelsa_ocr_lib::settings: 已保存的数据目录无法锁定，改用默认目录 error=" + c.reason));
    // The choice stays saved: it is the user's to undo in Settings.
    EXPECT_EQ(settings::load(app).data_dir, c.saved.string());
  }
  fs::remove_all(root);
}

TEST(Startup, ADamagedSettingsFileIsKeptAsideAndTold) {
  fs::path root = make_temp_dir("kelsa-startup");
  fs::path app = root / "app";
  fs::create_directories(root / "saved");
  const std::string damaged = "{\n  \"dataDir\": \"" + (root / "saved").string() + "\",\n}";
  write_file(app / "settings.json", damaged);
  startup::HeadlessHost host(std::nullopt);
  auto outcome = startup::setup(host, app, {.start_runner = false, .start_http_api = false});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  auto state = *outcome;
  EXPECT_EQ(state->data_dir, app);
  ASSERT_EQ(state->start_notices.size(), 1u);
  EXPECT_EQ(
      state->start_notices[0].rfind("设置文件 " + (app / "settings.json").string() + " 已损坏（trailing comma", 0), 0u)
      << state->start_notices[0];
  EXPECT_NE(state->start_notices[0].find("原文件已另存为 " + (app / "settings.corrupt").string()), std::string::npos);
  // The next change of a setting saves a new file; the old one stays kept.
  ASSERT_TRUE(settings::update(app, [](settings::AppSettings& s) { s.locale = settings::AppLocale::Bo; }));
  EXPECT_EQ(testing_support::read_file(app / "settings.corrupt"), damaged);
  EXPECT_EQ(settings::load(app).locale, settings::AppLocale::Bo);
  fs::remove_all(root);
}

// A folder named settings.json, with a desktop key whose fingerprint the
// start would write there: the start goes on with the defaults and says
// that nothing can be saved, and a change of a setting fails saying why.
TEST(Startup, AFolderWhereTheSettingsFileBelongsIsToldAndEverySaveFails) {
  fs::path root = make_temp_dir("kelsa-startup");
  fs::path app = root / "app";
  write_file(app / "settings.json" / "kept.txt", "the user's");
  ASSERT_TRUE(account::AccountStore(app / account::kKeyFileName)
                  .save(std::string(account::kKeyPrefix) + std::string(40, 'k'), std::nullopt));
  logging::Capture log;
  startup::HeadlessHost host(std::nullopt);
  auto outcome = startup::setup(host, app, {.start_runner = false, .start_http_api = false});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  const std::string file = (app / "settings.json").string();
  const std::string cannot_save = "无法保存设置：" + text::os_error(EISDIR);
  EXPECT_EQ((*outcome)->start_notices,
            (std::vector<std::string>{
                "设置文件 " + file +
                    " 是一个文件夹：其中没有可用的设置，现用默认设置；移走这个文件夹之前，任何设置都无法保存",
                "无法记下桌面密钥的账户：" + cannot_save}));
  EXPECT_TRUE(log.contains("WARN kelsa_ocr_lib::settings: 设置文件是一个文件夹，设置无法保存 file=" + file));
  auto changed = settings::update(app, [](settings::AppSettings& s) { s.locale = settings::AppLocale::Bo; });
  ASSERT_FALSE(changed) << "saved";
  EXPECT_EQ(changed.error().message(), cannot_save);
  EXPECT_EQ(testing_support::read_file(app / "settings.json" / "kept.txt"), "the user's");
  fs::remove_all(root);
}

// A job or book record that cannot be read is set aside, and the window
// says so, with where the damaged file now is: the job or book is missing
// from its list, and the user must be able to tell why and find it.
TEST(Startup, DamagedRecordsAreSetAsideAndTold) {
  fs::path root = make_temp_dir("kelsa-startup");
  fs::path app = root / "app";
  jobs::JobRecord record;
  record.id = "job_comma";
  record.owner = "local";
  record.created_at = record.updated_at = "2024-01-01T00:00:00Z";
  std::string comma = jobs::to_document(record);
  comma.insert(comma.rfind('}'), ",");
  write_file(app / "jobs" / "job_comma" / "job.json", comma);
  record.id = "job_large";
  std::string large = jobs::to_document(record);
  large.append(jobs::kMaxRecordBytes + 1 - large.size(), '\n');
  write_file(app / "jobs" / "job_large" / "job.json", large);
  write_file(app / "books" / "book_bad" / "book.json",
             R"({"id":"book_bad","title":"T","mode":"tibetan","createdAt":"2024-01-01T00:00:00Z",)"
             R"("updatedAt":"2024-01-01T00:00:00Z","jobIds":["job_comma"],})");
  large.clear();
  large.shrink_to_fit();

  startup::HeadlessHost host(std::nullopt);
  auto outcome = startup::setup(host, app, {.start_runner = false, .start_http_api = false});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  auto state = *outcome;
  const fs::path moved[] = {app / "jobs" / "job_comma.corrupt" / "job.json",
                            app / "jobs" / "job_large.corrupt" / "job.json",
                            app / "books" / "book_bad.corrupt" / "book.json"};
  ASSERT_EQ(state->start_notices.size(), std::size(moved)) << fmt::format("{}", fmt::join(state->start_notices, "\n"));
  for (const fs::path& file : moved) {
    EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(std::count_if(state->start_notices.begin(), state->start_notices.end(),
                            [&](const std::string& n) { return n.find(file.string()) != std::string::npos; }),
              1)
        << file;
  }
  fs::remove_all(root);
}

TEST(Startup, AHandedOverLockIsCloseOnExecFromTheProgramsStart) {
  // The window starts its web view's helpers before its set-up takes the
  // lock over: the lock must already be close-on-exec then.
  fs::path root = make_temp_dir("kelsa-startup");
  fs::create_directories(root / "data");
  int fd = ::open((root / "data" / std::string(data_lock::kFileName)).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 3);
  ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // as a restart hands it over
  env::set(data_lock::kHandOverVariable, std::to_string(fd));
  data_lock::claim_handed_over();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(env::get(data_lock::kHandOverVariable));
  // The set-up takes the very descriptor over later.
  EXPECT_EQ(data_lock::take_handed_over(), fd);
  EXPECT_EQ(data_lock::take_handed_over(), -1);
  ::close(fd);
  fs::remove_all(root);
}

namespace {

// The program folder as an installed program has it (a test program runs
// from its build folder, which is none), for the life of a test.
struct ProgramFolderForTest {
  fs::path root = make_temp_dir("kelsa-program");
  fs::path folder = root / "kelsa-ocr";
  ProgramFolderForTest() {
    fs::create_directories(folder);
    program_folder::set_for_tests(folder);
  }
  ~ProgramFolderForTest() {
    program_folder::set_for_tests(std::nullopt);
    fs::remove_all(root);
  }
};

}  // namespace

TEST(Startup, ADataFolderInsideTheProgramFolderIsRefused) {
  ProgramFolderForTest program;
  const fs::path app_folder = program.folder;
  startup::HeadlessHost host(std::nullopt);
  auto refused = startup::setup(host, app_folder / "data", startup::Options{.start_runner = false});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            std::string(startup::kDataInProgramFolder) + "：" + (app_folder / "data").string());
  EXPECT_FALSE(fs::exists(app_folder / "data"));
}

// A chosen data folder in the program folder is refused as an invalid one
// is, before it is made: the start goes on with the default folder and the
// window says why, so that Settings, where the choice is undone, is reached.
TEST(Startup, AChosenDataFolderInsideTheProgramFolderFallsBackToTheDefaultWithANotice) {
  ProgramFolderForTest program;
  const fs::path app_folder = program.folder;
  const fs::path inside = app_folder / "data";
  fs::path root = make_temp_dir("kelsa-startup");
  struct Case {
    const char* name;
    bool by_environment;
    std::string source;
  } cases[] = {
      {"saved", false, "已保存"},
      {"override", true, "环境变量 KELSA_OCR_DATA_DIR 指定"},
  };
  startup::HeadlessHost host(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path app = root / c.name;
    std::optional<testing_support::ScopedEnv> override_dir;
    if (c.by_environment) {
      override_dir.emplace("KELSA_OCR_DATA_DIR", inside.string());
    } else {
      settings::AppSettings saved;
      saved.data_dir = inside.string();
      ASSERT_TRUE(settings::save(app, saved));
    }
    auto outcome = startup::setup(host, app, {.start_runner = false, .start_http_api = false});
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    auto state = *outcome;
    EXPECT_EQ(state->data_dir, app);
    EXPECT_EQ(state->start_notices, (std::vector<std::string>{"未使用" + c.source + "的数据目录 " + inside.string() +
                                                              "：" + std::string(startup::kDataInProgramFolder) +
                                                              "。本次使用数据目录 " + app.string()}));
    EXPECT_FALSE(fs::exists(inside));
  }
  fs::remove_all(root);
}

TEST(Startup, ARestartAskedTwiceStartsOneProgram) {
  // All live as long as the process: a restart replaces the program and never
  // returns, and the request that waits for it never returns either.
  auto* host = new testing_support::CountingHost(std::nullopt);
  auto* started = new std::atomic<int>(0);
  host->on_restart = [started] {
    ++*started;
    for (;;) ::pause();
  };
  auto* callers = new std::atomic<pid_t>[2] {};
  for (int i = 0; i < 2; ++i) {
    std::thread([host, caller = &callers[i]] {
      *caller = testing_support::this_thread_id();
      host->restart();
    }).detach();
  }
  // Both requests are counted, and then both threads wait: one in the
  // restart, the other for it. Whichever went on to a second restart would
  // have been counted in `started` before it waited.
  ASSERT_TRUE(testing_support::eventually([&] { return host->restarts() == 2; }));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(testing_support::wait_until_thread_waits(callers[i]));
  EXPECT_EQ(started->load(), 1);
}

// A restart awaited after an update belongs to the host: the end of the
// program calls it off, and it never comes.
TEST(Startup, ARestartAwaitedIsCalledOff) {
  testing_support::CountingHost host(std::nullopt);
  host.restart_after(std::chrono::hours(1));
  host.call_off_restart();
  EXPECT_EQ(host.restarts(), 0);
  host.restart_after(std::chrono::milliseconds(0));
  EXPECT_TRUE(testing_support::eventually([&] { return host.restarts() == 1; }));
}

TEST(Startup, ARestartCutsTheEngineCallInProgressShort) {
  fs::path root = make_temp_dir("kelsa-startup");
  testing_support::install_fake_worker("scripted_worker.py", root / "res" / "engine");
  startup::HeadlessHost host(root / "app", root / "res");
  auto outcome = startup::setup(host, root / "app", {.start_runner = false, .start_http_api = false});
  ASSERT_TRUE(outcome.ok());
  auto state = *outcome;
  // A call that would wait for as long as the engine lets it (up to ten minutes).
  std::thread call([&] {
    auto r = state->sidecar->call("test.wait", {{"gate", (root / "never").string()}});
    EXPECT_FALSE(r.ok());
  });
  // The call holds the bridge once its worker runs.
  ASSERT_TRUE(testing_support::eventually([&] { return state->sidecar->pid() != 0; }));
  auto started = std::chrono::steady_clock::now();
  int lock_fd = startup::prepare_restart(*state);
  call.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(lock_fd, state->data_lock->fd());
  fs::remove_all(root);
}

TEST(Startup, ApiPortRule) {
  struct Case {
    const char* value;  // nullptr: unset
    uint16_t port;
  } cases[] = {{nullptr, 1224}, {"65535", 65535}, {"65536", 1224}, {"+8080", 8080}, {"-1", 1224},
               {" 80", 1224},   {"80 ", 1224},    {"", 1224},      {"+", 1224},     {"0", 0}};
  for (const auto& c : cases) {
    if (c.value) {
      env::set("KELSA_OCR_API_PORT", c.value);
    } else {
      env::remove("KELSA_OCR_API_PORT");
    }
    EXPECT_EQ(startup::api_port(), c.port) << (c.value ? c.value : "(unset)");
  }
  env::remove("KELSA_OCR_API_PORT");
}

// The command-line harness keeps standard output for replies: its logger
// writes to standard error instead.
TEST(Logger, CanWriteToStandardError) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    env::set("NO_COLOR", "1");  // compare plain lines whatever the caller's environment
    logging::install(logging::Output::Stderr);
    logging::info("kelsa_ocr_lib", "到标准错误", {{"n", 1}});
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  auto drain = [](int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  };
  std::string o = drain(out[0]), e = drain(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(o, "");
  EXPECT_NE(e.find("INFO kelsa_ocr_lib: 到标准错误 n=1"), std::string::npos) << e;
}

}  // namespace
