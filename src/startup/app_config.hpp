// The program's static configuration: identity, the one window, the embedded
// front end (Brotli-compressed files) and which addresses the page may hand to
// the system opener. Built once at start-up; nothing here touches the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_config {

// One embedded front-end file: its path from the front end's root without a
// leading "/" ("index.html", "assets/index-1234abcd.js") and its Brotli stream.
struct Asset {
  std::string_view path;
  const unsigned char* data;
  size_t size;
};

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = "Kelsa OCR";
  std::string_view page = "index.html";
  int width = 1200;  // logical pixels
  int height = 800;
  int min_width = 900;
  int min_height = 600;
};

struct Config {
  std::string_view product_name = "Kelsa OCR";
  std::string_view version;  // version::current()
  std::string_view identifier;  // reverse DNS; names the per-user application folder
  std::string_view description = "Kelsa Tibetan OCR desktop workspace";
  WindowConfig window;
  std::span<const Asset> assets;
  std::span<const unsigned char> icon_png;  // the window icon, 32 x 32
};

// The configuration over the given embedded files and icon.
Config build(std::span<const Asset> assets, std::span<const unsigned char> icon_png);

// Decompresses one Brotli stream; none when the stream is damaged.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

struct ServedFile {
  std::string path;  // the table path that answered
  std::string mime;
  std::string bytes;
};

// Answers a request path from the table: drop one trailing "/", decode
// percent escapes, drop one leading "/"; empty means index.html. Tried in
// turn: the path, the path + ".html", the path + "/index.html", index.html.
// None only when even index.html is missing (or a stream is damaged).
std::optional<ServedFile> lookup(std::span<const Asset> assets, std::string_view request_path);

// The Content-Type for a file name, by its extension (text types in UTF-8).
std::string_view mime_type(std::string_view path);

// Whether the page may have the system open this address: mailto:, tel:,
// http:// and https:// only (scheme letters compared without case).
bool url_allowed(std::string_view url);

}  // namespace app_config
