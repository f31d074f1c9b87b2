// The program's version. It is written once, in the file VERSION at the top
// of the source tree: the build compiles it into version.cpp alone, the
// engine reads the same file beside its folder, and the page learns it from
// app_info and check_update.
#pragma once

#include <string_view>

namespace version {

// This build's version, three dot-separated numbers ("0.1.9").
std::string_view current();

}  // namespace version
