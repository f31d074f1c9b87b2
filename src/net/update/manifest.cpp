/*
 * Turns the update manifest's JSON into a Manifest and answers from it whether a newer version is
 * on offer, what its package is called and which SHA-256 it must have. Outside bytes enter by
 * read_manifest, which checks the encoding, hands the text to parse_manifest, then checks the
 * notes' length and the version. One reading of versions, parse_version, serves that check, the
 * comparison and the package's name, so text it refuses neither counts as newer nor gets into a
 * file name. Nothing is kept between calls, and refusals come back as values.
 */
#include "net/update/manifest.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace update {

namespace {

using json::Reader;

constexpr json::Field<PackageFile> kPackageFields[] = {
    {"sha256", true, [](Reader& r, PackageFile& p) { p.sha256 = r.read_string(); }},
};

constexpr json::Field<Manifest> kManifestFields[] = {
    {"version", true, [](Reader& r, Manifest& m) { m.version = r.read_string(); }},
    {"notes", false, [](Reader& r, Manifest& m) { m.notes = r.read_string(); }},
    {"packages", true,
     [](Reader& r, Manifest& m) {
       r.begin_object("a map");
       std::string target;
       while (r.next_member(target)) {
         // A new value for each target, so nothing read for one carries over to the next.
         PackageFile file;
         json::read_fields(r, file, kPackageFields, "struct PackageFile");
         m.packages[target] = std::move(file);  // a later entry counts
       }
     }},
};

kelsa::Error invalid(std::string message) { return kelsa::Error(kelsa::ErrorKind::Invalid, std::move(message)); }

// Counts the bytes that are not continuation bytes (10xxxxxx), one for each character: "更新" is 6
// bytes and counts 2. Right only on valid UTF-8, which read_manifest checks first.
size_t code_points(std::string_view utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

json::Ordered to_json(const UpdateStatus& status) {
  json::Ordered o = json::Ordered::object();
  o["current"] = status.current;
  o["latest"] = status.latest;
  o["available"] = status.available;
  o["notes"] = status.notes;
  return o;
}

kelsa::Result<Manifest> parse_manifest(std::string_view text) {
  // The strict reader throws from deep in its recursion: its boundary is here.
  try {
    Reader r(text);
    Manifest m;
    json::read_fields(r, m, kManifestFields, "struct Manifest");
    r.finish();
    return m;
  } catch (const json::Error&) {
    return invalid("更新清单格式无效");
  }
}

kelsa::Result<Manifest> read_manifest(std::string_view body) {
  if (!text::is_valid_utf8(body)) return invalid("更新清单格式无效");
  kelsa::Result<Manifest> m = parse_manifest(body);
  if (!m) return m;
  if (code_points(m->notes) > kMaxNotes) return invalid("更新说明过长");
  if (!parse_version(m->version)) return invalid("更新清单的版本号无效");
  return m;
}

std::optional<std::array<uint32_t, 3>> parse_version(std::string_view text) {
  std::array<uint32_t, 3> out{};
  size_t index = 0;
  while (true) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // Tested before `out` is written: a fourth part would land past its end.
    if (index >= 3 || part.empty() || part.size() > 4) return std::nullopt;
    std::string_view digits = part.front() == '+' ? part.substr(1) : part;
    if (digits.empty()) return std::nullopt;
    if (part.size() >= 2 && part.front() == '0') return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');  // at most 4 characters: no overflow
    }
    out[index++] = value;
    // Must come before the step below: npos + 1 wraps to 0, and the last part would be read again.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (index != 3) return std::nullopt;
  return out;
}

UpdateStatus status_from(const Manifest& manifest) { return status_from(manifest, version::current()); }

UpdateStatus status_from(const Manifest& manifest, std::string_view installed) {
  UpdateStatus s;
  s.current = std::string(version::current());
  s.latest = manifest.version;
  s.notes = manifest.notes;
  // A newer version without a package for this target is not offered, though `latest` still names
  // it. `installed` decides only this field; `current` is this build's version whichever is
  // passed.
  s.available = newer_version(manifest.version, installed) && manifest.packages.contains(std::string(kThisTarget));
  return s;
}

bool newer_version(std::string_view version, std::string_view than) {
  auto a = parse_version(version);
  auto b = parse_version(than);
  // Arrays compare from the first number on, as numbers: 1.10.0 is newer than 1.9.9, and equal
  // versions are not newer.
  return a && b && *a > *b;
}

kelsa::Result<std::string> package_name(std::string_view version, std::string_view target) {
  if (!parse_version(version)) return invalid("版本号无效");
  std::string_view suffix;
  if (target == "x86_64-apple-darwin") {
    suffix = "x64.dmg";
  } else if (target == "aarch64-apple-darwin") {
    suffix = "aarch64.dmg";
  } else if (target == "x86_64-pc-windows-msvc") {
    suffix = "windows-x64.zip";
  } else if (target == "x86_64-unknown-linux-gnu") {
    suffix = "linux-x64.tar.gz";
  } else {
    return kelsa::Error(kelsa::ErrorKind::NotFound, "这个系统没有对应的安装包");
  }
  return fmt::format("Kelsa-OCR-{}-{}", version, suffix);
}

kelsa::Result<std::array<uint8_t, 32>> decode_sha256(std::string_view text) {
  std::string_view t = text::trim(text);
  std::optional<std::string> bytes;
  // 64 hex digits make the 32 bytes that the copy below has room for.
  if (t.size() == 64) bytes = text::hex_decode(t);
  if (!bytes) return invalid("清单里的校验值无效");
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool digest_matches(std::span<const uint8_t> digest, const std::array<uint8_t, 32>& expected) {
  return text::constant_time_equals(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                                    std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

}  // namespace update
