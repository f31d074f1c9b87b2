// The self-updater: the update manifest, versions and package rules, and the
// verified download and installation of a package.
//
// Nothing is installed unchecked: the package must come from the allow-listed
// update server, stay within the size cap and match the SHA-256 digest that
// the manifest (itself read over https) gives for it before anything is
// written to disk.
//
// On Linux the package is a gzip-compressed tar archive holding the
// application folder, unpacked in process beside the installed folder and
// swapped in by renames, so that a failure at any step leaves the installed
// program as it was.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace host {
class Host;
}
namespace net {
struct Url;
struct Request;
}  // namespace net

namespace update {

constexpr std::string_view kThisTarget = "x86_64-unknown-linux-gnu";

constexpr std::string_view kUpdateHost = "updates.kelsa-ocr.app";
constexpr std::string_view kLocalManifestUrl = "http://127.0.0.1:3035/ocr/downloads/latest.json";
constexpr std::string_view kProductionManifestUrl = "https://updates.kelsa-ocr.app/ocr/downloads/latest.json";
constexpr std::string_view kLocalPackageBase = "http://127.0.0.1:3035";
constexpr std::string_view kProductionPackageBase = "https://updates.kelsa-ocr.app";

constexpr uint64_t kSizeCap = 419430400;  // 400 MiB, inclusive
constexpr uint64_t kUnstatedScale = 125829120;  // 120 MiB count as 90 % without a length
constexpr size_t kMaxNotes = 400;  // characters
constexpr uint64_t kManifestCap = 64 * 1024;  // bytes; a real manifest is well under 2 KiB
// The unpacked package: a real one holds about ten files and 10 MB.
constexpr uint64_t kUnpackedCap = 512ull * 1024 * 1024;  // bytes
constexpr uint64_t kEntryCap = 20000;  // files and folders

// Set by cancel_update, cleared by install_update, swapped back by the
// download at every piece.
extern std::atomic<bool> UPDATE_CANCEL;

// A refusal; what() is the text the page shows.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PackageFile {
  std::string sha256;
};

struct Manifest {
  std::string version;
  std::string notes;
  std::map<std::string, PackageFile> packages;
};

struct UpdateStatus {
  std::string current;
  std::string latest;
  bool available = false;
  std::string notes;
};
json::Ordered to_json(const UpdateStatus& status);

// This build's version ("0.1.9").
std::string_view current_version();

// The local test manifest when KELSA_OCR_UPDATE_URL names exactly it; the
// production manifest otherwise.
std::string manifest_url();

// The updater's request for `url`: 120 seconds for the whole exchange, and
// at most one redirect, only to an allow-listed URL.
net::Request client(std::string url);

bool allowed_update_url(const net::Url& url);
bool allowed_update_url(std::string_view url);

// The manifest's text; throws Error("更新清单格式无效").
Manifest parse_manifest(std::string_view text);
// Fetches and checks the manifest; throws Error with the page's text.
Manifest load_manifest();

std::optional<std::array<uint32_t, 3>> parse_version(std::string_view text);
// Available when the manifest's version is newer than `installed` (this
// build's version when not given).
UpdateStatus status_from(const Manifest& manifest);
UpdateStatus status_from(const Manifest& manifest, std::string_view installed);
// Whether `version` is newer than `than`; an unreadable one never is.
bool newer_version(std::string_view version, std::string_view than);
// Throws Error("版本号无效", "这个系统没有对应的安装包").
std::string package_name(std::string_view version, std::string_view target);
// Throws Error("安装包名称无效", "更新地址不在允许范围内").
std::string package_url(std::string_view manifest_url, std::string_view name);
// Throws Error("清单里的校验值无效").
std::array<uint8_t, 32> decode_sha256(std::string_view text);
// Compares every byte, whatever differs first.
bool digest_matches(std::span<const uint8_t> digest, const std::array<uint8_t, 32>& expected);

// The download's percent after `total` bytes: of the stated length up to 92,
// else of 120 MiB up to 90.
unsigned download_percent(uint64_t total, std::optional<uint64_t> stated);

// Emits "update-progress" {hint, percent}; a failed emission is ignored.
void report(host::Host* host, std::string_view hint, unsigned percent);

// Where an installation reads and writes. system() is the real one; tests
// give folders of their own.
struct InstallPlan {
  // Where the updater makes its own fresh, private folder for the downloaded
  // package: the system temporary folder.
  std::filesystem::path temp_dir;
  // The running program as it was started (host::program_path()); empty
  // when unknown. It names the folder an update replaces.
  std::filesystem::path executable;
  // Where to install when the program does not run from an installed folder.
  std::filesystem::path default_target;
  // The most the unpacked package may hold.
  uint64_t unpacked_cap = kUnpackedCap;
  uint64_t entry_cap = kEntryCap;
  // Runs the newly installed `program` to see that it starts and is
  // `version`; an error with the message for the page when it is not.
  std::function<kelsa::Status(const std::filesystem::path& program, std::string_view version)> check_start;
  static InstallPlan system();
};

// The application folder's name, inside the package and where it is
// installed, and the program it must hold.
constexpr std::string_view kBundleName = "kelsa-ocr";
constexpr std::string_view kBundleMarker = "kelsa-ocr";
// The replaced copy, kept beside the installed one until a later update's
// new copy is in place and has started, is named after the installed folder
// with this suffix ("kelsa-ocr-previous"): a folder of another name, the
// backup itself among them, never takes another copy's backup.
constexpr std::string_view kPreviousSuffix = "-previous";

// The list a copy keeps of the files its package brought (one relative path
// a line), written by the package build and again by the updater into each
// new copy: what an installed copy holds beyond it is the user's, and an
// update carries it over.
constexpr std::string_view kPackageListName = ".kelsa-ocr-files";

// The folder to install over: the nearest application folder that holds the
// running executable (its own folder, or one further up), unless it lies in
// an updater folder; else the plan's default target. An application folder
// is named like the package's folder, or under any name holds the
// application's program and the list of what its package brought.
std::filesystem::path install_target(const InstallPlan& plan);

// Removes what an installation that was killed left: its downloaded package
// in the temporary folder, and its staging folder beside the install (whose
// copy becomes the backup when the swap had taken place). Only folders of the
// names the updater makes, of this user, that no live installation holds.
// Run by check_update, which the page sends at every start, and before every
// installation.
void clean_leftovers(const InstallPlan& plan);

// Why an update cannot be installed, said before anything is downloaded:
// one was installed already and the restart is pending, or no folder can be
// made beside the install target (a read-only disk, a file in the way).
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

// Whether `path` is the folder an update replaces or lies in it: a data
// folder there would go with the replaced copy.
bool inside_program_folder(const std::filesystem::path& path, const InstallPlan& plan = InstallPlan::system());

// What an installation leaves for the caller: where the package was saved
// (its folder is removed once it is installed), and the new copy's program,
// which the restart starts.
struct Installed {
  std::filesystem::path package;
  std::filesystem::path program;
};

// Reads the manifest, downloads this build's package with progress events
// and the cancel flag, verifies its size and digest, saves it in a fresh
// private folder and installs it. Throws Error.
Installed download_verified(host::Host* host, const InstallPlan& plan);

// Installs a saved package that lies in `updater_dir` (the folder made for
// it): unpacked beside the target, started once where it was staged to check
// it is `version`, given whatever the installed folder holds beyond the
// package's own entries, and swapped in by renames; on any failure the
// installed copy is as it was and nothing staged is left. The replaced copy
// becomes the one backup (kelsa-ocr-previous beside kelsa-ocr). Returns the
// new copy's program.
// Throws Error.
std::filesystem::path install_verified(const std::filesystem::path& package, const std::filesystem::path& updater_dir,
                                       const InstallPlan& plan, std::string_view version);

}  // namespace update
