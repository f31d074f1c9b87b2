// Installing a verified package: unpacked beside the installed folder,
// started once where it was staged, given the user's files and swapped in by
// renames, so that a failure at any step leaves the installed program as it
// was; and what a killed installation left, cleaned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/update/unpack.hpp"

namespace update {

// Where an installation reads and writes. system() is the real one; tests
// give folders of their own.
struct InstallPlan {
  // Where the updater makes its own fresh, private folder for the downloaded
  // package: the system temporary folder.
  std::filesystem::path temp_dir;
  // The running program as it was started (host::program_path()); empty
  // when unknown. It names the folder an update replaces.
  std::filesystem::path executable;
  // The most the unpacked package may hold.
  uint64_t unpacked_cap = kUnpackedCap;
  uint64_t entry_cap = kEntryCap;
  // Runs the newly installed `program` to see that it starts and is
  // `version`; an error with the message for the page when it is not.
  std::function<kelsa::Status(const std::filesystem::path& program, std::string_view version)> check_start;
  static InstallPlan system();
};

// The folder to install over: program_folder::containing the plan's
// executable. When there is none, no folder is updated: the refusal says so
// (kUnknownProgramFolder and the program's path).
kelsa::Result<std::filesystem::path> install_target(const InstallPlan& plan);
inline constexpr std::string_view kUnknownProgramFolder = "无法确定程序所在的安装文件夹，不能自动更新";

// Removes what an installation that was killed left: its downloaded package
// in the temporary folder, and its staging folder beside the install (whose
// copy becomes the backup when the swap had taken place). Run by
// check_update, which the page sends at every start, and before every
// installation.
void clean_leftovers(const InstallPlan& plan);

// Why an update cannot be installed, said before anything is downloaded:
// one was installed already and the restart is pending, the program's folder
// is not known, or no folder can be made beside the install target (a
// read-only disk, a file in the way).
kelsa::Status cannot_install(const InstallPlan& plan);

// Once an installation succeeded, further ones are refused until the
// program restarts: the new copy sits at the program path and the only
// backup is the copy still running. restart_pending() says so; a restart
// takes the installations' locks for good, this program's and the one on the
// folder holding the install (hold_installs_for_restart), so it never starts
// a program an installation is swapping in or out.
bool restart_pending();
inline constexpr std::string_view kRestartPending = "新版本已经安装，程序即将重新打开";
void hold_installs_for_restart();
// For a host whose restart does not replace the process (the tests'): the
// next installation is allowed again.
void forget_installation();

// The version an update must be newer than: the newer of this build's and
// the one written in the install target's VERSION file. Another program of
// the same install (on a data folder of its own) may have updated the folder
// while this one still runs the old version.
std::string installed_version(const InstallPlan& plan);

// Installs a saved package that lies in `updater_dir` (the folder made for
// it): unpacked beside the target, started once where it was staged to check
// it is `version`, given whatever the installed folder holds beyond the
// package's own entries, and swapped in by renames; on any failure the
// installed copy is as it was and nothing staged is left. The replaced copy
// becomes the one backup (kelsa-ocr-previous beside kelsa-ocr). The new
// copy's program, or an error with the page's text.
kelsa::Result<std::filesystem::path> install_verified(const std::filesystem::path& package,
                                                      const std::filesystem::path& updater_dir, const InstallPlan& plan,
                                                      std::string_view version);

}  // namespace update
