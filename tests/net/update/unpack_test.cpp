// Unpacking the verified package: the members that are refused, with the
// installed copy left as it was, and the modes of what is installed.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/update.hpp"
#include "support/update_world.hpp"

namespace fs = std::filesystem;

using namespace testing_support;

// Builds packages member by member, installs them into a throwaway world and looks at the disk
// afterwards. The first test feeds one bad package per case and compares snapshots taken before
// and after, both of the installed copy and of a folder outside it that a bad member might reach.
// The second installs a good package with odd modes and reads back the modes on disk. An empty
// string from the install means success; anything else is the error shown.
TEST(UpdateInstall, APackageThatCannotBeInstalledLeavesTheInstalledCopyAsItWas) {
  TempDir victim_dir;
  const fs::path victim = victim_dir.path / "victim";
  write_file(victim / "precious", "keep me");
  // Adds to a package that is otherwise good, so the extra members are what gets it refused.
  auto with = [](std::vector<Member> extra) {
    std::vector<Member> members = good_members();
    members.insert(members.end(), extra.begin(), extra.end());
    return members;
  };
  // Where a link is followed by a file below it, creating the link first would send the file into
  // the outside folder. A folder with the program's name does not count as the program.
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::string error;  // the message, or its beginning
  } cases[] = {
      {"a FIFO", with({fifo("kelsa-ocr/zz-pipe")}), "无法解开安装包：不是文件夹或普通文件 kelsa-ocr/zz-pipe"},
      {"no program", {folder("other"), file("other/file", "x")}, "无法解开安装包：kelsa-ocr 文件夹以外的路径 other"},
      {"an empty folder", {folder("kelsa-ocr")}, "安装包里没有 kelsa-ocr/kelsa-ocr"},
      {"the program a folder",
       {folder("kelsa-ocr"), folder("kelsa-ocr/kelsa-ocr")},
       "安装包里没有 kelsa-ocr/kelsa-ocr"},
      {"a link out", with({symlink("kelsa-ocr/lib", victim.string())}), "无法解开安装包：不是文件夹或普通文件"},
      {"the folder a link",
       {symlink("kelsa-ocr", victim.string()), file("kelsa-ocr/kelsa-ocr", "new program")},
       "无法解开安装包：不是文件夹或普通文件"},
      {"a hard link", with({hardlink("kelsa-ocr/again", "kelsa-ocr/kelsa-ocr")}),
       "无法解开安装包：不是文件夹或普通文件"},
      {"a name climbing out", with({file("kelsa-ocr/../../../escaped", "out")}),
       "无法解开安装包：kelsa-ocr 文件夹以外的路径"},
      {"an absolute name", with({file((victim / "planted").string(), "out")}), "无法解开安装包：绝对路径"},
      {"a second folder", with({file("elsewhere/file", "x")}), "无法解开安装包：kelsa-ocr 文件夹以外的路径"},
      {"more bytes than the cap", with({file("kelsa-ocr/big", std::string(1001, 'b'))}),
       "无法解开安装包：解开后超过 1000 字节"},
      {"a member twice", with({file("kelsa-ocr/engine/worker.py", "again")}),
       "无法解开安装包：重复的路径 kelsa-ocr/engine/worker.py"},
      {"more entries than the cap", with({file("kelsa-ocr/a", ""), file("kelsa-ocr/b", ""), file("kelsa-ocr/c", "")}),
       "无法解开安装包：超过 6 项"},
  };
  for (const auto& c : cases) {
    InstallWorld w;
    // Small enough to pass with tiny members: the 1001-byte file alone exceeds it.
    w.plan.unpacked_cap = 1000;
    w.plan.entry_cap = 6;
    const auto installed_before = snapshot(w.installed());
    const auto victim_before = snapshot(victim);
    std::string error = w.install(w.save(craft_package(c.members)));
    // Cut to the expected length, so a case may give just the start of a message that ends in a
    // changing path.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
    EXPECT_EQ(snapshot(w.installed()), installed_before) << c.what;
    // Nothing staged or moved aside is left beside it.
    EXPECT_EQ(w.beside(), std::vector<std::string>{"kelsa-ocr"}) << c.what;
    EXPECT_EQ(snapshot(victim), victim_before) << c.what;
    // The refusal comes before the start check, so nothing from the bad package was run.
    EXPECT_TRUE(w.started.empty()) << c.what;
  }
}

// The modes asked for include set-id and sticky bits, write for everyone, and none at all. The
// folder with mode 0 holds a file, so its own mode must not get in the way of unpacking what lies
// inside.
TEST(UpdateInstall, InstalledFilesCarryNoSetIdBitsAndNoWriteForOthers) {
  InstallWorld w;
  ASSERT_EQ(
      w.install(w.save(craft_package({folder("kelsa-ocr", 03777), file("kelsa-ocr/kelsa-ocr", "new program", 06777),
                                      file("kelsa-ocr/data", "d", 0666), folder("kelsa-ocr/closed", 0),
                                      file("kelsa-ocr/closed/none", "n", 0), file("kelsa-ocr/run", "r", 0100)}))),
      "");
  struct stat st {};
  ASSERT_EQ(::lstat(w.installed().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so 03777 left as it was,
  // or cut only to 0777, would fail.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((w.installed() / "kelsa-ocr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Whatever modes the package was made with: folders 0755, files 0644, or
  // 0755 when marked executable at all.
  for (auto [name, mode] : {std::pair{"data", 0644u}, std::pair{"closed", 0755u}, std::pair{"closed/none", 0644u},
                            std::pair{"run", 0755u}}) {
    // For "closed/none" this also needs the folder above to be searchable.
    ASSERT_EQ(::lstat((w.installed() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
}
