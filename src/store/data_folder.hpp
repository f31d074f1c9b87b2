// Where data folders lie in relation to each other. A job or book folder is
// removed whole when its job or book is deleted or expires, so a data folder
// placed inside another's job or book store (or inside its own) is removed
// with it; such a choice of data folder is refused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace data_folder {

// How far below each of a folder's stores data_folder_in_stores looks: the
// levels of folders (a job folder is 1, its cut-outs of one page 3), and the
// folder entries read in all, each folder among them looked into once. A
// folder chosen whole (a home folder whose books/ is a library) is looked at
// this far and no further: the cost is in the folders looked into.
inline constexpr size_t kSearchDepth = 4;
inline constexpr size_t kSearchEntries = 4'000;

// Whether `dir` is a data folder, known by what a program leaves there, in
// use or not: the lock file, a job or book record in its stores, or the
// settings file beside a store (the application folder).
bool is_data_folder(const std::filesystem::path& dir);

// The store (a data folder's jobs/ or books/) that `folder` is or lies in,
// found by walking up its path; none when it lies in no store.
std::optional<std::filesystem::path> enclosing_store(const std::filesystem::path& folder);

// A data folder in `dir`'s own stores, or a store that is one, looked for
// breadth first within kSearchDepth and kSearchEntries of each store; none
// when none is found within them.
std::optional<std::filesystem::path> data_folder_in_stores(const std::filesystem::path& dir);

}  // namespace data_folder
