// What the updater fetches from the update server: the manifest and the
// package, each only from the allow-listed server, within its size cap.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/update/manifest.hpp"

namespace host {
class Host;
}
namespace net {
struct Url;
struct Request;
}  // namespace net

namespace update {

constexpr std::string_view kUpdateHost = "updates.kelsa-ocr.app";
constexpr std::string_view kLocalManifestUrl = "http://127.0.0.1:3035/ocr/downloads/latest.json";
constexpr std::string_view kProductionManifestUrl = "https://updates.kelsa-ocr.app/ocr/downloads/latest.json";
constexpr std::string_view kLocalPackageBase = "http://127.0.0.1:3035";
constexpr std::string_view kProductionPackageBase = "https://updates.kelsa-ocr.app";

constexpr uint64_t kSizeCap = 419430400;  // 400 MiB, inclusive
constexpr uint64_t kUnstatedScale = 125829120;  // 120 MiB count as 90 % without a length
constexpr uint64_t kManifestCap = 64 * 1024;  // bytes; a real manifest is well under 2 KiB

// Set by cancel_update, cleared by install_update, swapped back by the
// download at every piece.
extern std::atomic<bool> UPDATE_CANCEL;

// The local test manifest when KELSA_OCR_UPDATE_URL names exactly it; the
// production manifest otherwise.
std::string manifest_url();

// The updater's request for `url`: 120 seconds for the whole exchange, and
// at most one redirect, only to an allow-listed URL.
net::Request client(std::string url);

bool allowed_update_url(const net::Url& url);
bool allowed_update_url(std::string_view url);

// "安装包名称无效", "更新地址不在允许范围内".
kelsa::Result<std::string> package_url(std::string_view manifest_url, std::string_view name);

// The package's URL as the allow-list reads it: "安装包地址不在允许范围内".
kelsa::Status check_package_url(const std::string& url);

// Fetches and checks the manifest; an error with the page's text.
kelsa::Result<Manifest> load_manifest();

// The download's percent after `total` bytes: of the stated length up to 92,
// else of 120 MiB up to 90.
unsigned download_percent(uint64_t total, std::optional<uint64_t> stated);

// Emits "update-progress" {hint, percent}; a failed emission is ignored.
void report(host::Host* host, std::string_view hint, unsigned percent);

// The package at `url`, within the
// size cap, with its progress reported as it arrives; a stop of the user's
// ends it. An error with the page's text.
kelsa::Result<std::string> download_package(host::Host* host, const std::string& url);

// "安装包校验失败，已拒绝打开" unless the package's SHA-256 is `expected`.
kelsa::Status check_sha256(std::string_view package, const std::array<uint8_t, 32>& expected);

}  // namespace update
