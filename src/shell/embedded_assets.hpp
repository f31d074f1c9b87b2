// The front end and the window icon, compressed into the program at build
// time by tools/embed-assets (generated source in the build folder).
#pragma once

#include <span>

#include "startup/app_config.hpp"

namespace shell {

std::span<const app_config::Asset> embedded_assets();
std::span<const unsigned char> window_icon_png();

}  // namespace shell
