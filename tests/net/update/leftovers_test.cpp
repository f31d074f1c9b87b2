// What a killed installation left: cleaned once no installation holds it,
// and the backup it made kept.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/update.hpp"
#include "support/update_world.hpp"

namespace fs = std::filesystem;

using namespace testing_support;

TEST(UpdateInstall, WhatAKilledInstallationLeftIsCleanedAndTheBackupItMadeIsKept) {
  InstallWorld w;
  const fs::path parent = w.installed().parent_path();
  const fs::path previous = parent / "kelsa-ocr-previous";
  auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::to_string(st.st_ino);
  };
  auto hold = [](const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0) << folder;
    return fd;
  };
  // Killed while unpacking: half a new copy, no mark yet.
  write_file(parent / ".kelsa-ocr-update-aaaaaa" / "kelsa-ocr" / "kelsa-ocr", "half a program");
  // Killed while the user's files were being carried into the new copy.
  const fs::path carrying = parent / ".kelsa-ocr-update-bbbbbb";
  write_file(carrying / "kelsa-ocr" / "kelsa-ocr", "new program");
  write_file(carrying / "kelsa-ocr" / ".kelsa-ocr-files", "kelsa-ocr\n");
  write_file(carrying / "kelsa-ocr" / "models" / "own.npz", "my model");
  write_file(carrying / "staged-copy", inode(carrying / "kelsa-ocr"));
  // A name the updater never makes.
  write_file(parent / ".kelsa-ocr-update-mine" / "x", "mine");
  // In the temporary folder: a killed download's folder, one in use, a link
  // and a file of the updater's names.
  write_file(w.plan.temp_dir / "kelsa-ocr-update-cccccc" / "Kelsa-OCR-0.2.0-linux-x64.tar.gz", "package");
  write_file(w.plan.temp_dir / "kelsa-ocr-update-dddddd" / "p.tar.gz", "in use");
  const int in_use = hold(w.plan.temp_dir / "kelsa-ocr-update-dddddd");
  write_file(w.dir.path / "victim" / "precious", "keep me");
  fs::create_directory_symlink(w.dir.path / "victim", w.plan.temp_dir / "kelsa-ocr-update-eeeeee");
  write_file(w.plan.temp_dir / "kelsa-ocr-update-notes", "mine");

  // While an installation holds the install, nothing beside it is touched.
  const int installing = hold(parent);
  update::clean_leftovers(w.plan);
  EXPECT_TRUE(fs::exists(parent / ".kelsa-ocr-update-aaaaaa"));
  EXPECT_TRUE(fs::exists(carrying));
  ::close(installing);
  update::clean_leftovers(w.plan);
  EXPECT_EQ(w.beside(), (std::vector<std::string>{".kelsa-ocr-update-mine", "kelsa-ocr"}));
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "old program");
  EXPECT_EQ(read_file(w.installed() / "models" / "own.npz"), "my model");
  std::vector<std::string> temp;
  for (const auto& e : fs::directory_iterator(w.plan.temp_dir)) temp.push_back(e.path().filename());
  std::sort(temp.begin(), temp.end());
  EXPECT_EQ(temp,
            (std::vector<std::string>{"kelsa-ocr-update-dddddd", "kelsa-ocr-update-eeeeee", "kelsa-ocr-update-notes"}));
  EXPECT_EQ(read_file(w.dir.path / "victim" / "precious"), "keep me");
  ::close(in_use);
  update::clean_leftovers(w.plan);
  EXPECT_FALSE(fs::exists(w.plan.temp_dir / "kelsa-ocr-update-dddddd"));

  // Killed after the swap, before the copy it replaced became the backup:
  // that copy becomes it, in place of the older one.
  write_file(previous / "kelsa-ocr", "oldest program");
  const fs::path swapped = parent / ".kelsa-ocr-update-ffffff";
  write_file(swapped / "kelsa-ocr" / "kelsa-ocr", "replaced program");
  write_file(swapped / "staged-copy", inode(w.installed()));
  update::clean_leftovers(w.plan);
  EXPECT_EQ(read_file(previous / "kelsa-ocr"), "replaced program");
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "old program");
  EXPECT_EQ(w.beside(), (std::vector<std::string>{".kelsa-ocr-update-mine", "kelsa-ocr", "kelsa-ocr-previous"}));
}
