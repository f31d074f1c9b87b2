#include "export/zip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/files.hpp"
#include "base/text.hpp"

namespace zip {

namespace {

// Eight tables for slicing-by-8: eight input bytes per step instead of one,
// several times faster than the one-table loop on the entries of an archive.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (size_t k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}

constexpr CrcTables kCrc = make_crc_tables();

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kVersion = 20;
// "Made by" Unix: Info-ZIP's unzip takes the names of an archive made on
// MS-DOS for the DOS code page, UTF-8 flag or not, and garbles every name
// outside ASCII. Unix also lets the external attributes carry a file mode,
// which unzip then applies: an ordinary rw-r--r-- file.
constexpr uint32_t kMadeBy = (3u << 8) | kVersion;
constexpr uint32_t kFileMode = 0100644u << 16;
constexpr uint32_t kUtf8Flag = 0x0800;
// Every entry is dated midnight of 1980-01-01, the earliest date the format
// holds: the bytes stay free of the clock, and readers that turn the date
// into a calendar date (Python's datetime(*info.date_time)) can, which they
// cannot with a zero date (month and day 0).
constexpr uint32_t kDosTime = 0;
constexpr uint32_t kDosDate = (0u << 9) | (1u << 5) | 1u;
constexpr size_t kLocalHeader = 30;
constexpr size_t kCentralHeader = 46;
constexpr size_t kEndRecord = 22;

// Checks the bounds before anything is built, so a refusal costs nothing.
kelsa::Error too_large(const char* what) { return kelsa::Error(kelsa::ErrorKind::TooLarge, what); }

kelsa::Status check_bounds(const std::vector<Entry>& entries) {
  if (entries.size() > kMaxEntries) return too_large("too many entries for a ZIP archive");
  uint64_t offset = 0;
  uint64_t central = 0;
  for (const Entry& e : entries) {
    if (e.name.size() > kMaxNameBytes) return too_large("entry name too long for a ZIP archive");
    if (e.content.size() > kMaxOffset) return too_large("entry too large for a ZIP archive");
    // Every local header's offset must fit, and so must the directory's.
    if (offset > kMaxOffset) return too_large("archive too large for a ZIP archive");
    offset += kLocalHeader + e.name.size() + e.content.size();
    central += kCentralHeader + e.name.size();
  }
  if (offset > kMaxOffset || central > kMaxOffset) return too_large("archive too large for a ZIP archive");
  return {};
}

}  // namespace

uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  while (n >= 8) {
    const uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    c = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
        kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) c = kCrc[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {

// The fields the local header and the central record share, in the same
// order: stored (no compression), UTF-8 name, no extra field.
void put_entry_fields(std::string& out, const Entry& e, uint32_t crc) {
  const auto size = static_cast<uint32_t>(e.content.size());
  put16(out, kUtf8Flag);
  put16(out, 0);  // stored
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, static_cast<uint32_t>(e.name.size()));
  put16(out, 0);  // extra
}

// The header before one entry's bytes.
void put_local_header(std::string& out, const Entry& e, uint32_t crc) {
  put32(out, kLocalSignature);
  put16(out, kVersion);
  put_entry_fields(out, e, crc);
}

// The entry's record in the central directory, which points at its local header.
void put_central_header(std::string& out, const Entry& e, uint32_t crc, uint32_t offset) {
  put32(out, kCentralSignature);
  put16(out, kMadeBy);
  put16(out, kVersion);  // needed
  put_entry_fields(out, e, crc);
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, kFileMode);  // external attributes
  put32(out, offset);
  out += e.name;
}

}  // namespace

kelsa::Result<std::string> build_zip(std::vector<Entry> entries) {
  if (kelsa::Status fits = check_bounds(entries); !fits) return fits.error();
  size_t archive_size = kEndRecord;
  size_t central_size = 0;
  for (const Entry& e : entries) {
    archive_size += kLocalHeader + kCentralHeader + 2 * e.name.size() + e.content.size();
    central_size += kCentralHeader + e.name.size();
  }
  std::string archive;
  archive.reserve(archive_size);
  std::string central;
  central.reserve(central_size);

  uint32_t offset = 0;
  for (Entry& e : entries) {
    const uint32_t crc = crc32(e.content);
    put_local_header(archive, e, crc);
    archive += e.name;
    archive += e.content;
    put_central_header(central, e, crc, offset);
    offset += static_cast<uint32_t>(kLocalHeader + e.name.size() + e.content.size());
    // The content is in the archive now; free it before the next entry.
    std::string().swap(e.content);
  }

  const auto count = static_cast<uint32_t>(entries.size());
  const auto central_len = static_cast<uint32_t>(central.size());
  archive += central;
  put32(archive, kEndSignature);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, count);
  put16(archive, count);
  put32(archive, central_len);
  put32(archive, offset);
  put16(archive, 0);
  return archive;
}

std::error_code write_zip(const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs) {
  std::vector<Entry> entries;
  entries.reserve(inputs.size());
  for (const auto& input : inputs) {
    std::string content;
    if (int err = files::read_file(input, content)) return {err, std::generic_category()};
    std::string name = input.filename().string();
    if (name.empty() || name == "." || name == "..") name = "file";
    entries.push_back({text::lossy_utf8(name), std::move(content)});
  }

  kelsa::Result<std::string> archive = build_zip(std::move(entries));
  if (!archive) return std::make_error_code(std::errc::file_too_large);
  if (int err = files::write_file(output, *archive, 0666)) return {err, std::generic_category()};
  return {};
}

}  // namespace zip
