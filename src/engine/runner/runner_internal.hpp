// What the runner's stages share: how paths are sent and shown, the file
// tests of a job's folder, and which pages a run still has to read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "store/jobs/jobs.hpp"

namespace runner::internal {

// The engine gets paths as UTF-8 text; a path without one is never sent.
std::optional<std::string> utf8_path(const std::filesystem::path& p);
// A path as the user reads it in a message or the log.
std::string display(const std::filesystem::path& p);
// A regular file, links followed; false for anything else or an error.
bool is_regular(const std::filesystem::path& p);
// The system's text of an error, as the log and the messages give it.
std::string system_text(const std::error_code& ec);

// A page the run still has to recognise: not done, not left out, not edited
// by hand.
bool still_to_recognise(const jobs::PageState& page);

}  // namespace runner::internal
