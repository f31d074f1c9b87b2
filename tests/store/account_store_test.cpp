// The key store's write side: save, clear, status and the settings' account
// scope that follows the stored key.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/account.hpp"
#include "store/settings.hpp"
#include "startup/startup.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Both strings are built from the account constants, so the expected values below follow those
// constants if they change.
const std::string kStoredPrefix(account::kKeyPrefix);
// The result has exactly n characters, stored prefix included. n must be at least the prefix
// length: the subtraction is unsigned, so a smaller n would wrap round to a huge count.
std::string stored_key_of_length(size_t n) { return kStoredPrefix + std::string(n - kStoredPrefix.size(), 'K'); }
const std::string kDefault(account::kDefaultApiUrl);
const char* kBadKey = "密钥格式无效，请从网站「连接桌面端」复制完整密钥";
const char* kBadUrl = "接口地址必须是 https 或本机 http";

// An empty return means the save succeeded, which lets the table below use an empty expected error
// for "stored". The address is only borrowed, so the caller's string must outlive the call.
std::string save_error(const account::AccountStore& store, std::string_view key, std::optional<std::string_view> url) {
  kelsa::Result<account::AccountRecord> saved = store.save(key, url);
  return saved ? "" : saved.error().message();
}

}  // namespace

// One save is checked through the returned record, the bytes on disk, the file mode and a fresh
// load, so a fault in writing cannot hide behind a matching fault in reading.
TEST(AccountSave, WritesTheTrimmedKeyPrivatelyAndPrettyPrinted) {
  TempDir dir;
  account::AccountStore store(dir.path / "nested" / "desktop-key.json");
  // 47 is the shortest accepted length: the table in the next test has 46 refused.
  const std::string key = stored_key_of_length(47);
  account::AccountRecord saved = store.save(" \t" + key + "\n", std::nullopt).value();
  EXPECT_EQ(saved, (account::AccountRecord{key, kDefault}));
  // The comparison is byte for byte: key before address, two spaces of indent and no newline at
  // the end.
  EXPECT_EQ(read_file(store.path()), "{\n  \"key\": \"" + key + "\",\n  \"apiUrl\": \"" + kDefault + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.load(), saved);

  // An older, world-readable file is replaced by an owner-only one, and no
  // temporary file is left beside it.
  ::chmod(store.path().c_str(), 0644);
  // Two trailing slashes are given here, and both must be gone from the address loaded below.
  ASSERT_TRUE(store.save(key, "https://example.org/ocr//"));
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.load()->apiUrl, "https://example.org/ocr");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AccountSave, KeyAndBaseUrlRules) {
  TempDir dir;
  account::AccountStore store(dir.path / "desktop-key.json");
  const std::string key = stored_key_of_length(47);
  struct Case {
    std::string key;
    std::optional<std::string> url;
    std::string error;  // empty: stored
    std::string api_url;  // what is stored
  } cases[] = {
      {stored_key_of_length(46), std::nullopt, kBadKey, ""},
      {key + "-", std::nullopt, kBadKey, ""},
      {key + "\xC3\xA9", std::nullopt, kBadKey, ""},
      {key, std::string(""), "", kDefault},
      {key, std::string("  "), "", kDefault},
      {key, std::string("///"), "", kDefault},
      {key, std::string("http://127.0.0.1:1224/"), "", kDefault},
      {key, std::string("http://localhost:1224"), "", kDefault},
      {key, std::string("http://127.0.0.1:8080/"), "", "http://127.0.0.1:8080"},
      {key, std::string("http://localhost"), "", "http://localhost"},
      {key, std::string("http://localhost/ocr"), "", "http://localhost/ocr"},
      {key, std::string("https://e.org/x/"), "", "https://e.org/x"},
      {key, std::string("http://example.org"), kBadUrl, ""},
      {key, std::string("ftp://example.org"), kBadUrl, ""},
      {key, std::string("HTTPS://example.org"), kBadUrl, ""},
      // Loopback in name only: the key would reach another host in the clear.
      {key, std::string("http://127.0.0.1.example.org"), kBadUrl, ""},
      {key, std::string("http://localhost.example.org/ocr"), kBadUrl, ""},
      {key, std::string("http://localhost@example.org"), kBadUrl, ""},
      {key, std::string("http://127.0.0.1:80@example.org/"), kBadUrl, ""},
      {key, std::string("http://127.0.0.1\\@example.org/"), kBadUrl, ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> url;
    // The view points into the case's own string, which lives through the iteration. An absent
    // address stays nullopt, so it is tested apart from an empty one.
    if (c.url) url = *c.url;
    // A refusal leaves the stored record as it was.
    ASSERT_TRUE(store.save(stored_key_of_length(60), "https://before.example"));
    // The seed record has another key length and address than the cases, so a refused save that
    // still wrote something would change these bytes.
    std::string before = read_file(store.path());
    std::string error = save_error(store, c.key, url);
    EXPECT_EQ(error, c.error) << c.key << " " << c.url.value_or("(none)");
    if (error.empty()) {
      EXPECT_EQ(store.load()->apiUrl, c.api_url);
    } else {
      EXPECT_EQ(read_file(store.path()), before);
    }
  }
}

// The parent of the key file is a regular file here, so its folder can be neither made nor
// entered, and the save must pass on ENOTDIR behind its own prefix.
TEST(AccountSave, FailuresNameTheSystemError) {
  TempDir dir;
  write_file(dir.path / "file", "x");
  account::AccountStore under_file(dir.path / "file" / "desktop-key.json");
  EXPECT_EQ(save_error(under_file, stored_key_of_length(47), std::nullopt), "无法保存密钥：" + text::os_error(ENOTDIR));

  // A folder where the file must go cannot be removed by clear.
  fs::create_directories(dir.path / "desktop-key.json" / "inner");
  account::AccountStore folder(dir.path / "desktop-key.json");
  kelsa::Status cleared = folder.clear();
  ASSERT_FALSE(cleared) << "clear removed a folder";
  EXPECT_EQ(cleared.error().message(), "无法清除密钥：" + text::os_error(EISDIR));
}

TEST(AccountStore, StatusFollowsSaveAndClear) {
  TempDir dir;
  account::AccountStore store(dir.path / "desktop-key.json");
  // What status gives when there is no usable key: no prefix, no fingerprint, and still the
  // default address. It is compared before a save, after a clear and for a refused record.
  const account::AccountStatus disconnected{false, std::nullopt, kDefault, std::nullopt};
  EXPECT_EQ(store.status(), disconnected);
  EXPECT_TRUE(store.clear());  // nothing to clear

  const std::string key = stored_key_of_length(50);
  ASSERT_TRUE(store.save(key, "http://127.0.0.1:9000"));
  account::AccountStatus connected = store.status();
  // Status shows just the first 23 of the key's 50 characters, with a fingerprint to tell accounts
  // apart.
  EXPECT_EQ(connected,
            (account::AccountStatus{true, key.substr(0, 23), "http://127.0.0.1:9000", account::key_fingerprint(key)}));
  EXPECT_EQ(json::compact(account::to_json(connected)),
            R"({"connected":true,"prefix":")" + key.substr(0, 23) +
                R"(","apiUrl":"http://127.0.0.1:9000","accountFingerprint":")" + account::key_fingerprint(key) +
                R"("})");
  // Absent values are written as null and not left out, so the object has the same members in both
  // states.
  EXPECT_EQ(json::compact(account::to_json(disconnected)),
            R"({"connected":false,"prefix":null,"apiUrl":")" + kDefault + R"(","accountFingerprint":null})");

  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_EQ(store.status(), disconnected);

  // A stored record whose address is plain http to another host counts as
  // no key: the engine would otherwise send the key there in the clear.
  write_file(store.path(), R"({"key":")" + key + R"(","apiUrl":"http://example.org/ocr"})");
  // The file is written by hand because save would refuse this address: the check has to be made
  // again when the record is read.
  EXPECT_EQ(store.status(), disconnected);
  EXPECT_FALSE(store.key_fingerprint());
}

TEST(AccountScope, SettingsFingerprintFollowsTheStoredKey) {
  TempDir dir;
  account::AccountStore store(dir.path / "desktop-key.json");
  const fs::path settings_file = dir.path / "settings.json";

  // No key, no fingerprint: nothing is written.
  ASSERT_TRUE(sync_account_scope(dir.path, store));
  EXPECT_FALSE(fs::exists(settings_file));

  const std::string key = stored_key_of_length(47);
  ASSERT_TRUE(store.save(key, std::nullopt));
  settings::AppSettings s;
  // A value set by hand shows whether the sync changes the fingerprint alone or writes fresh
  // defaults over the file.
  s.max_pages = 7;
  ASSERT_TRUE(settings::save(dir.path, s));
  ASSERT_TRUE(sync_account_scope(dir.path, store));
  settings::AppSettings loaded = settings::load(dir.path);
  EXPECT_EQ(loaded.account_fingerprint, account::key_fingerprint(key));
  EXPECT_EQ(loaded.max_pages, 7u);  // the other members kept

  // Agreeing settings are not rewritten.
  auto before = fs::last_write_time(settings_file);
  write_file(dir.path / "marker", "");
  std::string text_before = read_file(settings_file);
  // Moving the time back an hour makes a rewrite visible even where file times are coarse: any
  // write would bring it up to the present.
  fs::last_write_time(settings_file, before - std::chrono::hours(1));
  ASSERT_TRUE(sync_account_scope(dir.path, store));
  EXPECT_EQ(fs::last_write_time(settings_file), before - std::chrono::hours(1));
  EXPECT_EQ(read_file(settings_file), text_before);

  // Without a key a stale fingerprint is removed.
  ASSERT_TRUE(store.clear());
  ASSERT_TRUE(sync_account_scope(dir.path, store));
  EXPECT_FALSE(settings::load(dir.path).account_fingerprint);
  // Removing the fingerprint must spare the other settings, just as adding it did.
  EXPECT_EQ(settings::load(dir.path).max_pages, 7u);

  // A settings file that cannot be written gives the settings store's message.
  ASSERT_TRUE(store.save(key, std::nullopt));
  TempDir other;
  write_file(other.path / "blocked", "x");
  // A regular file stands in for the settings folder. The store must hold a key at this point:
  // with no key and no saved fingerprint the sync writes nothing and could not fail.
  kelsa::Status blocked = sync_account_scope(other.path / "blocked", store);
  ASSERT_FALSE(blocked) << "no error";
  // Only the start of the message is compared, which leaves the system's reason after it open.
  EXPECT_EQ(blocked.error().message().rfind("无法保存设置：", 0), 0u) << blocked.error().message();
}

TEST(AccountKey, JoinApiAddsOneSlashOnEachSide) {
  EXPECT_EQ(account::join_api("https://e.org/ocr", "/api/ocr/desktop/login"),
            "https://e.org/ocr/api/ocr/desktop/login/");
  EXPECT_EQ(account::join_api("https://e.org/ocr//", "api/x//"), "https://e.org/ocr/api/x/");
  EXPECT_EQ(account::join_api("", "/api/x"), "/api/x/");
}

// Two starts on one folder cover both directions: the first drops a fingerprint that has no key,
// the second records the one of a key saved in between.
TEST(AccountScope, StartUpAlignsTheSettingsBeforeTheDataDirectory) {
  TempDir dir;
  fs::path app = dir.path / "app";
  write_file(app / "settings.json", R"({"accountFingerprint": "00000000000000000000000000000000"})");
  startup::HeadlessHost host(app);
  auto outcome = startup::setup(host, app, startup::Options{.start_runner = false});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_FALSE(settings::load(app).account_fingerprint);
  // The state is moved out, not copied, so that no second owner stays in outcome and the reset
  // below really releases the data folder. Otherwise the second start would be refused.
  auto state = std::move(outcome).value();
  EXPECT_EQ(state->account->path(), app / "desktop-key.json");

  const std::string key = stored_key_of_length(47);
  // This saves the key alone. The settings still have no fingerprint until the next start compares
  // the two.
  ASSERT_TRUE(state->account->save(key, std::nullopt));
  // The next start, once this program (and its hold on the data folder) is gone.
  state.reset();
  auto again = startup::setup(host, app, startup::Options{.start_runner = false});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(settings::load(app).account_fingerprint, account::key_fingerprint(key));
}
