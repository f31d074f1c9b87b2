// Putting the new copy in the installed one's place by renames, and keeping
// the replaced copy as the one backup.
#pragma once

#include <filesystem>
#include <string_view>

namespace update {

// The replaced copy, kept beside the installed one until a later update's
// new copy is in place and has started, is named after the installed folder
// with this suffix ("kelsa-ocr-previous"): a folder of another name, the
// backup itself among them, never takes another copy's backup.
constexpr std::string_view kPreviousSuffix = "-previous";

// Where the copies lie after the new one was put in the target's place.
struct Swap {
  std::filesystem::path fresh;  // where the new copy was staged
  std::filesystem::path target;
  std::filesystem::path replaced;  // where the replaced copy lies now; empty when there was none
};

// Puts the staged copy in the target's place: in one step, exchanging the
// two, where the file system can; else by two renames, the first undone when
// the second fails. 0 or an errno, the target then being as it was.
[[nodiscard]] int swap_in(Swap& swap, bool target_exists);

// Makes the replaced copy the one backup, named after the installed folder
// (`kelsa-ocr-previous`): the backup of an earlier update is first moved into
// the staging folder in one step (so a backup is never left half-deleted),
// then the staging folder goes whole. What cannot be moved or removed is
// logged by path.
void keep_previous(const Swap& swap, const std::filesystem::path& parent, const std::filesystem::path& staging);

}  // namespace update
