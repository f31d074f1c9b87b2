// The desktop key store: one desktop key and the account service's base URL,
// kept in "desktop-key.json" in the application directory, and the account
// fingerprint derived from the key.
//
// The store keeps no copy of the record: every operation reads or writes the
// file anew, so a key saved by one caller is seen by the next reader at once
// (the engine bridge reads it at every worker start). Nothing here takes a
// lock, logs or reaches the network; the key itself is never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace account {

// Every desktop key begins with this; a build constant.
constexpr std::string_view kKeyPrefix = "kelsa_ocr_desk_";
static_assert(kKeyPrefix.size() == 15);
constexpr size_t kMinKeyLength = 47;
// Where no usable base URL is given.
constexpr std::string_view kDefaultApiUrl = "https://account.kelsa-ocr.app/ocr";
// The key file's name in the application directory.
constexpr std::string_view kKeyFileName = "desktop-key.json";
// How many characters of the key the status shows.
constexpr size_t kStatusPrefixLength = 23;
// The largest key file that is read; a real record is a few hundred bytes.
constexpr size_t kKeyFileCap = 64 * 1024;

// The content of the key file; written with `key` before `apiUrl`.
struct AccountRecord {
  std::string key;
  std::string apiUrl;
  bool operator==(const AccountRecord&) const = default;
};

// The reply of the account commands.
struct AccountStatus {
  bool connected = false;
  std::optional<std::string> prefix;  // the key's first 23 characters
  std::string apiUrl;
  std::optional<std::string> accountFingerprint;
  bool operator==(const AccountStatus&) const = default;
};

// {"connected", "prefix", "apiUrl", "accountFingerprint"} in that order.
json::Ordered to_json(const AccountStatus& status);

// The key rule: at least 47 bytes, the fixed prefix, and only ASCII letters,
// digits and "_".
bool is_valid_key(std::string_view key);

// Normalised base URL: trimmed, trailing "/" removed; empty, or pointing at
// this program's own HTTP API (port 1224 on loopback), gives the default.
std::string account_api(std::string_view url);

// True for a base URL the key may be sent to: "https://...", or plain http
// to 127.0.0.1 or localhost themselves (an optional port, then the end or a
// path), so that "http://127.0.0.1.example.org" or "http://localhost@host"
// never carries the key in the clear.
bool is_allowed_api_url(std::string_view url);

// The base URL, "/", the path without surrounding "/", and a final "/".
std::string join_api(std::string_view base, std::string_view path);

// Lower-case hex of the first 16 bytes of SHA-256 over the key's bytes.
std::string key_fingerprint(std::string_view key);

class AccountStore {
 public:
  // `path`: the key file, normally <application directory>/desktop-key.json.
  // Reads and writes nothing.
  explicit AccountStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // The stored record when the file holds a valid one (its apiUrl
  // normalised); none when the file is missing, unreadable, not UTF-8, not
  // such an object, the key breaks the key rule or the base URL is not one
  // the key may be sent to. Never fails, logs nothing.
  std::optional<AccountRecord> load() const;

  // Trims the key, checks it and the normalised base URL (the default when
  // none is given), and replaces the key file atomically with owner-only
  // permissions. Returns the record written, or the refusal of kind Refused
  // (the key or the URL) or Os (the disk):
  // "密钥格式无效，请从网站「连接桌面端」复制完整密钥", "接口地址必须是 https 或本机 http",
  // "无法保存密钥：{}". A refused key or URL leaves the file untouched.
  kelsa::Result<AccountRecord> save(std::string_view key, std::optional<std::string_view> api_url) const;

  // Removes the key file; a missing file is success. Fails with
  // "无法清除密钥：{}" for any other failure.
  kelsa::Status clear() const;

  // The status of what load() gives.
  AccountStatus status() const;

  // The fingerprint of the stored key, or none without a valid record.
  std::optional<std::string> key_fingerprint() const;

 private:
  std::filesystem::path path_;
};

// Makes the settings' accountFingerprint (settings.json in `dir`, normally the
// application directory) equal to the stored key's fingerprint, removing it
// when no valid key is stored. Writes nothing when they already agree. Fails
// with the settings store's refusal.
kelsa::Status sync_account_scope(const std::filesystem::path& dir, const AccountStore& store);

// ---- Logging in by e-mail ------------------------------------------------
// The login's whole exchange, connecting to reading the reply body.
constexpr std::chrono::seconds kLoginTimeout{15};
constexpr std::string_view kLoginPath = "/api/ocr/desktop/login";
constexpr std::string_view kDesktopName = "Kelsa OCR 桌面";
// The largest login reply that is read; a real one is a few hundred bytes.
constexpr size_t kLoginReplyCap = 64 * 1024;

// The base URL a login goes to: the given one trimmed, else the default; then
// without trailing "/".
std::string login_base_url(const std::optional<std::string>& api_url);

// Asks the account service at `base` for a desktop key. Fails with the text
// the page shows ("无法连接登录服务：{}", the service's own error,
// "邮箱或密码错误", "登录服务未返回有效凭证", "接口地址必须是 https 或本机 http").
// Neither the password nor the returned key is logged.
kelsa::Result<std::string> request_desktop_key(const std::string& base, std::string_view email,
                                               std::string_view password,
                                               std::chrono::milliseconds timeout = kLoginTimeout);

}  // namespace account

using account::sync_account_scope;
