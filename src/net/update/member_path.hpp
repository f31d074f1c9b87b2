// The path check of the package's members: a member's name is outside input,
// and only a plain relative path inside the application's folder is
// unpacked.
#pragma once

#include <string>

#include "base/result.hpp"

namespace update {

// The member's path inside the package folder ("kelsa-ocr/engine/worker.py"),
// empty for the package's own root entry ("./"). Refuses, with the reason,
// everything that is not a plain relative path inside that one folder.
kelsa::Result<std::string> member_path(const char* raw);

}  // namespace update
