// The program's folder: the application folder that an update replaces
// whole, found from the running program's path. The start keeps the data
// folder out of it and the updater replaces it; it lies beneath both so
// that neither reaches into the other's folder for it.
#pragma once

#include <filesystem>
#include <string_view>

namespace program_folder {

// The application folder's name, inside the package and where it is
// installed, and the program it must hold.
inline constexpr std::string_view kName = "kelsa-ocr";
inline constexpr std::string_view kProgramName = "kelsa-ocr";

// The list a copy keeps of the files its package brought (one relative path
// a line), written by the package build and again by the updater into each
// new copy: what an installed copy holds beyond it is the user's, and an
// update carries it over.
inline constexpr std::string_view kPackageListName = ".kelsa-ocr-files";

// Where the program is installed when it does not run from an installed
// folder: /opt/kelsa-ocr.
std::filesystem::path default_folder();

// The folder an update replaces: the nearest application folder that holds
// `executable` (its own folder, or one further up), unless it lies in an
// updater folder; else `fallback`. An application folder is named like the
// package's folder, or under any name holds the application's program and
// the list of what its package brought.
std::filesystem::path containing(const std::filesystem::path& executable, const std::filesystem::path& fallback);

// The running program's: containing(host::program_path(), default_folder()).
std::filesystem::path of_this_program();

// Whether `path` is `folder` or lies in it, links resolved: a data folder
// there would go with the replaced copy.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace program_folder
