// The package's files and the user's: what a package brought into its copy,
// listed in the copy itself, and the user's own files carried from the
// installed copy into the new one, so that an update keeps them.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace update {

// What a package brought into its folder: its files, and the folders on
// their way, as relative paths with '/'.
struct PackageFiles {
  std::set<std::string> files;
  std::set<std::string> folders;
  void add(const std::string& file);
};

// The list a copy keeps of what its package brought; none when the copy has
// none (unpacked from a package made before the lists were written).
std::optional<PackageFiles> read_package_list(const std::filesystem::path& folder);

// The files below `folder`, which holds what was just unpacked: folders and
// regular files only.
kelsa::Result<PackageFiles> list_files(const std::filesystem::path& folder);

// Writes what the new copy's package brought into it, for the next update to
// tell the package's files from the user's.
kelsa::Status write_package_list(const std::filesystem::path& folder, PackageFiles& brought);

// Moves what `from` holds beyond what its package brought into `to`, at any
// depth, so that the swap keeps it: the user's own files inside folders the
// package brings as well (engine/my_plugin.py, models/own-weights.npz) as
// much as at the top. Python's caches are not the user's and stay behind. A
// file of the user's where `to` holds one already is not moved but named in
// `clashes`. What was moved is listed in `moved`; on a failure it goes back
// and the reason names the entry.
kelsa::Status carry_over(const std::filesystem::path& from, const std::filesystem::path& to,
                         const PackageFiles& brought, std::vector<std::string>& moved,
                         std::vector<std::string>& clashes);

// Moves the carried files back from `fresh` into `target`.
void put_back(const std::vector<std::string>& carried, const std::filesystem::path& fresh,
              const std::filesystem::path& target);

// The user's files moved from the installed copy `target` into the new one.
// A copy without a list of its own is taken to have brought what the new
// package brings: all else in it is the user's. A file of the user's where
// the new package brings one fails it, with nothing moved.
kelsa::Result<std::vector<std::string>> carry_user_files(const std::filesystem::path& target,
                                                         const std::filesystem::path& fresh,
                                                         const PackageFiles& fresh_files);

}  // namespace update
