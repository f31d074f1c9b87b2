// The key store's read side: the key rule, URL normalisation and fingerprints.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "account.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::TempDir;

const std::string kPrefix(account::kKeyPrefix);
// The length includes the prefix, so key_of_length(47) is the prefix filled up with "A" to 47
// characters. A length below the prefix's own would wrap around in the unsigned subtraction.
std::string key_of_length(size_t n) { return kPrefix + std::string(n - kPrefix.size(), 'A'); }

}  // namespace

// A published digest fixes the exact output; the generated keys then check length, repeatability
// and sensitivity to change.
TEST(AccountKey, FingerprintIsTheHexOfTheFirstSixteenDigestBytes) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223 b00361a3...
  EXPECT_EQ(account::key_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223");
  std::string key = key_of_length(47);
  std::string other = key;
  // Only the last character differs, so a fingerprint that ignored the end of the key would fail
  // here.
  other.back() = 'B';
  // Sixteen bytes at two digits each.
  EXPECT_EQ(account::key_fingerprint(key).size(), 32u);
  EXPECT_EQ(account::key_fingerprint(key), account::key_fingerprint(key));
  EXPECT_NE(account::key_fingerprint(key), account::key_fingerprint(other));
}

TEST(AccountKey, KeyRuleAndBaseUrl) {
  // 46 and 47 sit on either side of the minimum length. The cases after them keep the length
  // sufficient, so each fails or passes for its characters or its prefix alone.
  EXPECT_FALSE(account::is_valid_key(key_of_length(46)));
  EXPECT_TRUE(account::is_valid_key(key_of_length(47)));
  EXPECT_TRUE(account::is_valid_key(key_of_length(200) + "_09zZ"));
  EXPECT_FALSE(account::is_valid_key(key_of_length(47) + "-"));
  EXPECT_FALSE(account::is_valid_key(key_of_length(47) + "\xC3\xA9"));
  EXPECT_FALSE(account::is_valid_key(" " + key_of_length(47)));
  // Replaces the first character instead of adding one: the length stays 47 and only the prefix is
  // wrong.
  EXPECT_FALSE(account::is_valid_key("x" + key_of_length(47).substr(1)));

  // Blank text and bare slashes end as the default, and so do loopback addresses on port 1224,
  // with either scheme and with or without a path. Port 8080 on the same host is kept, which shows
  // that the port matters.
  const std::string def(account::kDefaultApiUrl);
  struct Case {
    const char* given;
    std::string expected;
  } cases[] = {
      {"", def},
      {"   ", def},
      {"///", def},
      {" https://example.org/ocr/// ", "https://example.org/ocr"},
      {"http://127.0.0.1:1224/", def},
      {"https://localhost:1224/ocr", def},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(account::account_api(c.given), c.expected) << c.given;
}

// Rewrites one file for each case and loads it through the same store object, so load must read
// the file anew every time. Unknown members and any member order are accepted. A blank apiUrl
// falls back to the default, whereas a missing one, a repeated key or text after the object makes
// the whole record invalid.
TEST(AccountStore, LoadAcceptsOnlyAValidRecord) {
  TempDir dir;
  account::AccountStore store(dir.path / "desktop-key.json");
  EXPECT_FALSE(store.load());  // no file
  EXPECT_FALSE(store.key_fingerprint());

  const std::string key = key_of_length(47);
  struct Case {
    std::string content;
    bool valid;
    std::string api_url;
  } cases[] = {
      {"{\n  \"key\": \"" + key + "\",\n  \"apiUrl\": \"https://example.org/ocr\"\n}", true, "https://example.org/ocr"},
      {R"({"apiUrl":"https://example.org/x//","key":")" + key + R"(","other":[1]})" "\n", true, "https://example.org/x"},
      {R"({"key":")" + key + R"(","apiUrl":"  "})", true, std::string(account::kDefaultApiUrl)},
      {R"({"key":")" + key + R"(","apiUrl":"http://localhost:1224"})", true, std::string(account::kDefaultApiUrl)},
      {R"({"key":")" + key_of_length(46) + R"(","apiUrl":"https://e.org"})", false, ""},
      {R"({"key":" )" + key + R"(","apiUrl":"https://e.org"})", false, ""},
      {R"({"key":")" + key + R"(-","apiUrl":"https://e.org"})", false, ""},
      {R"({"key":")" + key + R"("})", false, ""},
      {R"({"key":")" + key + R"(","apiUrl":"https://e.org","key":")" + key + R"("})", false, ""},
      {R"({"key":")" + key + R"(","apiUrl":"https://e.org"} x)", false, ""},
      {R"({"key":")" + key + R"(","apiUrl":5})", false, ""},
      {R"(["a","b"])", false, ""},
      {"{\"key\":\"" + key + "\",\"apiUrl\":\"https://e.org/\xFF\"}", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    { std::ofstream(store.path(), std::ios::binary | std::ios::trunc) << c.content; }
    // The stream above lives in its own block, so it is closed and its content written out before
    // this read.
    auto record = store.load();
    ASSERT_EQ(record.has_value(), c.valid) << c.content;
    if (record) {
      EXPECT_EQ(record->key, key);
      EXPECT_EQ(record->apiUrl, c.api_url) << c.content;
      // The store's fingerprint must agree with load: it matches the key of a valid record and is
      // absent for a refused one.
      EXPECT_EQ(store.key_fingerprint(), account::key_fingerprint(key));
    } else {
      EXPECT_FALSE(store.key_fingerprint()) << c.content;
    }
  }

  // A folder where the file should be is simply no key.
  account::AccountStore folder(dir.path);
  EXPECT_FALSE(folder.load());
}
