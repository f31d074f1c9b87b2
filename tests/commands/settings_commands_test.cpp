// The settings commands through the dispatcher: the program's information,
// the settings' changes, the data folder's choice and restart, and the
// page's view state.
#include <gtest/gtest.h>

#include "store/data_lock.hpp"
#include "base/env.hpp"
#include "base/program_folder.hpp"
#include "support/command_world.hpp"
#include "store/settings.hpp"
#include "commands/settings_commands.hpp"
#include "startup/startup.hpp"
#include "base/text.hpp"

namespace {

using testing_support::DispatchWorld;
using testing_support::member_names;
namespace fs = std::filesystem;

TEST(SettingsCommands, AppInfoAndChanges) {
  DispatchWorld w;
  env::remove("KELSA_OCR_MODELS");
  auto r = w.call("app_info");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(member_names(r.body),
            (std::vector<std::string>{"version", "engineDir", "jobsDir", "booksDir", "dataDir", "defaultDataDir",
                                      "settingsPath", "usingCustomDataDir", "maxPages", "locale", "accountFingerprint",
                                      "python", "modelsDir", "engineMode", "startNotices"}));
  auto info = json::parse(r.body);
  EXPECT_EQ(info["maxPages"], nullptr);
  EXPECT_EQ(info["locale"], "zh");
  EXPECT_EQ(info["engineMode"], "auto");
  EXPECT_EQ(info["accountFingerprint"], nullptr);
  EXPECT_EQ(info["usingCustomDataDir"], false);
  EXPECT_EQ(info["dataDir"], info["defaultDataDir"]);
  EXPECT_EQ(info["jobsDir"], (w.app_dir / "jobs").string());
  EXPECT_EQ(info["settingsPath"], (w.app_dir / "settings.json").string());
  EXPECT_EQ(info["startNotices"], json::Value::array());
  w.state->start_notices = {"设置文件已损坏", "未使用已保存的数据目录"};
  EXPECT_EQ(w.value("app_info")["startNotices"], json::Value({"设置文件已损坏", "未使用已保存的数据目录"}));
  w.state->start_notices.clear();

  EXPECT_EQ(w.value("set_locale", {{"locale", "bo"}})["locale"], "bo");
  EXPECT_NE(testing_support::read_file(w.app_dir / "settings.json").find("\"bo\""), std::string::npos);
  EXPECT_EQ(w.value("set_max_pages", {{"maxPages", 40}})["maxPages"], 40);
  EXPECT_EQ(w.error("set_max_pages", {{"maxPages", 0}}), "页数上限必须大于 0，留空表示不限页数");
  EXPECT_EQ(settings::load(w.app_dir).max_pages, 40u);
  EXPECT_EQ(w.value("set_max_pages")["maxPages"], nullptr);
  EXPECT_FALSE(settings::load(w.app_dir).max_pages);

  // The engine mode reaches the environment and stops the running worker.
  ASSERT_TRUE(w.sidecar->call("ping", nullptr).ok());
  ASSERT_NE(w.sidecar->pid(), 0u);
  EXPECT_EQ(w.value("set_engine_mode", {{"mode", "local"}})["engineMode"], "local");
  EXPECT_EQ(env::get("KELSA_OCR_ENGINE"), "local");
  EXPECT_EQ(w.sidecar->pid(), 0u);
  // The mode already in use changes nothing: the worker goes on.
  ASSERT_TRUE(w.sidecar->call("ping", nullptr).ok());
  const uint32_t worker = w.sidecar->pid();
  ASSERT_NE(worker, 0u);
  EXPECT_EQ(w.value("set_engine_mode", {{"mode", "local"}})["engineMode"], "local");
  EXPECT_EQ(env::get("KELSA_OCR_ENGINE"), "local");
  EXPECT_EQ(w.sidecar->pid(), worker);
  EXPECT_EQ(w.value("set_engine_mode", {{"mode", "auto"}})["engineMode"], "auto");
  EXPECT_FALSE(env::get("KELSA_OCR_ENGINE"));
}

TEST(SettingsCommands, DataDirectoryChangesRestart) {
  DispatchWorld w;
  // The active folder itself, also written with a trailing separator: nothing saved.
  EXPECT_EQ(w.value("set_data_dir", {{"path", w.app_dir.string() + "/"}})["dataDir"], w.app_dir.string());
  EXPECT_EQ(w.host.restarts(), 0);
  EXPECT_FALSE(fs::exists(w.app_dir / "settings.json"));
  EXPECT_EQ(w.error("set_data_dir", {{"path", "/usr/share/kelsa"}}), "不能把系统目录当作数据目录");
  EXPECT_EQ(w.host.restarts(), 0);
  // An update replaces the program folder whole: a folder in it is refused before it is made.
  program_folder::set_for_tests(w.root / "kelsa-ocr");
  const fs::path in_program_folder = w.root / "kelsa-ocr" / "data";
  EXPECT_EQ(w.error("set_data_dir", {{"path", in_program_folder.string()}}), startup::kDataInProgramFolder);
  EXPECT_FALSE(fs::exists(in_program_folder));
  program_folder::set_for_tests(std::nullopt);
  EXPECT_EQ(w.host.restarts(), 0);
  // A folder the job store could not open there is refused before it is saved.
  testing_support::write_file(w.root / "no-store" / "jobs", "x");
  EXPECT_EQ(w.error("set_data_dir", {{"path", (w.root / "no-store").string()}}).rfind("无法打开任务仓库：", 0), 0u);
  EXPECT_EQ(w.host.restarts(), 0);
  EXPECT_FALSE(fs::exists(w.app_dir / "settings.json"));

  // A folder the next start could not lock: refused before it is saved.
  fs::create_directories(w.root / "held");
  fs::create_directories(w.root / "blocked" / ".kelsa-ocr.lock");
  {
    auto other_program = data_lock::DataDirLock::acquire(w.root / "held").value();
    const std::pair<fs::path, std::string> refused[] = {
        {w.root / "held", "数据目录正在被另一个 Kelsa OCR 使用：" + (w.root / "held").string()},
        {w.root / "blocked", "无法锁定数据目录：" + text::os_error(EISDIR)},
    };
    for (const auto& [folder, text] : refused) EXPECT_EQ(w.error("set_data_dir", {{"path", folder.string()}}), text);
    EXPECT_EQ(w.host.restarts(), 0);
    EXPECT_FALSE(fs::exists(w.app_dir / "settings.json"));
  }
  // The active folder by another spelling is still the active folder, not one held.
  fs::create_directory_symlink(w.app_dir, w.root / "app-link");
  EXPECT_TRUE(w.call("set_data_dir", {{"path", (w.root / "app-link").string()}}).ok);
  EXPECT_EQ(w.host.restarts(), 0);

  fs::path other = w.root / "elsewhere";
  EXPECT_TRUE(w.call("set_data_dir", {{"path", other.string()}}).ok);
  EXPECT_EQ(w.host.restarts(), 1);
  EXPECT_EQ(settings::load(w.app_dir).data_dir, fs::canonical(other).string());

  // Reset while the application folder is active: cleared, no restart.
  EXPECT_EQ(w.value("reset_data_dir")["usingCustomDataDir"], false);
  EXPECT_FALSE(settings::load(w.app_dir).data_dir);
  EXPECT_EQ(w.host.restarts(), 1);
  // Reset while another folder is active: cleared and restarted.
  w.state->data_dir = other;
  EXPECT_TRUE(w.call("reset_data_dir").ok);
  EXPECT_EQ(w.host.restarts(), 2);
}

// Another program's job or book folder is removed whole when it deletes or
// sweeps away that job or book, and this program's own folder likewise: a
// data folder in there would go with it.
TEST(SettingsCommands, AFolderInsideADataFoldersStoresIsRefused) {
  DispatchWorld w;
  const fs::path a = w.root / "A";
  testing_support::write_file(a / "jobs" / "job_j" / "job.json", "{}");
  fs::create_directories(a / "books");
  auto program_a = data_lock::DataDirLock::acquire(a).value();
  auto own = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1);
  const std::pair<fs::path, fs::path> refused[] = {
      {a / "jobs" / "job_j", a / "jobs"},
      {a / "jobs", a / "jobs"},
      {a / "books", a / "books"},
      {w.app_dir / "jobs" / own.id, w.app_dir / "jobs"},
      {w.app_dir / "books" / "mine", w.app_dir / "books"},
  };
  for (const auto& [folder, store] : refused) {
    EXPECT_EQ(w.error("set_data_dir", {{"path", folder.string()}}),
              "数据目录不能放在数据目录的任务仓库或书库里（删除任务或书时会被一并删除）：" + store.string())
        << folder;
  }
  EXPECT_EQ(w.host.restarts(), 0);
  EXPECT_FALSE(fs::exists(w.app_dir / "settings.json"));
  EXPECT_FALSE(fs::exists(a / "jobs" / "job_j" / "jobs"));
  EXPECT_FALSE(fs::exists(w.app_dir / "books" / "mine"));
}

// The page's layout lives in view.json, never in settings.json; a state the
// page sends is checked whole before anything is written.
TEST(SettingsCommands, ViewStateIsKeptInItsOwnFile) {
  DispatchWorld w;
  const json::Value defaults = {{"splits", {{"row", nullptr}, {"column", nullptr}}}, {"sidebarFolded", false}};
  EXPECT_EQ(w.value("get_view_state"), defaults);

  const json::Value moved = {{"splits", {{"row", 0.35}, {"column", nullptr}}}, {"sidebarFolded", true}};
  EXPECT_EQ(w.value("set_view_state", {{"state", {{"splits", {{"row", 0.35}}}, {"sidebarFolded", true}}}}), moved);
  EXPECT_EQ(w.value("get_view_state"), moved);
  const std::string saved = testing_support::read_file(w.app_dir / "view.json");

  const std::string share = "原图与文本的分隔比例必须是 0.2 到 0.8 之间的数";
  const std::string folded = "侧栏是否收起必须是 true 或 false";
  const std::pair<json::Value, std::string> refused[] = {
      {json::Value::object(),
       "invalid args `state` for command `set_view_state`: command set_view_state missing required key state"},
      {{{"state", true}},
       "invalid args `state` for command `set_view_state`: invalid type: boolean `true`, expected struct ViewState"},
      {{{"state", {{"splits", {{"row", 0.81}}}}}}, share},
      {{{"state", {{"splits", {{"column", 0.1}}}}}}, share},
      {{{"state", {{"splits", {{"row", "0.5"}}}}}}, share},
      {{{"state", {{"splits", json::Value::array({0.5, 0.5})}}}}, share},
      {{{"state", {{"sidebarFolded", "true"}}}}, folded},
      {{{"state", {{"splits", {{"row", 0.5}}}, {"sidebarFolded", nullptr}}}}, folded},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(w.error("set_view_state", args), text) << args.dump();
  EXPECT_EQ(testing_support::read_file(w.app_dir / "view.json"), saved);
  EXPECT_FALSE(fs::exists(w.app_dir / "settings.json"));
}

}  // namespace
