#include "net/update.hpp"

#include <fcntl.h>

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "net/update/folders.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

kelsa::Error cannot_save(std::string_view reason) {
  return kelsa::Error(kelsa::ErrorKind::Failed, fmt::format("无法保存安装包：{}", reason));
}

struct SavedPackage {
  fs::path dir;
  fs::path file;
  FolderLock held;  // the folder is in use for as long as this lives
};

// A fresh private folder of its own: the verified package must still be
// the one that is unpacked, and nothing found at a fixed name in the shared
// temporary folder is ever used. It is held (locked) until it is removed, so
// that a later start or update removes it only when a killed installation
// left it.
kelsa::Result<SavedPackage> save_package(const fs::path& temp_dir, const std::string& name,
                                         const std::string& package) {
  FolderLock held;
  kelsa::Result<fs::path> updater_dir = make_held_dir(temp_dir, kTempPrefix, held);
  if (!updater_dir) return cannot_save(updater_dir.error().message());
  fs::path saved = *updater_dir / name;
  if (int write_error = files::write_file(saved, package, 0600, O_EXCL | O_NOFOLLOW)) {
    remove_tree(*updater_dir);
    return cannot_save(text::os_error(write_error));
  }
  return SavedPackage{*updater_dir, saved, std::move(held)};
}

// The package this build installs, as the manifest names it: where it is
// downloaded from and the digest it must match.
struct PackageToFetch {
  std::string name;
  std::string url;
  std::array<uint8_t, 32> sha256{};
};

kelsa::Result<PackageToFetch> package_to_fetch(const Manifest& manifest, std::string_view manifest_at) {
  kelsa::Result<std::array<uint8_t, 32>> expected = decode_sha256(
      manifest.packages.at(std::string(kThisTarget)).sha256);
  if (!expected) return expected.error();
  kelsa::Result<std::string> name = package_name(manifest.version, kThisTarget);
  if (!name) return name.error();
  kelsa::Result<std::string> url = package_url(manifest_at, *name);
  if (!url) return url.error();
  if (kelsa::Status allowed = check_package_url(*url); !allowed) return allowed.error();
  return PackageToFetch{std::move(*name), std::move(*url), *expected};
}

// The manifest, when it offers this build a newer version that can be
// installed here; said before the download, not after it.
kelsa::Result<Manifest> installable_manifest(const InstallPlan& plan) {
  kelsa::Result<Manifest> manifest = load_manifest();
  if (!manifest) return manifest;
  // Compared with the installed copy, which another program of this install
  // may have updated already.
  if (!status_from(*manifest, installed_version(plan)).available) {
    return kelsa::Error(kelsa::ErrorKind::Refused, "没有需要安装的新版本");
  }
  if (kelsa::Status installable = cannot_install(plan); !installable) return installable.error();
  return manifest;
}

// The package downloaded and its digest checked, saved in its own folder.
kelsa::Result<SavedPackage> fetch_verified(host::Host* host, const PackageToFetch& wanted, const fs::path& temp_dir) {
  report(host, "正在下载安装包…", 1);
  kelsa::Result<std::string> package = download_package(host, wanted.url);
  if (!package) return package.error();
  report(host, "正在核对 SHA-256…", 96);
  if (kelsa::Status verified = check_sha256(*package, wanted.sha256); !verified) return verified.error();
  report(host, "校验通过，正在安装…", 100);
  return save_package(temp_dir, wanted.name, *package);
}

}  // namespace

kelsa::Result<Installed> download_verified(host::Host* host, const InstallPlan& plan) {
  UPDATE_CANCEL.store(false);
  if (restart_pending()) return kelsa::Error(kelsa::ErrorKind::Refused, std::string(kRestartPending));
  clean_leftovers(plan);
  const std::string manifest_at = manifest_url();
  report(host, "正在读取更新清单…", 0);
  kelsa::Result<Manifest> manifest = installable_manifest(plan);
  if (!manifest) return manifest.error();
  kelsa::Result<PackageToFetch> wanted = package_to_fetch(*manifest, manifest_at);
  if (!wanted) return wanted.error();
  kelsa::Result<SavedPackage> saved = fetch_verified(host, *wanted, plan.temp_dir);
  if (!saved) return saved.error();
  // Installed or not, the saved package has served: its folder goes.
  kelsa::Result<fs::path> program = install_verified(saved->file, saved->dir, plan, manifest->version);
  remove_tree(saved->dir);
  if (!program) return program.error();
  return Installed{saved->file, *program};
}

}  // namespace update
