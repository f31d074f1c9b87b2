// The program's own ZIP writer: every entry stored uncompressed, the whole
// archive built in memory in one pass. It serves the Word package and the
// HTTP API's bundle of several download files.
//
// Every entry is dated 1980-01-01 00:00 (the earliest DOS date), so an
// archive's bytes depend only on the names and contents given; names are written as given (UTF-8, flag bit
// 11), with no directory entries added and duplicates kept. Entries are
// marked as made on Unix, plain files of mode 0644.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zip {

struct Entry {
  std::string name;
  std::string content;
};

// The classic format's bounds (no ZIP64): 65535 entries, 65535-byte names,
// sizes and offsets below 4 GiB.
inline constexpr size_t kMaxEntries = 0xFFFF;
inline constexpr size_t kMaxNameBytes = 0xFFFF;
inline constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

// CRC-32 as ZIP computes it (reflected 0xEDB88320, inverted in and out).
uint32_t crc32(std::string_view bytes);

// The archive's bytes, or, beyond the format's bounds only, an
// ErrorKind::TooLarge: an archive the classic format cannot describe is
// refused rather than written with wrapped-around sizes, which every reader
// would take for a damaged file.
kelsa::Result<std::string> build_zip(std::vector<Entry> entries);

// Reads every input file whole (the first unreadable one fails the call and
// nothing is written), names each entry after the file's last path
// component (invalid UTF-8 replaced; "file" when there is none), then creates
// or truncates `output` and writes the archive. Not atomic: a failed write
// can leave a partial file. An archive beyond the bounds gives
// std::errc::file_too_large before the output is touched.
[[nodiscard]] std::error_code write_zip(const std::filesystem::path& output,
                                        const std::vector<std::filesystem::path>& inputs);

}  // namespace zip
