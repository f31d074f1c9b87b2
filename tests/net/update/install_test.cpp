// Installing a verified package: the folder it goes to, the start check
// before the swap, the version it must be newer than, the locks that order
// installations, and no second installation before the restart.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/program_folder.hpp"
#include "commands/commands.hpp"
#include "commands/update_commands.hpp"
#include "net/update.hpp"
#include "support/update_world.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

TEST(UpdateInstall, InstallationChecksAndRecovery) {
  InstallWorld w;
  // Only a package in the updater's folder is installed, and nothing runs first.
  write_file(w.dir.path / "elsewhere" / "p.tar.gz", w.good_package());
  EXPECT_EQ(w.install(w.dir.path / "elsewhere" / "p.tar.gz"), "只安装刚刚核对过的安装包");
  w.save(w.good_package());
  EXPECT_EQ(w.install(w.updater_dir() / ".." / ".." / "elsewhere" / "p.tar.gz"), "只安装刚刚核对过的安装包");
  EXPECT_EQ(w.beside(), std::vector<std::string>{"kelsa-ocr"});

  // A new program that does not start (or is not the version offered) is
  // never swapped in: the old copy stays in place and nothing is left.
  auto check_start = w.plan.check_start;
  w.plan.check_start = [](const fs::path&, std::string_view) -> kelsa::Status {
    return kelsa::Error(kelsa::ErrorKind::Failed, "无法重新打开");
  };
  const auto before = snapshot(w.installed());
  EXPECT_EQ(w.install(w.save(w.good_package())), "无法重新打开");
  EXPECT_EQ(snapshot(w.installed()), before);
  EXPECT_EQ(w.beside(), std::vector<std::string>{"kelsa-ocr"});

  // The program checked (and restarted) is the one of the running program's
  // name when the package holds it: the window, or the command-line harness.
  w.plan.check_start = check_start;
  fs::rename(w.plan.executable, w.plan.executable.parent_path() / "kelsa-ocr-cli");
  w.plan.executable = w.plan.executable.parent_path() / "kelsa-ocr-cli";
  fs::path program;
  EXPECT_EQ(error_of([&] {
              update::forget_installation();
              auto installed = update::install_verified(
                  w.save(w.package({{"kelsa-ocr/kelsa-ocr", "new"},
                                    {"kelsa-ocr/kelsa-ocr-cli", "new cli"},
                                    {"kelsa-ocr/engine/worker.py", "new worker"}})),
                  w.updater_dir(), w.plan, "0.2.0");
              if (installed) program = *installed;
              return installed;
            }),
            "");
  EXPECT_EQ(w.started.back().first.filename(), "kelsa-ocr-cli");
  EXPECT_EQ(program, w.installed() / "kelsa-ocr-cli");
  EXPECT_EQ(w.install(w.save(w.good_package())), "");
  EXPECT_EQ(w.started.back().first.filename(), "kelsa-ocr");
}

// The application folder is the one that holds the application's program and
// the list of what its package brought, whatever the user named it: an
// unpacked release renamed after its version, or the backup run to go back to
// it. It is updated where it lies, its user's files carried over.
TEST(UpdateInstall, AnApplicationFolderOfAnyNameIsUpdatedWhereItLies) {
  struct Case {
    const char* folder;
    const char* backup;
  } cases[] = {{"kelsa-ocr-0.1.9", "kelsa-ocr-0.1.9-previous"}, {"kelsa-ocr-previous", "kelsa-ocr-previous-previous"}};
  for (const auto& c : cases) {
    InstallWorld w;
    const fs::path apps = w.installed().parent_path();
    const fs::path app = apps / c.folder;
    fs::rename(w.installed(), app);
    w.plan.executable = app / "kelsa-ocr";
    write_file(app / ".kelsa-ocr-files", "kelsa-ocr\nengine/worker.py\n");
    write_file(app / "notes.txt", "mine");
    // Another copy beside it, which is not the one running.
    write_file(apps / "kelsa-ocr" / "kelsa-ocr", "another copy");
    write_file(apps / "kelsa-ocr" / ".kelsa-ocr-files", "kelsa-ocr\n");

    EXPECT_EQ(update::install_target(w.plan).value(), app) << c.folder;
    kelsa::Status installable = update::cannot_install(w.plan);
    EXPECT_TRUE(installable) << c.folder << ": " << (installable ? "" : installable.error().message());
    fs::path program;
    EXPECT_EQ(error_of([&] {
                auto installed = update::install_verified(w.save(w.good_package()), w.updater_dir(), w.plan, "0.2.0");
                if (installed) program = *installed;
                return installed;
              }),
              "")
        << c.folder;
    EXPECT_EQ(program, app / "kelsa-ocr") << c.folder;
    EXPECT_EQ(read_file(app / "kelsa-ocr"), "new program") << c.folder;
    EXPECT_EQ(read_file(app / "notes.txt"), "mine") << c.folder;
    EXPECT_EQ(read_file(apps / c.backup / "kelsa-ocr"), "old program") << c.folder;
    EXPECT_FALSE(fs::exists(apps / c.backup / "notes.txt")) << c.folder;
    EXPECT_EQ(read_file(apps / "kelsa-ocr" / "kelsa-ocr"), "another copy") << c.folder;
    std::vector<std::string> expected{c.folder, c.backup, "kelsa-ocr"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(w.beside(), expected) << c.folder;
  }
}

// Only the folder the program runs from is ever updated. When no folder up
// from the program is an installed copy (a copy made without its hidden list
// of files, a build folder) or the one found is an updater's, the update is
// refused, saying why, before anything is downloaded; installed elsewhere, it
// would leave the program on its old version and a second copy behind.
TEST(UpdateInstall, AProgramWhoseInstalledFolderIsNotKnownIsNotUpdated) {
  UpdateServer s;
  InstallWorld w;
  const std::string package = w.good_package();
  s.set_manifest(manifest("0.2.0", sha256_hex(package)));
  const fs::path apps = w.installed().parent_path();
  // A copy made without hidden files: the program but not the list.
  write_file(apps / "kelsa-ocr-0.1.9" / "kelsa-ocr", "old program");
  write_file(apps / "kelsa-ocr-0.1.9" / "engine" / "worker.py", "old worker");
  const fs::path executables[] = {apps / "kelsa-ocr-0.1.9" / "kelsa-ocr", w.dir.path / "build" / "kelsa-ocr",
                                  w.dir.path / "kelsa-ocr-update-x" / "kelsa-ocr" / "kelsa-ocr", fs::path()};
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(w.dir.path)) before.push_back(e.path().filename());
  for (const fs::path& executable : executables) {
    w.plan.executable = executable;
    const std::string said = "无法确定程序所在的安装文件夹，不能自动更新：" +
                             (executable.empty() ? std::string("程序路径未知") : executable.string());
    EXPECT_EQ(error_of([&] { return update::cannot_install(w.plan); }), said) << executable;
    RecordingHost host;
    auto check = commands::check_update_with(commands::Context{nullptr, &host}, w.plan);
    EXPECT_EQ(check.body, "有新版本 0.2.0，但无法在这里安装：" + said) << executable;
    EXPECT_EQ(error_of([&] { return update::install_verified(w.save(package), w.updater_dir(), w.plan, "0.2.0"); }),
              said)
        << executable;
    update::forget_installation();
  }
  EXPECT_EQ(read_file(apps / "kelsa-ocr-0.1.9" / "kelsa-ocr"), "old program");
  // No copy made anywhere else.
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(w.dir.path)) after.push_back(e.path().filename());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  std::vector<std::string> in_apps;
  for (const auto& e : fs::directory_iterator(apps)) in_apps.push_back(e.path().filename());
  std::sort(in_apps.begin(), in_apps.end());
  EXPECT_EQ(in_apps, (std::vector<std::string>{"kelsa-ocr", "kelsa-ocr-0.1.9"}));
}

TEST(UpdateInstall, TargetIsTheApplicationFolderOfTheRunningProgram) {
  update::InstallPlan plan;
  // The folder an update replaces, when it can be told.
  auto target = [&plan]() -> std::optional<fs::path> {
    kelsa::Result<fs::path> found = update::install_target(plan);
    return found ? std::optional<fs::path>(*found) : std::nullopt;
  };
  struct Case {
    const char* executable;
    std::optional<fs::path> target;
  } cases[] = {
      {"/home/u/apps/kelsa-ocr/kelsa-ocr", "/home/u/apps/kelsa-ocr"},
      {"/tmp/kelsa-ocr-update-mount/kelsa-ocr/kelsa-ocr", std::nullopt},
      {"/Volumes/Kelsa/kelsa-ocr/kelsa-ocr", std::nullopt},
      {"/work/build/kelsa-ocr", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    plan.executable = c.executable;
    EXPECT_EQ(target(), c.target) << c.executable;
  }

  // A folder further up counts only when it holds the application's program:
  // a source checkout that happens to carry the application's name, with the
  // program built in a folder below it, is never moved aside and replaced.
  TempDir dir;
  write_file(dir.path / "src" / "kelsa-ocr" / "README.md", "the sources");
  plan.executable = dir.path / "src" / "kelsa-ocr" / "build" / "kelsa-ocr";
  write_file(plan.executable, "a program built from the sources");
  EXPECT_EQ(target(), std::nullopt);
  write_file(dir.path / "apps" / "kelsa-ocr" / "kelsa-ocr", "the installed program");
  plan.executable = dir.path / "apps" / "kelsa-ocr" / "bin" / "kelsa-ocr";
  EXPECT_EQ(target(), dir.path / "apps" / "kelsa-ocr");

  // Under another name, the folder that holds the program and the list of
  // what its package brought; a build folder holds the program alone.
  struct Named {
    fs::path folder;
    bool listed;
    std::optional<fs::path> target;
  } named[] = {
      {dir.path / "apps" / "kelsa-ocr-0.1.9", true, dir.path / "apps" / "kelsa-ocr-0.1.9"},
      {dir.path / "apps" / "kelsa-ocr-previous", true, dir.path / "apps" / "kelsa-ocr-previous"},
      {dir.path / "apps" / "Kelsa OCR", true, dir.path / "apps" / "Kelsa OCR"},
      {dir.path / "src" / "checkout" / "build", false, std::nullopt},
  };
  for (const auto& n : named) {
    write_file(n.folder / "kelsa-ocr", "a program");
    if (n.listed) write_file(n.folder / ".kelsa-ocr-files", "kelsa-ocr\n");
    plan.executable = n.folder / "kelsa-ocr";
    EXPECT_EQ(target(), n.target) << n.folder;
    plan.executable = n.folder / "bin" / "kelsa-ocr";
    EXPECT_EQ(target(), n.target) << n.folder << " (a program below it)";
  }
}

TEST(UpdateInstall, OnceInstalledNothingMoreIsInstalledUntilTheRestart) {
  UpdateServer s;
  InstallWorld w;
  std::string package = w.good_package();
  s.set_manifest(manifest("0.2.0", sha256_hex(package)));
  std::atomic<int> downloads{0};
  s.package = [&](const FakeRequest&, const Write& write) {
    ++downloads;
    write(FakeWebServer::reply("200 OK", package));
  };
  RecordingHost& host = lasting_host();
  ASSERT_TRUE(commands::install_update_with(commands::Context{nullptr, &host}, w.plan).ok);
  const auto installed = snapshot(w.installed().parent_path());

  // The old program still reports its old version, so the update is still
  // offered by the manifest: it is neither offered nor downloaded nor
  // installed again before the restart.
  EXPECT_TRUE(update::restart_pending());
  auto check = commands::check_update_with(commands::Context{nullptr, &host}, w.plan);
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.body, update::kRestartPending);
  RecordingHost& again = lasting_host();
  auto second = commands::install_update_with(commands::Context{nullptr, &again}, w.plan);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.body, update::kRestartPending);
  EXPECT_EQ(downloads.load(), 1);
  // A package already saved is refused as well, whoever calls.
  EXPECT_EQ(error_of([&] { return update::install_verified(w.save(package), w.updater_dir(), w.plan, "0.2.0"); }),
            update::kRestartPending);
  fs::remove_all(w.updater_dir());
  EXPECT_EQ(snapshot(w.installed().parent_path()), installed);
  EXPECT_EQ(read_file(w.installed().parent_path() / "kelsa-ocr-previous" / "kelsa-ocr"), "old program");
}

TEST(UpdateInstall, TwoInstallationsAtOnceInstallOnceAndKeepTheOldCopy) {
  InstallWorld w;
  // The first to install holds the lock while its new copy is checked; the
  // second waits for it, then is refused.
  std::promise<void> checking;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> checks{0};
  w.plan.check_start = [&](const fs::path&, std::string_view) -> kelsa::Status {
    if (checks++ == 0) {
      checking.set_value();
      released.wait();
    }
    return {};
  };
  fs::path first_package = w.save(w.good_package());
  fs::path second_package = w.save(w.package({{"kelsa-ocr/kelsa-ocr", "newer program"}}));
  auto first = std::async(std::launch::async, [&] {
    return error_of([&] { return update::install_verified(first_package, w.updater_dir(), w.plan, "0.2.0"); });
  });
  checking.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return error_of([&] { return update::install_verified(second_package, w.updater_dir(), w.plan, "0.2.0"); });
  });
  release.set_value();
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), update::kRestartPending);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  EXPECT_EQ(read_file(w.installed().parent_path() / "kelsa-ocr-previous" / "kelsa-ocr"), "old program");
  EXPECT_EQ(w.beside(), (std::vector<std::string>{"kelsa-ocr", "kelsa-ocr-previous"}));
}

TEST(UpdateInstall, TheNewCopyIsCheckedBeforeItIsSwappedIn) {
  InstallWorld w;
  std::string installed_during_check;
  w.plan.check_start = [&](const fs::path& program, std::string_view) -> kelsa::Status {
    installed_during_check = read_file(w.installed() / "kelsa-ocr");
    EXPECT_EQ(read_file(program), "new program");
    return {};
  };
  EXPECT_EQ(w.install(w.save(w.good_package())), "");
  EXPECT_EQ(installed_during_check, "old program");
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
}

TEST(UpdateInstall, AVersionAnotherProgramInstalledIsNeitherOfferedNorInstalledAgain) {
  // Two programs on one install: the other one has installed 0.2.0 already,
  // and this one still runs the version before it.
  UpdateServer s;
  InstallWorld w;
  s.set_manifest(manifest("0.2.0", sha256_hex("unused")));
  write_file(w.installed() / "VERSION", "0.2.0\n");
  RecordingHost host;
  auto check = commands::check_update_with(commands::Context{nullptr, &host}, w.plan);
  ASSERT_TRUE(check.ok) << check.body;
  EXPECT_FALSE(json::parse(check.body)["available"].get<bool>());
  EXPECT_EQ(w.install(w.save(w.good_package())), "没有需要安装的新版本");
  EXPECT_EQ(w.beside(), std::vector<std::string>{"kelsa-ocr"});
  // A newer one is.
  write_file(w.installed() / "VERSION", "0.1.9\n");
  EXPECT_EQ(w.install(w.save(w.good_package())), "");
}

TEST(UpdateInstall, AnInstallationWaitsForAnotherProgramsInstallationOfTheSameCopy) {
  InstallWorld w;
  // Another program installing into the same folder holds the install's
  // lock, on the folder that holds it.
  int other = ::open(w.installed().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(other, &st), 0);
  fs::path package = w.save(w.good_package());
  auto installing = std::async(std::launch::async, [&] { return w.install(package); });
  // Until this installation waits on the lock (the kernel lists it then).
  const std::string waiter = fmt::format(":{} ", st.st_ino);
  bool waits = false;
  for (int i = 0; i < 3000 && !waits; ++i) {
    std::string locks = read_file("/proc/locks");
    for (size_t at = locks.find("->"); at != std::string::npos && !waits; at = locks.find("->", at + 2)) {
      std::string line = locks.substr(at, locks.find('\n', at) - at);
      waits = line.find("FLOCK") != std::string::npos && line.find(waiter) != std::string::npos;
    }
    if (!waits) std::this_thread::sleep_for(20ms);
  }
  // The other program's new version is in place when it lets go.
  write_file(w.installed() / "VERSION", "0.2.0\n");
  ::close(other);
  EXPECT_TRUE(waits) << "the installation did not wait for the other program's";
  EXPECT_EQ(installing.get(), "没有需要安装的新版本");
  EXPECT_EQ(w.beside(), std::vector<std::string>{"kelsa-ocr"});
  EXPECT_TRUE(w.started.empty());
}

TEST(UpdateInstall, ADataFolderInTheProgramFolderIsRefused) {
  InstallWorld w;
  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {w.installed(), true},
      {w.installed() / "data", true},
      {w.installed() / "a" / ".." / "data", true},
      {w.installed().parent_path(), false},
      {w.installed().parent_path() / "kelsa-ocr-data", false},
      {w.dir.path / "data", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(program_folder::lies_in(c.path, update::install_target(w.plan).value()), c.inside) << c.path;
  // Through a link to the program folder too.
  fs::create_directory_symlink(w.installed(), w.dir.path / "link");
  EXPECT_TRUE(program_folder::lies_in(w.dir.path / "link" / "data", update::install_target(w.plan).value()));
}
