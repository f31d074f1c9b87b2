// Unpacking the verified package in process, with libarchive: folders and
// regular files only, every name checked, within caps on its size and
// entries.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.hpp"

namespace update {

// The unpacked package: a real one holds about ten files and 10 MB.
constexpr uint64_t kUnpackedCap = 512ull * 1024 * 1024;  // bytes
constexpr uint64_t kEntryCap = 20000;  // files and folders

struct UnpackCaps {
  uint64_t bytes = kUnpackedCap;
  uint64_t entries = kEntryCap;
};

// Unpacks the package into `into` (a fresh folder): folders and regular
// files only, no owners, no set-id or sticky bits and no write access for
// others, within the caps, and on disk before it returns. Fails with the
// reason for the first refusal or failure.
kelsa::Status unpack(const std::filesystem::path& package, const std::filesystem::path& into, UnpackCaps caps);

}  // namespace update
