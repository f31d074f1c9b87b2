#include "store/account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "store/settings.hpp"
#include "base/text.hpp"

namespace account {

bool is_valid_key(std::string_view key) {
  if (key.size() < kMinKeyLength) return false;
  if (key.substr(0, kKeyPrefix.size()) != kKeyPrefix) return false;
  for (unsigned char c : key) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string account_api(std::string_view url) {
  std::string_view s = text::trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || s.find("127.0.0.1:1224") != std::string_view::npos ||
      s.find("localhost:1224") != std::string_view::npos) {
    return std::string(kDefaultApiUrl);
  }
  return std::string(s);
}

bool is_allowed_api_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  for (std::string_view host : {"http://127.0.0.1", "http://localhost"}) {
    if (!url.starts_with(host)) continue;
    std::string_view rest = url.substr(host.size());
    // An optional port, then the end of the authority: anything else (a
    // longer host name, user info, a backslash) would name another host.
    if (!rest.empty() && rest.front() == ':') {
      size_t digits = 1;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      if (digits == 1 || digits > 6) return false;
      rest.remove_prefix(digits);
    }
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
  }
  return false;
}

std::string join_api(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return fmt::format("{}/{}/", base, path);
}

json::Ordered to_json(const AccountStatus& status) {
  json::Ordered o = json::Ordered::object();
  o["connected"] = status.connected;
  o["prefix"] = status.prefix ? json::Ordered(*status.prefix) : json::Ordered();
  o["apiUrl"] = status.apiUrl;
  o["accountFingerprint"] = status.accountFingerprint ? json::Ordered(*status.accountFingerprint) : json::Ordered();
  return o;
}

std::string key_fingerprint(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH / 2));
}

namespace {

// Both members required, others ignored, a member given twice refused.
constexpr json::Field<AccountRecord> kRecordFields[] = {
    {"key", true, [](json::Reader& r, AccountRecord& a) { a.key = r.read_string(); }},
    {"apiUrl", true, [](json::Reader& r, AccountRecord& a) { a.apiUrl = r.read_string(); }},
};

AccountRecord read_record(std::string_view text) {
  json::Reader r(text);
  AccountRecord record;
  json::read_fields(r, record, kRecordFields, "struct AccountRecord");
  r.finish();
  return record;
}

std::string record_text(const AccountRecord& record) {
  json::Ordered o = json::Ordered::object();
  o["key"] = record.key;
  o["apiUrl"] = record.apiUrl;
  return json::pretty(o);
}

kelsa::Error save_failed(int errnum) {
  return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法保存密钥：{}", text::os_error(errnum)), errnum);
}

kelsa::Error refused(const char* message) { return kelsa::Error(kelsa::ErrorKind::Refused, message); }

// The key file is replaced through a private temporary file in the same
// folder: a crash or a concurrent reader never sees a half-written key, and
// the file is owner-only from its first byte whatever mode an older file had.
kelsa::Status write_private_atomically(const std::filesystem::path& target, const std::string& bytes) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path tmp = dir / fmt::format(".{}.{}.tmp", target.filename().string(), text::uuid_v4_hex());
  if (int err = files::replace_atomically(target, tmp, bytes, {.mode = 0600, .exclusive = true}))
    return save_failed(err);
  return {};
}

}  // namespace

AccountStore::AccountStore(std::filesystem::path path) : path_(std::move(path)) {}

namespace {

// The key file's bytes when it is a regular file of at most the cap: a FIFO
// there would hold start-up until someone writes to it, a link to a device
// such as /dev/zero would never end.
std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  std::string content;
  if (files::read_file(path, content, {.limit = kKeyFileCap + 1, .regular_only = true}) != 0) return std::nullopt;
  if (content.size() > kKeyFileCap) return std::nullopt;
  return content;
}

}  // namespace

std::optional<AccountRecord> AccountStore::load() const {
  std::optional<std::string> read = read_key_file(path_);
  if (!read) return std::nullopt;
  std::string content = std::move(*read);
  if (!text::is_valid_utf8(content)) return std::nullopt;
  AccountRecord record;
  try {
    record = read_record(content);
  } catch (const json::Error&) {
    return std::nullopt;
  }
  // The key as stored, untrimmed: a damaged file counts as no key.
  if (!is_valid_key(record.key)) return std::nullopt;
  record.apiUrl = account_api(record.apiUrl);
  // The worker sends the key to this address: a file edited by hand (or
  // left by an older build) must not make it travel in the clear.
  if (!is_allowed_api_url(record.apiUrl)) return std::nullopt;
  return record;
}

kelsa::Result<AccountRecord> AccountStore::save(std::string_view key, std::optional<std::string_view> api_url) const {
  std::string_view trimmed = text::trim(key);
  if (!is_valid_key(trimmed)) return refused("密钥格式无效，请从网站「连接桌面端」复制完整密钥");
  std::string base = account_api(api_url ? *api_url : kDefaultApiUrl);
  if (!is_allowed_api_url(base)) return refused("接口地址必须是 https 或本机 http");
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return save_failed(ec.value());
  }
  AccountRecord record{std::string(trimmed), std::move(base)};
  if (kelsa::Status written = write_private_atomically(path_, record_text(record)); !written) return written.error();
  return record;
}

kelsa::Status AccountStore::clear() const {
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return {};
  int errnum = errno;
  return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法清除密钥：{}", text::os_error(errnum)), errnum);
}

AccountStatus AccountStore::status() const {
  auto record = load();
  if (!record) return AccountStatus{false, std::nullopt, std::string(kDefaultApiUrl), std::nullopt};
  // The key is ASCII (the key rule), so characters are bytes.
  return AccountStatus{true, record->key.substr(0, kStatusPrefixLength), record->apiUrl,
                       account::key_fingerprint(record->key)};
}

std::optional<std::string> AccountStore::key_fingerprint() const {
  auto record = load();
  if (!record) return std::nullopt;
  return account::key_fingerprint(record->key);
}

kelsa::Status sync_account_scope(const std::filesystem::path& dir, const AccountStore& store) {
  std::optional<std::string> fingerprint = store.key_fingerprint();
  if (settings::load(dir).account_fingerprint == fingerprint) return {};
  // Through the settings' own load-change-save, so that a concurrent settings
  // command keeps its change.
  kelsa::Result<settings::AppSettings> saved = settings::update(
      dir, [&](settings::AppSettings& s) { s.account_fingerprint = fingerprint; });
  if (!saved) return saved.error();
  return {};
}

}  // namespace account
