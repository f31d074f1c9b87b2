// The key store's read side: the key rule, URL normalisation and fingerprints.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "store/account.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::TempDir;

const std::string kPrefix(account::kKeyPrefix);
std::string key_of_length(size_t n) { return kPrefix + std::string(n - kPrefix.size(), 'A'); }

}  // namespace

TEST(AccountKey, FingerprintIsTheHexOfTheFirstSixteenDigestBytes) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223 b00361a3...
  EXPECT_EQ(account::key_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223");
  std::string key = key_of_length(47);
  std::string other = key;
  other.back() = 'B';
  EXPECT_EQ(account::key_fingerprint(key).size(), 32u);
  EXPECT_EQ(account::key_fingerprint(key), account::key_fingerprint(key));
  EXPECT_NE(account::key_fingerprint(key), account::key_fingerprint(other));
}

TEST(AccountKey, KeyRuleAndBaseUrl) {
  EXPECT_FALSE(account::is_valid_key(key_of_length(46)));
  EXPECT_TRUE(account::is_valid_key(key_of_length(47)));
  EXPECT_TRUE(account::is_valid_key(key_of_length(200) + "_09zZ"));
  EXPECT_FALSE(account::is_valid_key(key_of_length(47) + "-"));
  EXPECT_FALSE(account::is_valid_key(key_of_length(47) + "\xC3\xA9"));
  EXPECT_FALSE(account::is_valid_key(" " + key_of_length(47)));
  EXPECT_FALSE(account::is_valid_key("x" + key_of_length(47).substr(1)));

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
      {R"({"apiUrl":"https://example.org/x//","key":")" + key +
           R"(","other":[1]})"
           "\n",
       true, "https://example.org/x"},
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
    auto record = store.load();
    ASSERT_EQ(record.has_value(), c.valid) << c.content;
    if (record) {
      EXPECT_EQ(record->key, key);
      EXPECT_EQ(record->apiUrl, c.api_url) << c.content;
      EXPECT_EQ(store.key_fingerprint(), account::key_fingerprint(key));
    } else {
      EXPECT_FALSE(store.key_fingerprint()) << c.content;
    }
  }

  // A folder where the file should be is simply no key.
  account::AccountStore folder(dir.path);
  EXPECT_FALSE(folder.load());
}

TEST(AccountStore, OnlyARegularKeyFileOfSensibleSizeIsRead) {
  TempDir dir;
  const std::string key = key_of_length(47);
  const std::string record = R"({"key":")" + key + R"(","apiUrl":"https://example.org/ocr"})";

  // A key file grown past any real record (white space after the object is
  // allowed) counts as no key rather than being read whole.
  account::AccountStore big(dir.path / "big.json");
  { std::ofstream(big.path(), std::ios::binary) << record << std::string(account::kKeyFileCap, ' '); }
  EXPECT_FALSE(big.load());
  { std::ofstream(big.path(), std::ios::binary | std::ios::trunc) << record << std::string(1000, ' '); }
  EXPECT_TRUE(big.load());

  // A FIFO at the key path must not hold the caller (start-up reads it) until
  // someone writes to it.
  account::AccountStore fifo(dir.path / "fifo.json");
  ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
  auto loaded = std::make_shared<std::promise<bool>>();
  std::thread([fifo, loaded] { loaded->set_value(fifo.load().has_value()); }).detach();
  auto answer = loaded->get_future();
  bool answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!answered) {
    // Release the blocked reader so that the test program can end.
    int fd = ::open(fifo.path().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(answered) << "reading a FIFO at the key path blocks";
  EXPECT_FALSE(answer.get());

  // A link to a device that never ends reads as no key, at once.
  account::AccountStore endless(dir.path / "zero.json");
  fs::create_symlink("/dev/zero", endless.path());
  EXPECT_FALSE(endless.load());

  // A link to a real key file is followed as before.
  account::AccountStore linked(dir.path / "linked.json");
  { std::ofstream(dir.path / "real.json", std::ios::binary) << record; }
  fs::create_symlink(dir.path / "real.json", linked.path());
  EXPECT_TRUE(linked.load());
}
