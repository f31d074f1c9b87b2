/*
 * Reads the stored desktop key and derives a fingerprint from it. load() takes the file's bytes
 * through the UTF-8 check, the record reader and the key rule, and the first that fails ends it
 * with no record. Only a record that passes has its URL normalised; the member key_fingerprint()
 * builds on load().
 */
#include "account.hpp"

#include <fstream>
#include <sstream>

#include <openssl/sha.h>

#include "json.hpp"
#include "text.hpp"

namespace account {

bool is_valid_key(std::string_view key) {
  // The prefix takes 15 of the 47 bytes, so at least 32 characters follow it.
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

std::string key_fingerprint(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Half of the 32-byte digest, two digits a byte: 0xA7 becomes "a7", 32 characters in all.
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

namespace {

// Both members required, others ignored, a member given twice refused.
AccountRecord read_record(std::string_view text) {
  json::Reader r(text);
  r.begin_object("struct AccountRecord");
  std::optional<std::string> key, api_url;
  std::string member;
  while (r.next_member(member)) {
    if (member == "key") {
      if (key) r.fail("duplicate field `key`");
      key = r.read_string();
    } else if (member == "apiUrl") {
      if (api_url) r.fail("duplicate field `apiUrl`");
      api_url = r.read_string();
    } else {
      r.skip_value();
    }
  }
  // fail() has to leave by throwing: the return below dereferences both optionals.
  if (!key) r.fail("missing field `key`");
  if (!api_url) r.fail("missing field `apiUrl`");
  r.finish();
  return AccountRecord{std::move(*key), std::move(*api_url)};
}

}  // namespace

AccountStore::AccountStore(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<AccountRecord> AccountStore::load() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  // With an empty file this sets failbit on `buffer`, not on `in`, so the content goes on as empty
  // text.
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string content = std::move(buffer).str();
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
  return record;
}

std::optional<std::string> AccountStore::key_fingerprint() const {
  auto record = load();
  if (!record) return std::nullopt;
  // Qualified because the member of the same name hides the free function.
  return account::key_fingerprint(record->key);
}

}  // namespace account
