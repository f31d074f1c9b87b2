// The self-updater, the one header its callers include: the update manifest
// (net/update/manifest), what is fetched from the update server
// (net/update/download), the unpacking (net/update/unpack) and the
// installation (net/update/install), joined here into the verified download
// and installation of a package.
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

#include <filesystem>

#include "base/result.hpp"
#include "net/update/download.hpp"
#include "net/update/install.hpp"
#include "net/update/manifest.hpp"

namespace host {
class Host;
}

namespace update {

// What an installation leaves for the caller: where the package was saved
// (its folder is removed once it is installed), and the new copy's program,
// which the restart starts.
struct Installed {
  std::filesystem::path package;
  std::filesystem::path program;
};

// Reads the manifest, downloads this build's package with progress events
// and the cancel flag, verifies its size and digest, saves it in a fresh
// private folder and installs it. An error with the page's text.
kelsa::Result<Installed> download_verified(host::Host* host, const InstallPlan& plan);

}  // namespace update
