// The update manifest as the update server sends it: the UTF-8 check, the
// strict JSON reader and the table of its fields, and the checks of its
// notes and version; then what the updater derives from an accepted one. An
// accepted manifest must hold what the updater relies on, or the run stops.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "net/update/manifest.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

size_t code_points(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size: a read past its end is caught.
  std::unique_ptr<char[]> body(new char[size]);
  if (size > 0) std::memcpy(body.get(), data, size);
  std::string_view input(body.get(), size);

  kelsa::Result<update::Manifest> manifest = update::read_manifest(input);
  if (!manifest) {
    require(!manifest.error().message().empty());
    return 0;
  }
  require(text::is_valid_utf8(manifest->version) && text::is_valid_utf8(manifest->notes));
  require(code_points(manifest->notes) <= update::kMaxNotes);
  require(update::parse_version(manifest->version).has_value());
  require(update::package_name(manifest->version, update::kThisTarget).ok());
  for (const auto& [target, file] : manifest->packages) {
    kelsa::Result<std::array<uint8_t, 32>> digest = update::decode_sha256(file.sha256);
    (void)digest;
  }
  update::UpdateStatus status = update::status_from(*manifest, "0.0.1");
  require(status.latest == manifest->version);
  (void)json::compact(update::to_json(status));
  return 0;
}
