#pragma once

// The updater's failures by kind, shared by its stages: each message is the
// text the page shows.

#include <string>
#include <utility>

#include "base/result.hpp"

namespace update {

inline kelsa::Error refused(std::string message) { return kelsa::Error(kelsa::ErrorKind::Refused, std::move(message)); }
inline kelsa::Error failed(std::string message) { return kelsa::Error(kelsa::ErrorKind::Failed, std::move(message)); }

}  // namespace update
