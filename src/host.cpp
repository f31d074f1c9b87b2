/*
 * Works out the application's data folder path from environment variables, without creating it.
 */
#include "host.hpp"

#include "env.hpp"

namespace host {

std::optional<std::filesystem::path> xdg_app_data_dir() {
  namespace fs = std::filesystem;
  // An empty or relative value counts as unset and falls through to HOME.
  if (auto data = env::get("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    return fs::path(*data) / kAppIdentifier;
  }
  if (auto home = env::get("HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / ".local" / "share" / kAppIdentifier;
  }
  return std::nullopt;
}

}  // namespace host
