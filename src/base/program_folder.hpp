// The program's folder: the application folder that an update replaces
// whole, found from the running program's path. The start keeps the data
// folder out of it and the updater replaces it; it lies beneath both so
// that neither reaches into the other's folder for it.
#pragma once

#include <filesystem>
#include <optional>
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

// The folder an update replaces: the nearest application folder that holds
// `executable` (its own folder, or one further up); none when no folder up
// from it is one, or the one found lies in an updater folder. An application
// folder is named like the package's folder, or under any name holds the
// application's program and the list of what its package brought. Nothing
// else is ever taken for it: a copy made without its hidden list, or a
// program run from elsewhere, updated into some other folder, would restart
// on its old version and leave a second copy behind.
std::optional<std::filesystem::path> containing(const std::filesystem::path& executable);

// The running program's: containing(host::program_path()).
std::optional<std::filesystem::path> of_this_program();
// Tests only: the folder of_this_program() answers from now on (none: found
// again from the program's path). A test program runs from a build folder,
// which is no application folder.
void set_for_tests(std::optional<std::filesystem::path> folder);

// Whether `path` is `folder` or lies in it, links resolved: a data folder
// there would go with the replaced copy.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace program_folder
