// The desktop key store: one desktop key and the account service's base URL,
// kept in "desktop-key.json" in the application directory, and the account
// fingerprint derived from the key.
//
// The store keeps no copy of the record: every operation reads the file
// anew, so a key saved by one caller is seen by the next reader at once (the
// engine bridge reads it at every worker start).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace account {

// Every desktop key begins with this; a build constant.
constexpr std::string_view kKeyPrefix = "kelsa_ocr_desk_";
static_assert(kKeyPrefix.size() == 15);
constexpr size_t kMinKeyLength = 47;
// Where no usable base URL is given.
constexpr std::string_view kDefaultApiUrl = "https://account.kelsa-ocr.app/ocr";

// The content of the key file; written with `key` before `apiUrl`.
struct AccountRecord {
  std::string key;
  std::string apiUrl;
  bool operator==(const AccountRecord&) const = default;
};

// The key rule: at least 47 bytes, the fixed prefix, and only ASCII letters,
// digits and "_".
bool is_valid_key(std::string_view key);

// Normalised base URL: trimmed, trailing "/" removed; empty, or pointing at
// this program's own HTTP API (port 1224 on loopback), gives the default.
std::string account_api(std::string_view url);

// Lower-case hex of the first 16 bytes of SHA-256 over the key's bytes.
std::string key_fingerprint(std::string_view key);

class AccountStore {
 public:
  // `path`: the key file, normally <application directory>/desktop-key.json.
  explicit AccountStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // The stored record when the file holds a valid one (its apiUrl
  // normalised); none when the file is missing, unreadable, not UTF-8, not
  // such an object or the key breaks the key rule. Never fails, logs nothing.
  std::optional<AccountRecord> load() const;

  // The fingerprint of the stored key, or none without a valid record.
  std::optional<std::string> key_fingerprint() const;

 private:
  std::filesystem::path path_;
};

}  // namespace account
