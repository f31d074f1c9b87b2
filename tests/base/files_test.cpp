#include "base/files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Names are cut at whole characters to leave room for what follows them,
// and every name made can be created.
TEST(FilesNames, AStemIsCutAtAWholeCharacterToFitItsSuffix) {
  const struct {
    std::string stem, suffix, name;
  } cases[] = {
      {"scan", ".txt", "scan.txt"},
      {repeated("a", 251), ".txt", repeated("a", 251) + ".txt"},
      {repeated("a", 252), ".txt", repeated("a", 251) + ".txt"},
      // 252 bytes of three-byte letters: the last letter goes whole.
      {repeated("ཀ", 84), ".txt", repeated("ཀ", 83) + ".txt"},
      {"a" + repeated("ཀ", 84), ".txt", "a" + repeated("ཀ", 83) + ".txt"},
      {"ab" + repeated("ཀ", 84), ".txt", "ab" + repeated("ཀ", 83) + ".txt"},
      {"abc", repeated("x", 300), repeated("x", 300)},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    std::string name = files::fit_name(c.stem, c.suffix);
    EXPECT_EQ(name, c.name) << c.stem.size() << " + " << c.suffix.size();
    if (name.size() <= files::kMaxNameBytes) {
      EXPECT_EQ(files::write_file(tmp.path / name, "x", 0644), 0) << name;
    }
  }
}

TEST(FilesReplace, WritesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir("kelsa-files");
  fs::path target = dir.path / "a.json";
  fs::path temp = dir.path / ".a.json.tmp";
  std::ofstream(target) << "old";
  ASSERT_EQ(files::replace_atomically(target, temp, "new"), 0);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(temp));
}

// A folder under the target's name makes the rename fail after the temporary
// file was written: the error is the rename's, and the temporary file is
// removed unless the caller keeps it.
TEST(FilesReplace, FailedRenameReportsErrnoAndCleansUpAsAsked) {
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove);
    TempDir dir("kelsa-files");
    fs::path target = dir.path / "a.json";
    fs::create_directories(target / "inside");
    fs::path temp = dir.path / ".a.json.tmp";
    int err = files::replace_atomically(target, temp, "bytes", {.remove_temp_on_failure = remove});
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(fs::exists(temp), !remove);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
  }
}

// An exclusive temporary file gets exactly its mode whatever the umask, and a
// file already under its name is someone else's: refused and left alone.
TEST(FilesReplace, ExclusiveTemporaryFileHasExactModeAndNeverTakesAnExistingOne) {
  TempDir dir("kelsa-files");
  fs::path target = dir.path / "key";
  mode_t old_mask = ::umask(0277);
  int err = files::replace_atomically(target, dir.path / ".key.tmp", "secret", {.mode = 0600, .exclusive = true});
  ::umask(old_mask);
  ASSERT_EQ(err, 0);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::path taken = dir.path / ".taken.tmp";
  std::ofstream(taken) << "theirs";
  EXPECT_EQ(files::replace_atomically(target, taken, "other", {.mode = 0600, .exclusive = true}), EEXIST);
  EXPECT_EQ(read_file(taken), "theirs");
  EXPECT_EQ(read_file(target), "secret");
}

void on_signal(int) {}

// Signals without SA_RESTART cut a blocking write to a small pipe short or
// make it fail with EINTR; every byte must still arrive, once and in order.
TEST(FilesWriteAll, GoesOnAfterShortWritesAndInterruptions) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);

  std::atomic<int> result{-1};
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    result = files::write_all(fds[1], bytes);
    ::close(fds[1]);
    finished = true;
  });
  pthread_t writer_handle = writer.native_handle();
  std::string received;
  char buf[1000];
  for (;;) {
    if (!finished) pthread_kill(writer_handle, SIGUSR1);
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(received == bytes) << received.size() << " of " << bytes.size() << " bytes";
}

TEST(FilesWriteAll, ReportsTheErrnoOfAFailedWrite) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  EXPECT_EQ(files::write_all(fds[1], "data"), EPIPE);
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
