// One program per data folder: an exclusive advisory lock (flock) on the
// folder itself, and on a lock file in it, held for the life of the process.
// Two programs on one folder would run the same jobs and overwrite each
// other's records.
//
// A restart hands the lock over instead of dropping it: the new process
// inherits the locked descriptor (its number in KELSA_OCR_LOCK_FD) and takes
// it over, so that no third program can slip in between; when the new
// process uses another folder, it locks that one and only then lets the old
// one go.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace data_lock {

inline constexpr std::string_view kFileName = ".kelsa-ocr.lock";
inline constexpr std::string_view kHandOverVariable = "KELSA_OCR_LOCK_FD";

class DataDirLock {
 public:
  // Locks `dir`, taking over a lock handed over by a restart. Refuses with
  // the text the user reads: "数据目录正在被另一个 Kelsa OCR 使用：{dir}"
  // (ErrorKind::Refused) when another program holds it, "无法锁定数据目录：{}"
  // (ErrorKind::Os) when the folder or its lock file cannot be opened or
  // locked.
  static kelsa::Result<std::unique_ptr<DataDirLock>> acquire(const std::filesystem::path& dir);
  // Whether `dir` could be locked now, without keeping the lock: a folder
  // another program holds, or whose lock file cannot be opened, gives the
  // refusal acquire() would. A choice of data folder is checked with it
  // before it is saved, as a folder the next start cannot lock is one the
  // program cannot start on.
  [[nodiscard]] static kelsa::Status check_free(const std::filesystem::path& dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // The locked descriptor to hand over to the program that replaces this
  // one: the folder's (its lock file's where the folder cannot be locked).
  int fd() const { return handed_fd_; }

 private:
  DataDirLock(int handed_fd, int other_fd) : handed_fd_(handed_fd), other_fd_(other_fd) {}
  int handed_fd_;
  int other_fd_;
};

// A lock handed over by the process that started this one, when the variable
// names one: its descriptor, or -1. The variable is forgotten, so that no
// child of this process sees it, and the descriptor made close-on-exec.
int take_handed_over();
// The same at the very start of a program, kept for acquire (which takes it
// through take_handed_over): a program that starts children before its
// set-up (the window's web view helpers) must not pass the lock on to them.
void claim_handed_over();

}  // namespace data_lock
