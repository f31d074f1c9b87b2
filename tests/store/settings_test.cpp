// The settings file and the choice and validation of the data directory.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/log.hpp"
#include "store/settings.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "support/sanitizer.hpp"

namespace fs = std::filesystem;
using settings::AppLocale;
using settings::AppSettings;
using settings::EngineMode;

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string validation_error(std::string_view candidate) {
  kelsa::Result<fs::path> valid = settings::validate_data_dir(candidate);
  return valid ? "" : valid.error().message();
}

TEST(SettingsFile, UnusableFilesGiveTheDefaultsAsAWhole) {
  TempDir tmp;
  EXPECT_EQ(settings::load(tmp.path), AppSettings{});
  EXPECT_EQ(settings::load(tmp.path / "missing"), AppSettings{});
  const char* unusable[] = {
      R"({"dataDir":"/data/ocr","locale":null})",
      R"({"dataDir":"/data/ocr","locale":"en"})",
      R"({"dataDir":"/data/ocr","engine":"Local"})",
      R"({"dataDir":"/data/ocr","maxPages":5,"maxPages":6})",
      R"({"dataDir":"/data/ocr","maxPages":-1})",
      R"({"dataDir":"/data/ocr","maxPages":1.5})",
      R"({"dataDir":"/data/ocr","maxPages":"5"})",
      R"({"dataDir":"/data/ocr"} x)",
      R"({"dataDir":"/data/ocr")",
      R"(["/data/ocr"])",
      "",
      "{\"dataDir\":\"/data/\xff\"}",
  };
  for (const char* text : unusable) {
    write_file(tmp.path / "settings.json", text);
    EXPECT_EQ(settings::load(tmp.path), AppSettings{}) << text;
  }
  // A folder where the file should be.
  fs::remove(tmp.path / "settings.json");
  fs::create_directories(tmp.path / "settings.json");
  EXPECT_EQ(settings::load(tmp.path), AppSettings{});
}

TEST(SettingsFile, ReadsMembersSkipsUnknownOnesAndWritesTheExactForm) {
  TempDir tmp;
  write_file(
      tmp.path / "settings.json",
      " \n{\"theme\":{\"a\":[1]},\"maxPages\":0,\"locale\":\"bo\",\"accountFingerprint\":null,\"engine\":\"local\","
      "\"dataDir\":\"/data/藏文\"}\r\n");
  AppSettings s = settings::load(tmp.path);
  EXPECT_EQ(s.data_dir, "/data/藏文");
  EXPECT_FALSE(s.max_pages);  // 0 means no limit
  EXPECT_EQ(s.locale, AppLocale::Bo);
  EXPECT_FALSE(s.account_fingerprint);
  EXPECT_EQ(s.engine, EngineMode::Local);

  s.max_pages = 120;
  s.account_fingerprint = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(settings::save(tmp.path, s));
  EXPECT_EQ(read_file(tmp.path / "settings.json"),
            "{\n  \"dataDir\": \"/data/藏文\",\n  \"maxPages\": 120,\n  \"locale\": \"bo\",\n"
            "  \"accountFingerprint\": \"0123456789abcdef0123456789abcdef\",\n  \"engine\": \"local\"\n}");
  EXPECT_EQ(settings::load(tmp.path), s);

  ASSERT_TRUE(settings::save(tmp.path / "new" / "folder", AppSettings{}));
  EXPECT_EQ(read_file(tmp.path / "new" / "folder" / "settings.json"),
            "{\n  \"locale\": \"zh\",\n  \"engine\": \"auto\"\n}");
  // Written through a temporary file that does not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path / "new" / "folder"), fs::directory_iterator()), 1);
}

TEST(SettingsFile, SaveRefusesZeroPagesAndReportsFolderFailures) {
  TempDir tmp;
  ASSERT_TRUE(settings::save(tmp.path, AppSettings{}));
  std::string before = read_file(tmp.path / "settings.json");
  AppSettings zero;
  zero.max_pages = 0;
  kelsa::Status refused = settings::save(tmp.path, zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "页数上限必须大于 0，留空表示不限页数");
  EXPECT_EQ(read_file(tmp.path / "settings.json"), before);

  write_file(tmp.path / "file", "x");
  kelsa::Status failed = settings::save(tmp.path / "file" / "app", AppSettings{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "无法保存设置：" + text::os_error(ENOTDIR));
}

// Two load-modify-save sequences must not lose each other's change, and a
// load during a save must never see a short file (and fall back to defaults).
TEST(SettingsFile, ConcurrentUpdatesAndLoadsLoseNothing) {
  TempDir tmp;
  AppSettings initial;
  initial.data_dir = "/data/ocr";
  initial.max_pages = 1;
  ASSERT_TRUE(settings::save(tmp.path, initial));

  std::atomic<bool> stop{false};
  std::atomic<int> defaults_seen{0};
  std::thread reader([&] {
    while (!stop) {
      if (!settings::load(tmp.path).data_dir) ++defaults_seen;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(settings::update(tmp.path, [](AppSettings& s) { s.max_pages = *s.max_pages + 1; }));
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(settings::load(tmp.path).max_pages, 101u);
  EXPECT_EQ(defaults_seen, 0);

  // A change that throws saves nothing.
  EXPECT_THROW(static_cast<void>(settings::update(tmp.path,
                                                  [](AppSettings& s) {
                                                    s.locale = AppLocale::Bo;
                                                    throw std::runtime_error("refused");
                                                  })),
               std::runtime_error);
  EXPECT_EQ(settings::load(tmp.path).locale, AppLocale::Zh);
}

TEST(DataDir, RefusalsInOrder) {
  TempDir tmp;
  write_file(tmp.path / "plain-file", "x");
  struct Case {
    std::string candidate;
    std::string error;
  } cases[] = {
      {"", "请选择一个文件夹"},
      {" \t\u3000 ", "请选择一个文件夹"},
      {"OCR", "数据目录必须是绝对路径"},
      {"relative/dir", "数据目录必须是绝对路径"},
      {"/", "不能使用系统根目录作为数据目录"},
      {"//", "不能使用系统根目录作为数据目录"},
      {"/.", "不能使用系统根目录作为数据目录"},
      {"/usr", "不能把系统目录当作数据目录"},
      {"/usr/", "不能把系统目录当作数据目录"},
      {"/usr/local/ocr", "不能把系统目录当作数据目录"},
      {"/Library", "不能把系统目录当作数据目录"},
      {"/Library/OCR", "不能把系统目录当作数据目录"},
      {"/private/tmp/ocr", "不能把系统目录当作数据目录"},
      {"/./etc/x", "不能把系统目录当作数据目录"},
      {"/proc/self", "不能把系统目录当作数据目录"},
      {"/sys/x", "不能把系统目录当作数据目录"},
      {"/boot", "不能把系统目录当作数据目录"},
      {"/lib64/x", "不能把系统目录当作数据目录"},
      {"/run/user", "不能把系统目录当作数据目录"},
      {(tmp.path / "plain-file").string(), "所选路径是文件，请选择文件夹"},
      {(tmp.path / "plain-file" / "sub").string(), "无法创建数据目录：" + text::os_error(ENOTDIR)},
      {(tmp.path / "ok").string() + std::string("\0/usr", 5),
       "无法创建数据目录：file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.candidate), c.error) << c.candidate;
}

TEST(DataDir, SystemFoldersAreRecognisedAfterDotDotAndLinks) {
  TempDir tmp;
  // As root the program could create these; each is removed again should it appear.
  const std::string name = "kelsa-ocr-probe-" + text::uuid_v4_hex().substr(0, 8);
  fs::create_directory_symlink("/usr", tmp.path / "sys");
  const std::string cases[] = {
      "/home/../usr/" + name,
      "/tmp/../../etc/" + name,
      "/home/./../usr/share/" + name,
      (tmp.path / "sys" / name).string(),
      (tmp.path / "sys" / ".." / "sys" / "share" / name).string(),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_error(c), "不能把系统目录当作数据目录") << c;
  }
  for (const char* parent : {"/usr", "/etc", "/usr/share"}) {
    bool created = fs::exists(fs::path(parent) / name);
    std::error_code ec;
    fs::remove_all(fs::path(parent) / name, ec);
    EXPECT_FALSE(created) << parent;
  }
  // Dot-dot that stays outside the system folders is fine.
  EXPECT_EQ(settings::validate_data_dir((tmp.path / "a" / ".." / "b").string()).value_or(fs::path()), tmp.path / "b");
}

TEST(DataDir, ALinkToTheRootIsTheRoot) {
  TempDir tmp;
  fs::create_directory_symlink("/", tmp.path / "L");
  // As root the program could create these; they count only when this test made them.
  bool had_jobs = fs::exists("/jobs"), had_books = fs::exists("/books");
  for (const fs::path& candidate : {tmp.path / "L", tmp.path / "L" / ".", tmp.path / "L" / "tmp" / ".."}) {
    EXPECT_EQ(validation_error(candidate.string()), "不能使用系统根目录作为数据目录") << candidate;
  }
  EXPECT_EQ(fs::exists("/jobs"), had_jobs);
  EXPECT_EQ(fs::exists("/books"), had_books);
  std::error_code ec;
  if (!had_jobs) fs::remove_all("/jobs", ec);
  if (!had_books) fs::remove_all("/books", ec);
}

TEST(DataDir, AcceptedFoldersComeBackCanonical) {
  TempDir tmp;
  fs::path wanted = tmp.path / "Users" / "me" / "Library" / "OCR";
  EXPECT_EQ(settings::validate_data_dir("  " + wanted.string() + "  ").value_or(fs::path()), wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_FALSE(fs::exists(wanted / ".kelsa-ocr-write-test"));

  // A leftover probe is overwritten and removed.
  write_file(wanted / ".kelsa-ocr-write-test", "leftover");
  EXPECT_EQ(settings::validate_data_dir(wanted.string() + "/./").value_or(fs::path()), wanted);
  EXPECT_FALSE(fs::exists(wanted / ".kelsa-ocr-write-test"));

  // Reached through a link: accepted and returned resolved.
  fs::create_directory_symlink(wanted, tmp.path / "link");
  EXPECT_EQ(settings::validate_data_dir((tmp.path / "link").string()).value_or(fs::path()), wanted);
  EXPECT_EQ(settings::validate_data_dir((tmp.path / "Users" / ".." / "Users" / "me").string()).value_or(fs::path()),
            tmp.path / "Users" / "me");
}

TEST(DataDir, AProbeThatIsALinkIsNotFollowed) {
  TempDir tmp;
  fs::path victim = tmp.path / "victim.txt";
  write_file(victim, "precious");
  fs::create_directories(tmp.path / "data");
  fs::create_symlink(victim, tmp.path / "data" / ".kelsa-ocr-write-test");
  EXPECT_EQ(validation_error((tmp.path / "data").string()), "数据目录不可写：" + text::os_error(ELOOP));
  EXPECT_EQ(read_file(victim), "precious");
}

// A data folder as a program leaves it, whether or not one runs on it now:
// its lock file, and a record in each store.
void make_data_folder(const fs::path& dir) {
  write_file(dir / ".kelsa-ocr.lock", "");
  write_file(dir / "jobs" / "job_1" / "job.json", "{}");
  write_file(dir / "books" / "book_1" / "book.json", "{}");
}

std::string inside_stores(const fs::path& store) {
  return "数据目录不能放在数据目录的任务仓库或书库里（删除任务或书时会被一并删除）：" + store.string();
}

std::string holds_data_folder(const fs::path& nested) {
  return "所选文件夹的任务仓库或书库里有数据目录（删除任务或书时会被一并删除）：" + nested.string();
}

// A job or book folder is removed whole when its job or book is deleted or
// expires: a data folder in there went with it.
TEST(DataDir, AFolderInsideADataFoldersStoresIsRefused) {
  TempDir tmp;
  const fs::path a = tmp.path / "A";
  make_data_folder(a);
  // Known by its files alone: an older folder without a lock file, and the
  // application folder with its settings.
  write_file(tmp.path / "old" / "jobs" / "job_2" / "job.json", "{}");
  write_file(tmp.path / "app" / "settings.json", "{}");
  fs::create_directories(tmp.path / "app" / "books");
  fs::create_directory_symlink(a / "jobs", tmp.path / "to-jobs");
  struct Case {
    fs::path candidate;
    fs::path store;
  } refused[] = {
      {a / "jobs" / "job_1", a / "jobs"},
      {a / "jobs", a / "jobs"},
      {a.string() + "/jobs/", a / "jobs"},
      {a / "books", a / "books"},
      {a / "books" / "book_1" / "deeper" / "new", a / "books"},
      {a / "jobs" / "new", a / "jobs"},
      {a / "other" / ".." / "jobs" / "x", a / "jobs"},
      {tmp.path / "to-jobs" / "x", a / "jobs"},
      {tmp.path / "old" / "jobs" / "job_2", tmp.path / "old" / "jobs"},
      {tmp.path / "app" / "books" / "x", tmp.path / "app" / "books"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(validation_error(c.candidate.string()), inside_stores(c.store)) << c.candidate;
  }
  // Refused before anything was made there.
  EXPECT_FALSE(fs::exists(a / "jobs" / "job_1" / "jobs"));
  EXPECT_FALSE(fs::exists(a / "jobs" / "new"));
  EXPECT_FALSE(fs::exists(a / "jobs" / "jobs"));

  // Beside the stores, or in a folder named "jobs" of no data folder: accepted.
  write_file(tmp.path / "plain" / "notes.txt", "x");
  for (const fs::path& accepted :
       {a, a / "other", a / "jobs-old", tmp.path / "plain" / "jobs" / "x", tmp.path / "old" / "books-2"}) {
    EXPECT_EQ(validation_error(accepted.string()), "") << accepted;
  }
}

TEST(DataDir, AFolderWhoseStoresHoldADataFolderIsRefused) {
  TempDir tmp;
  const fs::path c = tmp.path / "C";
  make_data_folder(c);
  struct Case {
    std::string name;
    fs::path nested;
  } cases[] = {
      {"a job folder", c / "jobs" / "job_1"},
      {"the job store itself", c / "jobs"},
      {"below a book", c / "books" / "book_1" / "x" / "y"},
      {"a folder beside the jobs", c / "jobs" / "mine"},
  };
  for (const auto& k : cases) {
    fs::path marker = k.nested / ".kelsa-ocr.lock";
    write_file(marker, "");
    EXPECT_EQ(validation_error(c.string()), holds_data_folder(k.nested)) << k.name;
    fs::remove(marker);
  }
  // One known by its records alone.
  write_file(c / "books" / "book_1" / "old" / "jobs" / "job_9" / "job.json", "{}");
  EXPECT_EQ(validation_error(c.string()), holds_data_folder(c / "books" / "book_1" / "old"));
  fs::remove_all(c / "books" / "book_1" / "old");

  // The search goes four levels below a store and no further, so that a
  // large folder chosen whole is not walked to its end.
  const fs::path deep = c / "jobs" / "a" / "b" / "c" / "d" / "e";
  write_file(deep / ".kelsa-ocr.lock", "");
  EXPECT_EQ(validation_error(c.string()), "");
  fs::rename(deep, c / "jobs" / "a" / "b" / "c" / "e");
  EXPECT_EQ(validation_error(c.string()), holds_data_folder(c / "jobs" / "a" / "b" / "c" / "e"));
}

class ResolveDataDir : public ::testing::Test {
 protected:
  void SetUp() override { env::remove("KELSA_OCR_DATA_DIR"); }
  void TearDown() override { env::remove("KELSA_OCR_DATA_DIR"); }
  TempDir tmp;
  fs::path app() const { return tmp.path / "app"; }
};

TEST_F(ResolveDataDir, OverrideThenSavedThenApplicationDirectory) {
  logging::Capture log;
  EXPECT_EQ(settings::choose_data_dir(app()).dir, app());
  EXPECT_FALSE(fs::exists(app()));  // returned as is, not created

  env::set("KELSA_OCR_DATA_DIR", "  \n ");
  EXPECT_EQ(settings::choose_data_dir(app()).dir, app());
  EXPECT_TRUE(log.lines().empty());

  AppSettings saved;
  saved.data_dir = (tmp.path / "saved").string();
  ASSERT_TRUE(settings::save(app(), saved));
  EXPECT_EQ(settings::choose_data_dir(app()).dir, tmp.path / "saved");

  env::set("KELSA_OCR_DATA_DIR", " " + (tmp.path / "override").string() + " ");
  EXPECT_EQ(settings::choose_data_dir(app()).dir, tmp.path / "override");
  EXPECT_TRUE(log.lines().empty());

  env::set("KELSA_OCR_DATA_DIR", "relative/dir");
  EXPECT_EQ(settings::choose_data_dir(app()).dir, tmp.path / "saved");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(
      log.contains("WARN kelsa_ocr_lib::settings: KELSA_OCR_DATA_DIR 无效，改用设置或默认目录 dir=relative/dir"));
}

TEST(DataDir, AFolderWhoseStoresCannotOpenIsRefused) {
  TempDir tmp;
  write_file(tmp.path / "jobs-file" / "jobs", "x");
  write_file(tmp.path / "books-file" / "books", "x");
  EXPECT_EQ(validation_error((tmp.path / "jobs-file").string()),
            "无法打开任务仓库：存储错误：" + text::os_error(ENOTDIR));
  EXPECT_EQ(validation_error((tmp.path / "books-file").string()), "无法打开书库：存储错误：" + text::os_error(ENOTDIR));
}

TEST_F(ResolveDataDir, ASavedFolderWhoseStoresCannotOpenFallsBackToTheDefault) {
  write_file(tmp.path / "broken" / "jobs", "x");
  AppSettings saved;
  saved.data_dir = (tmp.path / "broken").string();
  ASSERT_TRUE(settings::save(app(), saved));
  logging::Capture log;
  EXPECT_EQ(settings::choose_data_dir(app()).dir, app());
  EXPECT_TRUE(
      log.contains("WARN kelsa_ocr_lib::settings: 已保存的数据目录无效，改用默认目录 error=无法打开任务仓库："));
}

// A folder saved before such folders were refused: the start leaves it and
// says why, instead of opening stores that another folder's deletions remove.
TEST_F(ResolveDataDir, ASavedFolderInsideADataFoldersStoresFallsBackToTheDefault) {
  make_data_folder(tmp.path / "A");
  AppSettings saved;
  saved.data_dir = (tmp.path / "A" / "jobs" / "job_1").string();
  ASSERT_TRUE(settings::save(app(), saved));
  auto choice = settings::choose_data_dir(app());
  EXPECT_EQ(choice.dir, app());
  EXPECT_EQ(choice.notices, (std::vector<std::string>{"未使用已保存的数据目录 " + *saved.data_dir + "：" +
                                                      inside_stores(tmp.path / "A" / "jobs") + "。本次使用数据目录 " +
                                                      app().string()}));
}

TEST_F(ResolveDataDir, InvalidSavedFolderWarnsAndStaysSaved) {
  AppSettings saved;
  saved.data_dir = "";
  ASSERT_TRUE(settings::save(app(), saved));
  logging::Capture log;
  EXPECT_EQ(settings::choose_data_dir(app()).dir, app());
  EXPECT_TRUE(
      log.contains("WARN kelsa_ocr_lib::settings: 已保存的数据目录无效，改用默认目录 error=请选择一个文件夹 saved="));
  EXPECT_EQ(settings::load(app()).data_dir, "");
}

// A file the user had (a hand edit with one comma too many) is kept, not
// overwritten by the next change with defaults in place of what it held.
TEST(SettingsFile, ADamagedFileIsSetAsideBeforeAnythingIsSaved) {
  TempDir tmp;
  const std::string damaged = "{\n  \"dataDir\": \"/data/ocr\",\n  \"locale\": \"bo\",\n}";
  write_file(tmp.path / "settings.json", damaged);
  logging::Capture log;
  AppSettings saved = settings::update(tmp.path, [](AppSettings& s) { s.max_pages = 9; }).value();
  EXPECT_EQ(saved.max_pages, 9u);
  EXPECT_FALSE(saved.data_dir);
  EXPECT_EQ(read_file(tmp.path / "settings.corrupt"), damaged);
  EXPECT_TRUE(log.contains("WARN kelsa_ocr_lib::settings: 设置文件已损坏，已另存并改用默认设置 error=trailing comma"))
      << testing::PrintToString(log.lines());

  // Set aside on its own (at start), numbered beside an older one; a usable
  // or missing file stays where it is.
  write_file(tmp.path / "settings.json", "\xff");
  auto damage = settings::set_aside_damaged(tmp.path);
  ASSERT_TRUE(damage);
  EXPECT_EQ(damage->reason, "stream did not contain valid UTF-8");
  EXPECT_EQ(damage->kept_as, tmp.path / "settings-2.corrupt");
  EXPECT_FALSE(fs::exists(tmp.path / "settings.json"));
  EXPECT_FALSE(settings::set_aside_damaged(tmp.path));
  ASSERT_TRUE(settings::save(tmp.path, AppSettings{}));
  EXPECT_FALSE(settings::set_aside_damaged(tmp.path));
  EXPECT_TRUE(fs::exists(tmp.path / "settings.json"));
  EXPECT_EQ(settings::damage_notice(tmp.path, *damage),
            "设置文件 " + (tmp.path / "settings.json").string() +
                " 已损坏（stream did not contain valid UTF-8），其中的设置均未使用，现用默认设置；原文件已另存为 " +
                (tmp.path / "settings-2.corrupt").string());
}

// Runs `check` in a child process whose memory is capped, so that a read
// that never ends neither hangs the test nor takes the machine's memory:
// whether the child returned true. The wait is a guard against a hang only.
// A sanitizer reserves terabytes of address space for its shadow memory: a
// cap on the address space would stop it, not the read, so under one the
// child runs with the time guard alone.
constexpr bool kCapAddressSpace = !testing_support::kUnderSanitizer;

bool passes_in_capped_child(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (kCapAddressSpace) {
      struct rlimit cap {};
      cap.rlim_cur = cap.rlim_max = rlim_t{1} << 30;
      ::setrlimit(RLIMIT_AS, &cap);
    }
    bool passed = false;
    try {
      passed = check();
    } catch (...) {
    }
    ::_exit(passed ? 0 : 1);
  }
  if (pid < 0) return false;
  int status = 0;
  for (int waited_ms = 0; waited_ms < 30'000; waited_ms += 20) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// What is not a plain file of settings's size is read as no file at all: a
// FIFO would hold the start until someone wrote to it, a link to /dev/zero
// would be read until memory ran out. A large regular file is the user's
// and is kept aside like a damaged one before anything saves over it.
TEST(SettingsFile, OnlyARegularFileWithinTheCapIsRead) {
  TempDir tmp;
  const fs::path file = tmp.path / "settings.json";
  const std::string oversized = R"({"dataDir":"/data/ocr","maxPages":7})" + std::string(70 * 1024, ' ');
  const struct {
    std::string_view what;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
      {"oversized", [&] { write_file(file, oversized); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    c.make();
    EXPECT_TRUE(passes_in_capped_child([&] {
      return settings::load(tmp.path) == AppSettings{} && settings::choose_data_dir(tmp.path).dir == tmp.path;
    }));
    EXPECT_TRUE(passes_in_capped_child(
        [&] { return settings::update(tmp.path, [](AppSettings& s) { s.max_pages = 3; })->max_pages == 3u; }));
    // The save put a file of its own in its place.
    if (!fs::is_regular_file(fs::symlink_status(file))) {
      ADD_FAILURE() << "the save left it in place";
      continue;
    }
    EXPECT_EQ(settings::load(tmp.path).max_pages, 3u);
  }
  EXPECT_EQ(read_file(tmp.path / "settings.corrupt"), oversized);
}

TEST_F(ResolveDataDir, EveryFolderNotUsedIsToldWithItsReason) {
  // A saved folder that fails its write test: the probe's name is taken by a folder.
  fs::create_directories(tmp.path / "saved" / ".kelsa-ocr-write-test");
  AppSettings saved;
  saved.data_dir = (tmp.path / "saved").string();
  ASSERT_TRUE(settings::save(app(), saved));
  auto choice = settings::choose_data_dir(app());
  EXPECT_EQ(choice.dir, app());
  EXPECT_EQ(choice.source, settings::DataDirChoice::Source::Default);
  EXPECT_EQ(choice.notices,
            (std::vector<std::string>{"未使用已保存的数据目录 " + (tmp.path / "saved").string() + "：数据目录不可写：" +
                                      text::os_error(EISDIR) + "。本次使用数据目录 " + app().string()}));

  env::set("KELSA_OCR_DATA_DIR", "relative/dir");
  fs::remove(tmp.path / "saved" / ".kelsa-ocr-write-test");
  choice = settings::choose_data_dir(app());
  EXPECT_EQ(choice.dir, tmp.path / "saved");
  EXPECT_EQ(choice.source, settings::DataDirChoice::Source::Saved);
  EXPECT_EQ(choice.notices, (std::vector<std::string>{"未使用环境变量 KELSA_OCR_DATA_DIR 指定的数据目录 relative/dir："
                                                      "数据目录必须是绝对路径。本次使用数据目录 " +
                                                      (tmp.path / "saved").string()}));
}

}  // namespace
