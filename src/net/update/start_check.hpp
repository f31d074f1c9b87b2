// The new copy's first start, where it was staged, before anything of the
// installed copy is touched.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace update {

// Runs `program --version` and compares its answer, within a time limit. The
// program leads a process group of its own, ended whole once it is done: a
// new program that leaves a process behind (or hangs) leaves nothing running.
kelsa::Status run_version_check(const std::filesystem::path& program, std::string_view version);

}  // namespace update
