/*
 * Fetches the update manifest and the package, and checks the package's digest. Both downloads
 * build their request through client, which sets the time limit and the redirect rule, and run it
 * with net::perform. The manifest is collected in memory under a cap, while the package streams
 * through a PackageReceiver that counts bytes, reports progress and watches the cancel flag.
 * Callers must check a package's digest before using its bytes, as fetching alone does not do it.
 */
#include "net/update/download.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/host.hpp"
#include "base/http_status.hpp"
#include "base/log.hpp"
#include "net/net_client.hpp"
#include "net/update/failures.hpp"

namespace update {

// A request to stop, read only when a package piece arrives, so a stalled download notices it with
// its next piece or runs into its deadline. Starting an installation clears it.
std::atomic<bool> UPDATE_CANCEL{false};

namespace {

// Covers a whole exchange, its redirect and body included, for the manifest and the package alike.
constexpr auto kClientTimeout = std::chrono::seconds(120);


// On overflow the result is the largest value and the flag is set if one was given; the flag is
// not cleared otherwise, so the caller must start it at false.
uint64_t saturating_mul(uint64_t a, uint64_t b, bool* overflow = nullptr) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    if (overflow) *overflow = true;
    return UINT64_MAX;
  }
  return out;
}

// "404 Not Found", or the bare number of a status without a known phrase.
std::string status_text(int status) {
  std::string_view reason = http_status::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

bool success(int status) { return status >= 200 && status <= 299; }

// The manifest's exchange that did not complete, worded for the page.
kelsa::Error manifest_failure(const net::ExchangeFailure& failure) {
  if (!failure.after_headers) return failed(fmt::format("无法读取更新清单：{}", failure.message));
  // The status was in before the body failed, and it is judged first.
  if (!success(failure.status)) return failed(fmt::format("更新清单返回 {}", status_text(failure.status)));
  // A manifest is a few hundred bytes: a bigger reply is not read into memory.
  if (failure.kind == kelsa::ErrorKind::TooLarge) return refused("更新清单过大，已拒绝读取");
  // What remains is a successful status whose body was cut short, which leaves no readable
  // manifest.
  return kelsa::Error(kelsa::ErrorKind::Invalid, "更新清单格式无效");
}

// The package's bytes as they arrive, and the first refusal of ours, which
// ends the exchange and is what the page reads.
struct PackageReceiver {
  explicit PackageReceiver(host::Host* to) : host(to) {}
  host::Host* host;
  std::string bytes;
  std::optional<uint64_t> stated;
  uint64_t total = 0;
  // Starts at 1 because that figure is reported before the download begins; the first report from
  // here is 2 or more.
  unsigned last_percent = 1;
  // Kept here because perform would return a callback's error with its message but with the kind
  // Failed, losing Cancelled or Refused.
  std::optional<kelsa::Error> refusal;

  kelsa::Error refuse(kelsa::ErrorKind kind, std::string message) {
    refusal = kelsa::Error(kind, std::move(message));
    return *refusal;
  }

  kelsa::Status on_headers(const net::Reply& head) {
    if (!success(head.status)) {
      return refuse(kelsa::ErrorKind::Failed, fmt::format("安装包下载失败 {}", status_text(head.status)));
    }
    // A missing length is accepted, and the count in on_piece then enforces the cap alone. A
    // stated 0 is refused at once.
    if (head.content_length && (*head.content_length == 0 || *head.content_length > kSizeCap)) {
      return refuse(kelsa::ErrorKind::Refused, "安装包大小异常，已拒绝下载");
    }
    stated = head.content_length;
    // The check above bounds this reservation by kSizeCap, whatever length the server states.
    if (stated) bytes.reserve(static_cast<size_t>(*stated));
    return {};
  }

  kelsa::Status on_piece(std::string_view piece) {
    // Reading the flag also clears it, so one request stops one download.
    if (UPDATE_CANCEL.exchange(false)) return refuse(kelsa::ErrorKind::Cancelled, "已停止下载");
    // The sum stops at the largest value instead of wrapping round to a small one that would pass
    // the cap. The cap is tested before appending, so the bytes held never exceed it.
    total = total > UINT64_MAX - piece.size() ? UINT64_MAX : total + piece.size();
    if (total > kSizeCap) return refuse(kelsa::ErrorKind::Refused, "安装包大小异常，已拒绝打开");
    bytes.append(piece);
    unsigned percent = download_percent(total, stated);
    // Only a rise of a whole percent is reported, which spares the page an event for each piece
    // and keeps the figure from going back.
    if (percent > last_percent) {
      report(host, "正在下载安装包…", percent);
      last_percent = percent;
    }
    return {};
  }
};

}  // namespace

// The environment can only choose the known local address, by an exact match; any other value
// gives the production one.
std::string manifest_url() {
  std::optional<std::string> v = env::get("KELSA_OCR_UPDATE_URL");
  if (v && *v == kLocalManifestUrl) return std::string(kLocalManifestUrl);
  return std::string(kProductionManifestUrl);
}

// The local server must name its port, while production may omit it. The test for dots relies on
// parse_url keeping dot segments as written.
bool allowed_update_url(const net::Url& url) {
  bool local = url.scheme == "http" && url.host == "127.0.0.1" && url.port == "3035";
  bool production = url.scheme == "https" && url.host == kUpdateHost && (!url.port || url.port == "443");
  if (!local && !production) return false;
  if (url.has_user || url.has_password) return false;
  if (!url.path.starts_with("/ocr/downloads/")) return false;
  // Encoded dots reach the server decoded: refuse them as well.
  return url.path.find("..") == std::string::npos && url.decoded_path.find("..") == std::string::npos;
}

bool allowed_update_url(std::string_view url) {
  auto parsed = net::parse_url(url);
  return parsed && allowed_update_url(*parsed);
}

net::Request client(std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.timeout = kClientTimeout;
  request.redirect = [](const std::string& target, int followed) -> kelsa::Status {
    // One redirect at most: a second is refused even if its target is allowed.
    if (followed == 0 && allowed_update_url(target)) return {};
    return refused("更新下载被重定向到了不允许的地址");
  };
  return request;
}

// The base is chosen by comparing the whole manifest address, so package and manifest come from
// the same server. The name may not hold a separator or two dots in a row, so even a..b is
// refused.
kelsa::Result<std::string> package_url(std::string_view manifest, std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return kelsa::Error(kelsa::ErrorKind::Invalid, "安装包名称无效");
  }
  std::string_view base;
  if (manifest == kProductionManifestUrl) {
    base = kProductionPackageBase;
  } else if (manifest == kLocalManifestUrl) {
    base = kLocalPackageBase;
  } else {
    return refused("更新地址不在允许范围内");
  }
  return fmt::format("{}/ocr/downloads/{}", base, name);
}

kelsa::Status check_package_url(const std::string& url) {
  kelsa::Result<net::Url> parsed = net::parse_url(url);
  // Passes on the parser's own error, which the allowed_update_url overload taking text would
  // reduce to false.
  if (!parsed) return parsed.error();
  if (!allowed_update_url(*parsed)) return refused("安装包地址不在允许范围内");
  return {};
}

kelsa::Result<Manifest> load_manifest() {
  net::Request request = client(manifest_url());
  request.max_body = kManifestCap;
  auto outcome = net::perform(request);
  if (!outcome) return manifest_failure(outcome.error());
  const net::Reply& reply = *outcome;
  // An exchange that completes is a success for perform whatever its status, so a 404 has to be
  // caught here.
  if (!success(reply.status)) return failed(fmt::format("更新清单返回 {}", status_text(reply.status)));
  return read_manifest(reply.body);
}

unsigned download_percent(uint64_t total, std::optional<uint64_t> stated) {
  // 50 of 100 stated bytes give 4600 / 100 = 46. The limit of 92 holds even if more arrives than
  // was stated, and leaves room for the later steps, reported as 96 and 100.
  if (stated && *stated > 0) return static_cast<unsigned>(std::min<uint64_t>(92, saturating_mul(total, 92) / *stated));
  bool overflow = false;
  // With no stated length the figure grows with the bytes alone and reaches its limit of 90 when
  // total equals kUnstatedScale.
  uint64_t product = saturating_mul(total, 90, &overflow);
  if (overflow) return 90;
  return static_cast<unsigned>(std::min<uint64_t>(90, product / kUnstatedScale));
}

void report(host::Host* host, std::string_view hint, unsigned percent) {
  if (!host) return;
  json::Value payload = json::Value::object();
  payload["hint"] = hint;
  payload["percent"] = percent;
  // A report is no step of the installation, which goes on without it.
  try {
    host->emit("update-progress", payload);
  } catch (const std::exception& e) {
    logging::warn("kelsa_ocr_lib::update", "无法报告更新进度", {{"error", e.what()}});
  } catch (...) {
    logging::warn("kelsa_ocr_lib::update", "无法报告更新进度", {{"error", "unknown exception"}});
  }
}

kelsa::Result<std::string> download_package(host::Host* host, const std::string& url) {
  PackageReceiver receiver(host);
  net::Request request = client(url);
  // The callbacks hold the receiver by reference, which is sound because perform returns before
  // the receiver goes out of scope.
  request.on_headers = [&](const net::Reply& head) { return receiver.on_headers(head); };
  request.on_piece = [&](std::string_view piece) { return receiver.on_piece(piece); };
  auto outcome = net::perform(request);
  // Looked at before the outcome, which would describe the same stop with less detail.
  if (receiver.refusal) return *receiver.refusal;
  if (!outcome) {
    const net::ExchangeFailure& failure = outcome.error();
    if (!failure.after_headers) return failed(fmt::format("无法下载更新：{}", failure.message));
    return failed(fmt::format("安装包下载中断：{}", failure.message));
  }
  // A redirect answered without a usable target arrives here as a reply.
  if (!success(outcome->status)) return failed(fmt::format("安装包下载失败 {}", status_text(outcome->status)));
  // A successful reply without a body calls no piece callback, so emptiness is tested here.
  if (receiver.bytes.empty() || receiver.bytes.size() > kSizeCap) {
    return refused("安装包大小异常，已拒绝打开");
  }
  // A member of a local object is not moved on return by itself; without the move the whole
  // package would be copied.
  return std::move(receiver.bytes);
}

// Hashes the complete package in memory, so a mismatch is found before fetch_verified saves
// anything to disk.
kelsa::Status check_sha256(std::string_view package, const std::array<uint8_t, 32>& expected) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(package.data()), package.size(), digest.data());
  if (!digest_matches(digest, expected)) return refused("安装包校验失败，已拒绝打开");
  return {};
}

}  // namespace update
