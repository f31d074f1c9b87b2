/*
 * Serves the embedded front end out of a table in memory and decides which addresses may go to the
 * system. A request path is normalised by lookup, matched against the table through find, then
 * decompressed afresh for that request, and labelled with a type taken from the entry that
 * matched. No state is kept between calls, so the table passed in is the only thing the answers
 * depend on.
 */
#include "startup/app_config.hpp"

#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

#include "base/host.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace app_config {
namespace {

// Compares byte for byte, case included; of two entries with the same path the first wins. The
// result points into the caller's table.
const Asset* find(std::span<const Asset> assets, std::string_view path) {
  for (const Asset& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Both spans are borrowed, not copied, so the table and the icon must outlive the configuration.
Config build(std::span<const Asset> assets, std::span<const unsigned char> icon_png) {
  Config config;
  config.identifier = host::kAppIdentifier;
  config.version = version::current();
  config.assets = assets;
  config.icon_png = icon_png;
  return config;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t available_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  std::array<uint8_t, 65536> buffer;
  BrotliDecoderResult result;
  do {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Only the filled part of the buffer is added: with 5536 bytes of room left, 60000 are
    // appended.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early (needs more input) or has bytes after its end is damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::optional<ServedFile> lookup(std::span<const Asset> assets, std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  // The trailing slash went before decoding and the leading one goes after it, so "/docs/" becomes
  // "docs", while "docs%2F" keeps its decoded slash. A lone "/" ends up empty.
  std::string path = text::lossy_utf8(text::percent_decode(raw));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const Asset* asset = find(assets, path);
  if (!asset) asset = find(assets, path + ".html");
  if (!asset) asset = find(assets, path + "/index.html");
  // A path that matches nothing gets the start page rather than a failure.
  if (!asset) asset = find(assets, "index.html");
  if (!asset) return std::nullopt;
  auto bytes = brotli_decompress({asset->data, asset->size});
  if (!bytes) return std::nullopt;
  // Path and type come from the entry found: "/about" answered by "about.html" is sent as HTML,
  // though the request has no extension.
  return ServedFile{std::string(asset->path), std::string(mime_type(asset->path)), std::move(*bytes)};
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  auto slash = path.rfind('/');
  // Only the last path segment counts, so the dot in "v1.2/readme" is not taken for an extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension keeps its dot and is lowered to match the table: "LOGO.PNG" gives ".png".
    std::string ext = text::ascii_lower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

bool url_allowed(std::string_view url) {
  // The prefix must stand at the very start, so a relative address or a leading space is refused.
  return starts_with_nocase(url, "mailto:") || starts_with_nocase(url, "tel:") || starts_with_nocase(url, "http://") ||
         starts_with_nocase(url, "https://");
}

}  // namespace app_config
