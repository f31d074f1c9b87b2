// The user's files in the program folder: carried into the new copy at any
// depth, and a clash with a file the new package brings named before
// anything is installed.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/update.hpp"
#include "support/update_world.hpp"

namespace fs = std::filesystem;

using namespace testing_support;

TEST(UpdateInstall, WhatThePackageDoesNotHoldIsCarriedOverAtAnyDepth) {
  InstallWorld w;
  // The user's own things in the program folder: notes, a folder of data, a
  // models folder while the package brings none, and files inside folders
  // the package brings as well.
  const std::map<std::string, std::string> own = {
      {"notes.txt", "mine"},
      {"data/jobs/job_1/job.json", "{}"},
      {"models/own.npz", "my model"},
      {"engine/my_plugin.py", "# mine"},
      {"engine/plugins/deep/x.py", "# deeper"},
  };
  for (const auto& [path, content] : own) write_file(w.installed() / path, content);
  const fs::path previous = w.installed().parent_path() / "kelsa-ocr-previous";
  auto expect_own_kept = [&](const char* when) {
    for (const auto& [path, content] : own) {
      EXPECT_EQ(read_file(w.installed() / path), content) << path << " " << when;
      EXPECT_FALSE(fs::exists(previous / path)) << path << " " << when;
    }
  };
  // A copy unpacked by hand, with no list of what its package brought: all
  // that the new package does not hold is the user's.
  EXPECT_EQ(w.install(w.save(w.package({{"kelsa-ocr/kelsa-ocr", "new program"},
                                        {"kelsa-ocr/engine/worker.py", "new worker"},
                                        {"kelsa-ocr/engine/dropped.py", "dropped later"}}))),
            "");
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  expect_own_kept("after the first update");

  // A package that brings the recognizer's models: they lie beside the
  // user's own, and a second update, which deletes the first backup, keeps
  // the user's files again. What the previous package brought and this one
  // does not is the package's, not carried.
  EXPECT_EQ(w.install(w.save(w.package({{"kelsa-ocr/kelsa-ocr", "newer program"},
                                        {"kelsa-ocr/engine/worker.py", "newer worker"},
                                        {"kelsa-ocr/models/tibetan-lines.npz", "weights"},
                                        {"kelsa-ocr/models/tibetan-lines.json", "{}"}}))),
            "");
  EXPECT_EQ(read_file(w.installed() / "models" / "tibetan-lines.npz"), "weights");
  EXPECT_EQ(read_file(w.installed() / "engine" / "worker.py"), "newer worker");
  EXPECT_FALSE(fs::exists(w.installed() / "engine" / "dropped.py"));
  expect_own_kept("after the second update");
  EXPECT_EQ(w.install(w.save(w.good_package())), "");
  expect_own_kept("after the third update");
  EXPECT_FALSE(fs::exists(w.installed() / "models" / "tibetan-lines.npz"));
  EXPECT_EQ(w.beside(), (std::vector<std::string>{"kelsa-ocr", "kelsa-ocr-previous"}));
}

TEST(UpdateInstall, AFileOfTheUsersWhereTheNewPackageBringsOneIsNamedAndNothingIsInstalled) {
  InstallWorld w;
  ASSERT_EQ(w.install(w.save(w.good_package())), "");
  // Where the installed package brought nothing and the next one brings a file.
  write_file(w.installed() / "models" / "tibetan-lines.npz", "my own weights");
  write_file(w.installed() / "engine" / "extra.py", "# mine");
  const auto before = snapshot(w.installed().parent_path());
  EXPECT_EQ(w.install(w.save(w.package({{"kelsa-ocr/kelsa-ocr", "newer program"},
                                        {"kelsa-ocr/engine/extra.py", "# the package's"},
                                        {"kelsa-ocr/models/tibetan-lines.npz", "weights"}}))),
            "新版本带有与你自己的文件同名的文件，请先把它们移出程序文件夹：engine/extra.py、models/tibetan-lines.npz");
  fs::remove_all(w.updater_dir());
  EXPECT_EQ(snapshot(w.installed().parent_path()), before);
}
