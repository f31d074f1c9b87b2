// Reading and writing files: the whole-file read, the write loop, flushing to
// disk and the atomic replace through a temporary file, shared by every module
// that stores, exports or serves something. Every function that can fail
// returns 0 or the error number of the step that failed, so that each caller
// words the failure in its own error type.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace files {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now, reporting the error a deferred write may surface at close.
  [[nodiscard]] int close_now();
};

// True when `inner` lies below `outer`, comparing whole components (both
// taken as written: canonicalise first where links matter).
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The longest name a folder entry may have, in bytes (NAME_MAX).
inline constexpr size_t kMaxNameBytes = 255;

// `stem` followed by `suffix`, the stem cut at a whole UTF-8 character so
// that the name takes at most kMaxNameBytes: a name the user may give a
// file, with an extension or a temporary file's ending added, may pass it.
std::string fit_name(std::string_view stem, std::string_view suffix);

struct ReadOptions {
  // Reads at most this many bytes. A caller with a size cap asks for one
  // byte more than it allows and refuses a longer result, without reading a
  // huge file whole.
  size_t limit = SIZE_MAX;
  // Refuses what is not a regular file (EINVAL), checked on the open
  // descriptor: opening or reading a FIFO or a device may block or never end.
  bool regular_only = false;
};

// What stands at `path` (links followed) when it is neither missing, a
// regular file nor a folder: "管道", "设备", "套接字" or "特殊文件"; empty
// otherwise. A user's chosen target of that kind is refused: a write through
// a temporary file would put a regular file in its place, a plain write would
// wait for a reader of a pipe or hand the bytes to a device.
std::string_view special_file_kind(const std::filesystem::path& path);

// Reads the file at `path` into `out` (replacing what it held), going on
// after short reads and EINTR.
[[nodiscard]] int read_file(const std::filesystem::path& path, std::string& out, const ReadOptions& options = {});

// Writes all of `bytes`, going on after short writes and EINTR.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// Creates or truncates `path` with `mode` (before the umask), writes `bytes`
// and closes it; `extra_flags` are added to the open flags. On failure what
// was written stays.
[[nodiscard]] int write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                             int extra_flags = 0);

// A file or folder known by what it is, not by its path: its device and
// inode. A store keeps working by the path it was opened on, and asks before
// each write whether the path still leads to the folder it opened: one moved
// or removed meanwhile (and perhaps another made under its name) must not
// receive the writes meant for it.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
// What `path` leads to now (links followed); none when it cannot be looked at.
std::optional<FileId> file_id(const std::filesystem::path& path);

// Flushes a folder's entries (a rename in it) to disk.
[[nodiscard]] int fsync_dir(const std::filesystem::path& dir);

struct ReplaceOptions {
  mode_t mode = 0644;
  // The temporary file must be new (O_EXCL) and gets exactly `mode` whatever
  // the umask: for files no one else may read, even for an instant.
  bool exclusive = false;
  // Removes the temporary file when a step after its creation fails.
  bool remove_temp_on_failure = true;
  // Flushes the folder after the rename; its failure is not reported, the
  // new file is in place by then.
  bool sync_dir = true;
};

// Replaces `target` with `bytes`: writes and flushes `temp` (which must be in
// the same folder), renames it onto `target`, flushes the folder. A reader or
// a crash sees the old file or the new one, never a short one.
[[nodiscard]] int replace_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view bytes, const ReplaceOptions& options = {});

}  // namespace files
