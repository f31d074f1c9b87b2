// The fallback application folder lives in the shared temporary directory:
// it must be this user's alone, or the start fails.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/runner_support.hpp"
#include "startup/startup.hpp"
#include "base/text.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::write_file;

// `lstat` reports on a link itself and not on its target. The mask drops the file type and keeps
// the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PrivateAppDir, CreatesPrivatelyAndRefusesWhatAnotherCouldHavePrepared) {
  fs::path root = make_temp_dir("kelsa-private-dir");
  const kelsa::Error denied = kelsa::Error::from_errno(EACCES);
  const kelsa::Error not_dir = kelsa::Error::from_errno(ENOTDIR);
  // Success becomes an empty optional, so acceptance and each kind of refusal can be checked with
  // the same comparison.
  auto refusal = [](const fs::path& dir) -> std::optional<kelsa::Error> {
    kelsa::Status made = startup::make_private_dir(dir);
    if (made) return std::nullopt;
    return made.error();
  };

  EXPECT_EQ(refusal(root / "fresh"), std::nullopt);
  EXPECT_EQ(mode_of(root / "fresh"), 0700u);
  EXPECT_EQ(refusal(root / "fresh"), std::nullopt);  // ours, private: accepted again

  // The mode is set by a separate `chmod` because the umask shapes what creation gives. A folder
  // open to others is refused, not tightened.
  fs::create_directory(root / "open");
  ::chmod((root / "open").c_str(), 0755);
  EXPECT_EQ(refusal(root / "open"), denied);
  ::chmod((root / "open").c_str(), 0770);
  EXPECT_EQ(refusal(root / "open"), denied);

  write_file(root / "file", "x");
  EXPECT_EQ(refusal(root / "file"), not_dir);
  // The target is the folder accepted above, so the refusal can only be due to the link.
  fs::create_directory_symlink(root / "fresh", root / "link");
  EXPECT_EQ(refusal(root / "link"), not_dir);

  // Giving a folder away needs root, so this part is left out for other users. The mode is already
  // 0700, which leaves the owner as the reason for the refusal.
  if (::geteuid() == 0) {
    fs::create_directory(root / "foreign");
    ::chmod((root / "foreign").c_str(), 0700);
    ASSERT_EQ(::chown((root / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal(root / "foreign"), denied);
  }
  fs::remove_all(root);
}

TEST(PrivateAppDir, SetUpUsesTheRuleOnlyForTheTemporaryFallback) {
  fs::path root = make_temp_dir("kelsa-private-tmp");
  std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", root.c_str(), 1);  // no other thread runs in this test
  // A host without a folder of its own makes `app_dir` fall back to the temporary directory, which
  // now is `root`.
  startup::HeadlessHost host(std::nullopt);
  startup::Options no_runner{.start_runner = false};
  // The steps below create and remove this very path, so the test must stop here if the fallback
  // lies elsewhere.
  ASSERT_EQ(startup::app_dir(host), root / "kelsa-ocr");

  fs::create_directory(root / "kelsa-ocr");
  ::chmod((root / "kelsa-ocr").c_str(), 0777);
  auto refused = startup::setup(host, startup::app_dir(host), no_runner);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "无法创建应用数据目录：" + text::os_error(EACCES));

  // With the open folder gone, the setup creates its own, and the mode can be checked.
  fs::remove(root / "kelsa-ocr");
  auto started = startup::setup(host, startup::app_dir(host), no_runner);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(mode_of(root / "kelsa-ocr"), 0700u);

  // A per-user folder elsewhere keeps the ordinary creation (modes as umask gives).
  fs::create_directory(root / "shared-ok");
  ::chmod((root / "shared-ok").c_str(), 0755);
  // The same mode 0755 was refused in the temporary directory.
  EXPECT_TRUE(startup::setup(host, root / "shared-ok", no_runner).ok());

  // The environment belongs to the whole process, so it is put back for the tests that follow.
  if (old_tmp.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", old_tmp.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
