// What a failure means for a second try, as the engine tells it, the job
// records keep it and the page decides by it: whether to offer a retry of a
// job or a page, and whether a file can ever give a book a page.
#pragma once

#include <optional>
#include <string_view>

namespace kelsa {

enum class FailureKind {
  Damaged,  // the file is damaged or cut short
  Unsupported,  // not a file the engine reads: its format, encryption or size
  Transient,  // a passing failure: a read error, memory, an engine that ended or took too long
  Storage,  // a file could not be written or found where it was kept: a full disk
  Engine,  // a fault of the engine itself, or one it did not name
};

// The words on the wire and on disk: "damaged", "unsupported", "transient",
// "storage", "engine".
constexpr std::string_view to_string(FailureKind kind) {
  switch (kind) {
    case FailureKind::Damaged: return "damaged";
    case FailureKind::Unsupported: return "unsupported";
    case FailureKind::Transient: return "transient";
    case FailureKind::Storage: return "storage";
    case FailureKind::Engine: return "engine";
  }
  return "engine";
}

// None for a word this program does not know (one a later engine or
// program may write): the failure is then told by its text alone.
constexpr std::optional<FailureKind> parse_failure_kind(std::string_view word) {
  for (FailureKind kind : {FailureKind::Damaged, FailureKind::Unsupported, FailureKind::Transient, FailureKind::Storage,
                           FailureKind::Engine}) {
    if (to_string(kind) == word) return kind;
  }
  return std::nullopt;
}

// A second try cannot help: the file itself is the fault.
constexpr bool retry_cannot_help(FailureKind kind) {
  return kind == FailureKind::Damaged || kind == FailureKind::Unsupported;
}

}  // namespace kelsa
