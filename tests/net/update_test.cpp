// The updater as a whole: the verified download and installation of a
// package, from the manifest to the restart into the new copy, against a
// fake update server on 127.0.0.1:3035.
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "commands/commands.hpp"
#include "commands/update_commands.hpp"
#include "net/update.hpp"
#include "support/private_mount.hpp"
#include "support/update_world.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

namespace {

const std::string kPackagePath = "/ocr/downloads/Kelsa-OCR-0.2.0-linux-x64.tar.gz";

}  // namespace

TEST(UpdateInstall, DownloadsVerifiesInstallsAndRestartsIntoTheNewCopy) {
  UpdateServer s;
  InstallWorld w;
  std::string package = w.good_package();
  s.set_manifest(manifest("0.2.0", sha256_hex(package)));
  s.package = [&](const FakeRequest& r, const Write& write) {
    EXPECT_EQ(r.target, kPackagePath);
    write(FakeWebServer::reply("200 OK", package));
  };
  RecordingHost host;
  update::UPDATE_CANCEL = true;  // a stale cancel from before is cleared
  auto r = commands::install_update_with(commands::Context{nullptr, &host}, w.plan);
  ASSERT_TRUE(r.ok) << r.body;
  // Saved in a fresh folder of its own in the temporary folder, which is
  // gone once the package is installed.
  fs::path saved = json::parse(r.body).get<std::string>();
  EXPECT_EQ(saved.filename(), "Kelsa-OCR-0.2.0-linux-x64.tar.gz");
  EXPECT_EQ(saved.parent_path().parent_path(), w.plan.temp_dir);
  EXPECT_EQ(saved.parent_path().filename().string().rfind("kelsa-ocr-update-", 0), 0u);
  EXPECT_TRUE(fs::is_empty(w.plan.temp_dir));
  // In place of the old copy, which is kept beside it; started once where it
  // was staged to check it is the version offered.
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  EXPECT_EQ(read_file(w.installed() / "engine" / "worker.py"), "new worker");
  EXPECT_EQ(read_file(w.installed().parent_path() / "kelsa-ocr-previous" / "kelsa-ocr"), "old program");
  EXPECT_EQ(w.beside(), (std::vector<std::string>{"kelsa-ocr", "kelsa-ocr-previous"}));
  ASSERT_EQ(w.started.size(), 1u);
  EXPECT_EQ(w.started[0].first.filename(), "kelsa-ocr");
  EXPECT_EQ(w.started[0].first.parent_path().parent_path().filename().string().rfind(".kelsa-ocr-update-", 0), 0u);
  EXPECT_EQ(w.started[0].second, "0.2.0");
  ASSERT_FALSE(host.events.empty());
  EXPECT_EQ(host.events.front(), (Event{"正在读取更新清单…", 0}));
  EXPECT_EQ(host.events[1], (Event{"正在下载安装包…", 1}));
  EXPECT_EQ(host.events[host.events.size() - 2], (Event{"正在核对 SHA-256…", 96}));
  EXPECT_EQ(host.events.back(), (Event{"校验通过，正在安装…", 100}));

  // The program restarts into the new copy, after the page had its answer.
  auto restarted = host.restarted.get_future();
  EXPECT_EQ(restarted.wait_for(1s), std::future_status::timeout);  // not before two seconds
  EXPECT_EQ(restarted.wait_for(5s), std::future_status::ready);

  // After the restart, the next installation gives up the old backup only
  // once its own new copy is in place.
  update::forget_installation();
  RecordingHost& again = lasting_host();
  ASSERT_TRUE(commands::install_update_with(commands::Context{nullptr, &again}, w.plan).ok);
  EXPECT_EQ(read_file(w.installed().parent_path() / "kelsa-ocr-previous" / "kelsa-ocr"), "new program");
  EXPECT_EQ(w.beside(), (std::vector<std::string>{"kelsa-ocr", "kelsa-ocr-previous"}));
}

TEST(UpdateInstall, AFailedInstallThenARetryInstallsIntoTheSameFolder) {
  UpdateServer s;
  InstallWorld w;
  std::string failing = craft_package(
      {folder("kelsa-ocr"), file("kelsa-ocr/kelsa-ocr", "new program", 0755), fifo("kelsa-ocr/zz-pipe")});
  std::string good = craft_package(good_members());
  std::string serving = failing;
  s.package = [&](const FakeRequest&, const Write& write) { write(FakeWebServer::reply("200 OK", serving)); };
  s.set_manifest(manifest("0.2.0", sha256_hex(failing)));
  RecordingHost first;
  EXPECT_FALSE(commands::install_update_with(commands::Context{nullptr, &first}, w.plan).ok);
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "old program");

  serving = good;
  s.set_manifest(manifest("0.2.0", sha256_hex(good)));
  EXPECT_FALSE(update::restart_pending());  // a failed installation leaves none pending
  RecordingHost& second = lasting_host();
  auto r = commands::install_update_with(commands::Context{nullptr, &second}, w.plan);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  EXPECT_EQ(read_file(w.installed() / "engine" / "worker.py"), "new worker");
  // The copy it replaced is kept until a later installation has started.
  EXPECT_EQ(read_file(w.installed().parent_path() / "kelsa-ocr-previous" / "kelsa-ocr"), "old program");
}

TEST(UpdateCheck, AnUpdateThatCannotBeInstalledHereIsSaidSoBeforeTheDownload) {
  UpdateServer s;
  InstallWorld w;
  std::string package = w.good_package();
  s.set_manifest(manifest("0.2.0", sha256_hex(package)));
  std::atomic<int> downloads{0};
  s.package = [&](const FakeRequest&, const Write& write) {
    ++downloads;
    write(FakeWebServer::reply("200 OK", package));
  };
  // The folder holding the installed copy takes no new folder: a read-only disk.
  const fs::path disk = w.dir.path / "disk";
  fs::create_directories(disk);
  RecordingHost host;
  std::optional<std::string> refused = testing_support::on_private_tmpfs(disk, {.bytes = 1 << 20}, [&] {
    write_file(disk / "kelsa-ocr" / "kelsa-ocr", "old program");
    ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    update::InstallPlan plan = w.plan;
    plan.executable = disk / "kelsa-ocr" / "kelsa-ocr";
    auto check = commands::check_update_with(commands::Context{nullptr, &host}, plan);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.body.rfind("有新版本 0.2.0，但无法在这里安装：安装目录不可写：", 0), 0u) << check.body;
    std::string error = error_of([&] { return update::download_verified(&host, plan); });
    EXPECT_EQ(error.rfind("安装目录不可写：", 0), 0u) << error;
  });
  EXPECT_EQ(downloads.load(), 0);
  EXPECT_TRUE(fs::is_empty(w.plan.temp_dir));

  // Where it can be installed, the check offers it.
  auto check = commands::check_update_with(commands::Context{nullptr, &host}, w.plan);
  ASSERT_TRUE(check.ok) << check.body;
  EXPECT_TRUE(json::parse(check.body)["available"].get<bool>());
  if (refused) GTEST_SKIP() << *refused;
}
