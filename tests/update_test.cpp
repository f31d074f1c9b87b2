// The updater: manifest rules, the verified download with its progress
// events and cancel flag, and the installation of an unpacked package, all
// against a fake update server on 127.0.0.1:3035.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "commands.hpp"
#include "env.hpp"
#include "host.hpp"
#include "net_client.hpp"
#include "update.hpp"
#include "support/fake_web_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testing_support::FakeRequest;
using testing_support::FakeWebServer;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Write = std::function<bool(std::string_view)>;

// The request path expected for version 0.2.0 in the x64 Linux build. Tests that compare with it
// need a manifest of that version and a `kThisTarget` that maps to this archive name.
const std::string kPackagePath = "/ocr/downloads/Kelsa-OCR-0.2.0-linux-x64.tar.gz";

// Two digits per byte keep leading zeros, so byte 0x0a becomes "0a" and the result is always 64
// lower-case characters, the length `decode_sha256` demands.
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Builds a manifest with one package, for the target this test was built for. The arguments are
// pasted in without JSON escaping, and a non-empty `extra` must be whole members ending in a
// comma, because it stands directly before "packages".
std::string manifest(const std::string& version, const std::string& sha, const std::string& extra = "") {
  return R"({"version":")" + version + R"(","notes":"修正",)" + extra + R"("packages":{")" +
         std::string(update::kThisTarget) + R"(":{"sha256":")" + sha + R"("}}})";
}

// The defaulted equality lets the tests compare whole event lists, so a missing, extra or
// reordered event fails along with a wrong percent.
struct Event {
  std::string hint;
  unsigned percent;
  bool operator==(const Event&) const = default;
};

// Stands in for the application's host: progress events are kept for comparison, and the request
// to exit fulfils a promise instead of ending the test process. A promise can be fulfilled once,
// so each installation that reaches its exit needs a host of its own.
class RecordingHost : public host::Host {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    // Held through `on_event` as well, so a callback must not emit again on this host: the mutex
    // is not recursive.
    std::lock_guard lock(mutex);
    EXPECT_EQ(name, "update-progress");
    // Checks the order of keys in the serialized text, not just their presence. With position 0,
    // `rfind` can match only at the start, so this is a starts-with test.
    EXPECT_EQ(json::compact(payload).rfind("{\"hint\":", 0), 0u);
    events.push_back({payload["hint"].get<std::string>(), payload["percent"].get<unsigned>()});
    if (on_event) on_event(events.back());
  }
  void restart() override {}
  void exit(int code) override { exited.set_value(code); }
  std::optional<fs::path> app_data_dir() override { return std::nullopt; }
  std::optional<fs::path> resource_dir() override { return std::nullopt; }
  // There is no event loop here, so the work runs at once on the calling thread and is finished
  // when this returns.
  void post_to_main(std::function<void()> fn) override { fn(); }

  std::mutex mutex;
  std::vector<Event> events;
  std::function<void(const Event&)> on_event;
  std::promise<int> exited;
};

// The update server: the manifest and the package, by path.
struct UpdateServer {
  std::mutex mutex;
  std::string manifest_reply;
  std::function<void(const FakeRequest&, const Write&)> package;
  // Declared last on purpose of lifetime: members are built in order and destroyed in reverse, so
  // the mutex, the reply and the package handler exist before the server and outlive it. The
  // manifest path is matched first, so `package` sees only the other paths, redirect targets
  // included.
  FakeWebServer server{[this](const FakeRequest& r, const Write& write) {
                         if (r.target == "/ocr/downloads/latest.json") {
                           std::lock_guard lock(mutex);
                           write(manifest_reply);
                         } else if (package) {
                           package(r, write);
                         } else {
                           // Without a package handler every path but the manifest's is answered
                           // with 404.
                           write(FakeWebServer::reply("404 Not Found", ""));
                         }
                       },
                       3035};
  // Points `manifest_url` at this server; without the variable the updater would ask the
  // production address. The environment belongs to the whole process, so the destructor removes
  // the variable again for the tests that follow.
  UpdateServer() { env::set("KELSA_OCR_UPDATE_URL", std::string(update::kLocalManifestUrl)); }
  ~UpdateServer() { env::remove("KELSA_OCR_UPDATE_URL"); }
  void set_manifest(const std::string& body) {
    std::lock_guard lock(mutex);
    manifest_reply = FakeWebServer::reply("200 OK", body, "Content-Type: application/json\r\n");
  }
  // Takes the complete HTTP reply, status line and headers included, which lets a test send
  // redirects or a body shorter than its Content-Length.
  void set_manifest_reply(const std::string& raw) {
    std::lock_guard lock(mutex);
    manifest_reply = raw;
  }
};

// A folder tree for one installation: the installed application, the
// updater's folders, and a package made with tar.
struct InstallWorld {
  // Declared first, so the folder is there when the constructor derives the paths of the plan from
  // it, and is removed only after the other members are gone.
  TempDir dir;
  update::InstallPlan plan;
  std::vector<fs::path> reopened;

  InstallWorld() {
    plan.updater_dir = dir.path / "tmp" / "kelsa-ocr-update";
    plan.mount_point = dir.path / "tmp" / "kelsa-ocr-update-mount";
    // The parent folder has the application's own name, which makes `install_target` choose it.
    // With a parent of another name the installation would go to `default_target`.
    plan.executable = dir.path / "apps" / "kelsa-ocr" / "kelsa-ocr";
    plan.default_target = dir.path / "default" / "kelsa-ocr";
    // An empty optional means the program was started; a string would be the error text. The
    // lambda holds `this`, so a copied plan still records into this world, which must outlive it.
    plan.reopen = [this](const fs::path& target) -> std::optional<std::string> {
      reopened.push_back(target);
      return std::nullopt;
    };
    // The old and new files differ in content, so reading one file tells which version is in
    // place.
    write_file(plan.executable, "old program");
    write_file(plan.executable.parent_path() / "engine" / "worker.py", "old worker");
  }
  fs::path installed() const { return plan.executable.parent_path(); }

  // A gzip tar archive of `files` (relative path -> content) as bytes.
  std::string package(const std::map<std::string, std::string>& files, const std::string& fifo = "") {
    // Each call gets its own source folder, so files of an earlier package cannot slip into the
    // next archive. The archive itself is overwritten each time, which is harmless because its
    // bytes are returned.
    fs::path src = dir.path / ("src-" + text::uuid_v4_hex().substr(0, 6));
    for (const auto& [name, content] : files) write_file(src / name, content);
    // A named pipe can be stored and unpacked by tar but is not a regular file that can be copied,
    // so it makes the copy into the application folder fail after the unpacking has worked.
    if (!fifo.empty()) {
      fs::create_directories((src / fifo).parent_path());
      ::mkfifo((src / fifo).c_str(), 0600);
    }
    fs::path archive = dir.path / "pkg.tar.gz";
    // Changing into the source folder and packing "." keeps the names relative, so the archive
    // starts at kelsa-ocr/ and not at the temporary path.
    std::string cmd = "tar -czf '" + archive.string() + "' -C '" + src.string() + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(archive);
  }
  std::string good_package() {
    return package({{"kelsa-ocr/kelsa-ocr", "new program"}, {"kelsa-ocr/engine/worker.py", "new worker"}});
  }
};

// Gives the message of an `update::Error`, or an empty string when nothing was thrown, so
// comparing with an expected message also fails if the call succeeds. Exceptions of other types
// pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const update::Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(UpdateRules, VersionsNamesUrlsAndDigests) {
  // A version has exactly three numbers, with at most one plus sign in front. A part may be 0 but
  // has no leading zero, so "0.0.0" passes and "0.02.0" does not; 9999 is accepted and 10000 is
  // refused.
  struct V {
    const char* text;
    bool valid;
  } versions[] = {{"1.0.0", true}, {"+1.0.0", true}, {"0.1.10", true}, {"0.0.0", true}, {"9999.0.1", true},
                  {"0.2", false},  {"0.2.0.1", false}, {"0.02.0", false}, {"0.10000.0", false}, {"00.1.1", false},
                  {"1..0", false}, {"1.0.0 ", false}, {"a.b.c", false}, {"+.1.1", false}, {"++1.0.0", false}, {"", false}};
  for (const auto& v : versions) EXPECT_EQ(update::parse_version(v.text).has_value(), v.valid) << v.text;
  // The plus sign is dropped from the parsed numbers, so it has no part in comparing versions.
  EXPECT_EQ(update::parse_version("+12.3.40"), (std::array<uint32_t, 3>{12, 3, 40}));

  EXPECT_EQ(update::package_name("0.2.0", "x86_64-apple-darwin"), "Kelsa-OCR-0.2.0-x64.dmg");
  EXPECT_EQ(update::package_name("0.2.0", "aarch64-apple-darwin"), "Kelsa-OCR-0.2.0-aarch64.dmg");
  EXPECT_EQ(update::package_name("0.2.0", "x86_64-pc-windows-msvc"), "Kelsa-OCR-0.2.0-windows-x64.zip");
  EXPECT_EQ(update::package_name("0.2.0", "x86_64-unknown-linux-gnu"), "Kelsa-OCR-0.2.0-linux-x64.tar.gz");
  EXPECT_EQ(error_of([] { update::package_name("0.2", "x86_64-apple-darwin"); }), "版本号无效");
  EXPECT_EQ(error_of([] { update::package_name("0.2.0", "riscv"); }), "这个系统没有对应的安装包");

  EXPECT_EQ(update::package_url(update::kLocalManifestUrl, "a.dmg"), "http://127.0.0.1:3035/ocr/downloads/a.dmg");
  EXPECT_EQ(update::package_url(update::kProductionManifestUrl, "a.dmg"), "https://updates.kelsa-ocr.app/ocr/downloads/a.dmg");
  // Two dots are refused anywhere in the name, even in "x..y", where they are no path step.
  for (const char* bad : {"a/b", "a\\b", "..", "x..y"}) {
    EXPECT_EQ(error_of([&] { update::package_url(update::kLocalManifestUrl, bad); }), "安装包名称无效") << bad;
  }
  EXPECT_EQ(error_of([] { update::package_url("http://127.0.0.1:3036/ocr/downloads/latest.json", "a"); }),
            "更新地址不在允许范围内");

  // 64 digits for 32 bytes, the second half in capitals: both cases must decode, and so must the
  // surrounding white space. Digits 18 and 19, counted from zero, give byte 9, 0x99.
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto bytes = update::decode_sha256("  " + hex + "\n");
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[9], 0x99);
  EXPECT_EQ(bytes[31], 0xFF);
  // In turn: 63 digits, 65 digits, 64 characters with one that is no hex digit, and nothing at
  // all.
  for (std::string bad : {hex.substr(1), hex + "0", "g" + hex.substr(1), std::string()}) {
    EXPECT_EQ(error_of([&] { update::decode_sha256(bad); }), "清单里的校验值无效") << bad;
  }
  std::array<uint8_t, 32> expected = bytes;
  EXPECT_TRUE(update::digest_matches(bytes, expected));
  // Flips one bit of the last byte, 0xFF to 0xFE, so a comparison that stopped early would miss
  // it.
  expected[31] ^= 1;
  EXPECT_FALSE(update::digest_matches(bytes, expected));
  // All 31 bytes agree with the start of the digest, so only the check of the length can refuse
  // this.
  EXPECT_FALSE(update::digest_matches(std::span<const uint8_t>(bytes.data(), 31), bytes));

  // With a stated length the download fills 0 to 92: 500 of 1000 bytes gives 500 * 92 / 1000 = 46,
  // and more than stated stays at 92. Without one, 120 MiB counts as 90, so 60 MiB gives 45. The
  // largest 64-bit totals must reach the same caps, not wrap around in the multiplication.
  struct P {
    uint64_t total;
    std::optional<uint64_t> stated;
    unsigned percent;
  } percents[] = {{500, 1000, 46}, {1000, 1000, 92}, {2000, 1000, 92}, {62914560, std::nullopt, 45},
                  {125829120, std::nullopt, 90}, {UINT64_MAX, std::nullopt, 90}, {UINT64_MAX, 1000, 92}, {0, std::nullopt, 0}};
  for (const auto& p : percents) EXPECT_EQ(update::download_percent(p.total, p.stated), p.percent) << p.total;
}

TEST(UpdateRules, AllowListAndManifestLocation) {
  // Scheme, host, port and folder must all fit together. An explicit 443 is the default port of
  // https and passes. A host that merely begins with the allowed name, a user name in front of the
  // host, and dot segments that leave the folder, plain or percent-encoded, are refused.
  struct U {
    const char* url;
    bool allowed;
  } urls[] = {
      {"http://127.0.0.1:3035/ocr/downloads/a.tar.gz", true},
      {"https://updates.kelsa-ocr.app/ocr/downloads/a.dmg", true},
      {"https://updates.kelsa-ocr.app:443/ocr/downloads/a.dmg", true},
      {"https://updates.kelsa-ocr.app:8443/ocr/downloads/a.dmg", false},
      {"http://127.0.0.1/ocr/downloads/a", false},
      {"http://127.0.0.1:3036/ocr/downloads/a", false},
      {"http://localhost:3035/ocr/downloads/a", false},
      {"https://127.0.0.1:3035/ocr/downloads/a", false},
      {"http://updates.kelsa-ocr.app/ocr/downloads/a", false},
      {"https://updates.kelsa-ocr.app.example.org/ocr/downloads/a", false},
      {"https://user@updates.kelsa-ocr.app/ocr/downloads/a", false},
      {"https://u:p@updates.kelsa-ocr.app/ocr/downloads/a", false},
      {"https://updates.kelsa-ocr.app/ocr/other/a", false},
      {"https://updates.kelsa-ocr.app/ocr/downloads/../a", false},
      {"https://updates.kelsa-ocr.app/ocr/downloads/%2e%2e/a", false},
      {"not a url", false},
  };
  for (const auto& u : urls) EXPECT_EQ(update::allowed_update_url(std::string_view(u.url)), u.allowed) << u.url;

  env::remove("KELSA_OCR_UPDATE_URL");
  EXPECT_EQ(update::manifest_url(), update::kProductionManifestUrl);
  // The variable is compared as a whole: another port or even a trailing space makes it count as
  // unset. The result is the production address, not an error.
  for (const char* other : {"http://127.0.0.1:3036/ocr/downloads/latest.json", "http://127.0.0.1:3035/ocr/downloads/latest.json ",
                            "https://evil.example/ocr/downloads/latest.json"}) {
    env::set("KELSA_OCR_UPDATE_URL", other);
    EXPECT_EQ(update::manifest_url(), update::kProductionManifestUrl) << other;
  }
  env::set("KELSA_OCR_UPDATE_URL", std::string(update::kLocalManifestUrl));
  EXPECT_EQ(update::manifest_url(), update::kLocalManifestUrl);
  env::remove("KELSA_OCR_UPDATE_URL");
}

TEST(UpdateCheck, ManifestsFromTheServer) {
  UpdateServer s;
  const std::string sha(64, 'a');
  const std::string target(update::kThisTarget);
  const std::string notes400(400, 'x');
  std::string notes401_tibetan;
  for (int i = 0; i < 401; ++i) notes401_tibetan += "ཀ";
  // The running version is 0.1.9, and versions compare by number: 0.1.10 is newer although it
  // sorts lower as text. A newer version with no package for this target is reported but not
  // available. Missing notes become empty, while null notes are a format error. Notes of 400
  // characters pass; the Tibetan ones are 401 characters of three bytes each. The digest "x"
  // passes because checking for an update does not decode it.
  struct Case {
    std::string body;
    std::string expected;  // the reply, or the error
    bool ok;
  } cases[] = {
      {manifest("0.1.9", sha), R"({"current":"0.1.9","latest":"0.1.9","available":false,"notes":"修正"})", true},
      {manifest("0.1.10", sha), R"({"current":"0.1.9","latest":"0.1.10","available":true,"notes":"修正"})", true},
      {manifest("+0.2.0", sha), R"({"current":"0.1.9","latest":"+0.2.0","available":true,"notes":"修正"})", true},
      {R"({"version":"0.2.0","packages":{"aarch64-apple-darwin":{"sha256":"x"}}})",
       R"({"current":"0.1.9","latest":"0.2.0","available":false,"notes":""})", true},
      {R"({"version":"0.2.0","notes":")" + notes400 + R"(","packages":{}})",
       R"({"current":"0.1.9","latest":"0.2.0","available":false,"notes":")" + notes400 + R"("})", true},
      {R"({"version":"0.2.0","notes":")" + notes401_tibetan + R"(","packages":{}})", "更新说明过长", false},
      {R"({"version":"0.2","packages":{}})", "更新清单的版本号无效", false},
      {R"({"version":"0.2.0","notes":null,"packages":{}})", "更新清单格式无效", false},
      {R"({"version":"0.2.0"})", "更新清单格式无效", false},
      {R"({"version":"0.2.0","packages":{"a":{}}})", "更新清单格式无效", false},
      {R"({"version":"0.2.0","packages":{}} [])", "更新清单格式无效", false},
      {"<html>", "更新清单格式无效", false},
  };
  for (const auto& c : cases) {
    s.set_manifest(c.body);
    auto r = commands::check_update(commands::Context{}, commands::Args("check_update", json::Value::object()));
    EXPECT_EQ(r.ok, c.ok) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.expected) << c.body.substr(0, 80);
  }

  s.set_manifest_reply(FakeWebServer::reply("404 Not Found", "gone"));
  EXPECT_EQ(error_of([] { update::load_manifest(); }), "更新清单返回 404 Not Found");
  // The status decides before the body is read: one cut short changes nothing.
  s.set_manifest_reply("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nshort");
  EXPECT_EQ(error_of([] { update::load_manifest(); }), "更新清单返回 503 Service Unavailable");
  // Here the status is good, so the body is read, and the fragment that arrives is reported as a
  // malformed manifest.
  s.set_manifest_reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\"");
  EXPECT_EQ(error_of([] { update::load_manifest(); }), "更新清单格式无效");

  // One redirect to an allowed address is followed; another address, or a
  // second redirect, is refused.
  s.package = [](const FakeRequest& r, const Write& write) {
    if (r.target == "/ocr/downloads/moved.json") {
      write(FakeWebServer::reply("200 OK", manifest("0.3.0", std::string(64, 'b'))));
    } else if (r.target == "/ocr/downloads/twice.json") {
      // Reached from the manifest's own redirect, this is the second one in the chain. Its target
      // would deliver a valid manifest, so only the limit on redirects can make that load fail.
      write(FakeWebServer::reply("302 Found", "", "Location: /ocr/downloads/moved.json\r\n"));
    }
  };
  // The Location is relative and has to be resolved against the requested address before it can be
  // checked and followed.
  s.set_manifest_reply(FakeWebServer::reply("302 Found", "", "Location: /ocr/downloads/moved.json\r\n"));
  EXPECT_EQ(update::load_manifest().version, "0.3.0");
  s.set_manifest_reply(FakeWebServer::reply("302 Found", "", "Location: /ocr/downloads/twice.json\r\n"));
  // Only the start is compared, because the rest of the message is left open here.
  EXPECT_EQ(error_of([] { update::load_manifest(); }).rfind("无法读取更新清单：", 0), 0u);
  // Same host and port as the manifest, but outside /ocr/downloads/, so the path alone causes the
  // refusal.
  s.set_manifest_reply(FakeWebServer::reply("301 Moved Permanently", "", "Location: http://127.0.0.1:3035/elsewhere.json\r\n"));
  EXPECT_EQ(error_of([] { update::load_manifest(); }), "无法读取更新清单：更新下载被重定向到了不允许的地址");

  // A later entry of the same target counts.
  auto m = update::parse_manifest(R"({"version":"1.0.0","packages":{"t":{"sha256":"a"},"t":{"sha256":"b","size":3}}})");
  EXPECT_EQ(m.packages.at("t").sha256, "b");
}

// Runs the whole command: read the manifest, download, compare the digest, save, unpack, move the
// old application to the backup, copy the new one and reopen it. The command returns before the
// delayed exit takes place.
TEST(UpdateInstall, DownloadsVerifiesInstallsAndEndsTheProgram) {
  UpdateServer s;
  InstallWorld w;
  std::string package = w.good_package();
  s.set_manifest(manifest("0.2.0", sha256_hex(package)));
  s.package = [&](const FakeRequest& r, const Write& write) {
    EXPECT_EQ(r.target, kPackagePath);
    write(FakeWebServer::reply("200 OK", package));
  };
  RecordingHost host;
  update::UPDATE_CANCEL = true;  // a stale cancel from before is cleared
  auto r = commands::install_update_with(commands::Context{nullptr, &host}, w.plan);
  ASSERT_TRUE(r.ok) << r.body;
  fs::path saved = w.plan.updater_dir / "Kelsa-OCR-0.2.0-linux-x64.tar.gz";
  // The reply is the saved path as a JSON string, with quotes and escapes, so the plain path
  // cannot be compared directly. The package stays on disk after the installation.
  EXPECT_EQ(r.body, json::compact(json::Value(saved.string())));
  EXPECT_EQ(read_file(saved), package);
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  EXPECT_EQ(read_file(w.installed() / "engine" / "worker.py"), "new worker");
  EXPECT_EQ(read_file(w.plan.updater_dir / "previous-app" / "kelsa-ocr"), "old program");
  // The mount point itself remains, but the unpacked files are cleared out of it.
  EXPECT_TRUE(fs::is_empty(w.plan.mount_point));
  // Reopened exactly once, and with the application folder, not the program inside it.
  EXPECT_EQ(w.reopened, std::vector<fs::path>{w.installed()});
  struct stat st {};
  ASSERT_EQ(::stat(w.plan.updater_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // private: what was verified is what is unpacked
  ASSERT_FALSE(host.events.empty());
  EXPECT_EQ(host.events.front(), (Event{"正在读取更新清单…", 0}));
  // How many events come in between depends on how the network cuts the body into pieces, so only
  // the first two and the last two are fixed.
  EXPECT_EQ(host.events[1], (Event{"正在下载安装包…", 1}));
  EXPECT_EQ(host.events[host.events.size() - 2], (Event{"正在核对 SHA-256…", 96}));
  EXPECT_EQ(host.events.back(), (Event{"校验通过，正在安装…", 100}));

  // The exit arrives on another thread after the command has returned. The two waits bracket it:
  // not within the first second, then within five more.
  auto exited = host.exited.get_future();
  EXPECT_EQ(exited.wait_for(1s), std::future_status::timeout);  // not before two seconds
  ASSERT_EQ(exited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(exited.get(), 0);

  // A second installation replaces the old backup.
  RecordingHost again;
  ASSERT_TRUE(commands::install_update_with(commands::Context{nullptr, &again}, w.plan).ok);
  // What the first installation put in place is now the old version, so the backup holds "new
  // program" and no trace of "old program".
  EXPECT_EQ(read_file(w.plan.updater_dir / "previous-app" / "kelsa-ocr"), "new program");
}

TEST(UpdateInstall, ProgressOfAStatedLengthAndRefusedDownloads) {
  UpdateServer s;
  InstallWorld w;
  // 1000 bytes that match the manifest but are no archive: every event, then
  // the unpacking fails.
  const std::string bytes(1000, 'z');
  s.set_manifest(manifest("0.2.0", sha256_hex(bytes)));
  s.package = [&](const FakeRequest&, const Write& write) {
    // The first half gives 500 * 92 / 1000 = 46 percent and the second half 92. The pause keeps
    // the halves apart; sent back to back they could arrive in one read, and the event with 46
    // would be missing.
    write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + bytes.substr(0, 500));
    std::this_thread::sleep_for(150ms);
    write(bytes.substr(500));
  };
  RecordingHost host;
  // The digest is right, so the failure comes only after the event with 100 percent: that event
  // announces the installation, not its success.
  EXPECT_EQ(error_of([&] { update::download_verified(&host, w.plan); }), "无法挂载安装包");
  EXPECT_EQ(host.events, (std::vector<Event>{{"正在读取更新清单…", 0},
                                             {"正在下载安装包…", 1},
                                             {"正在下载安装包…", 46},
                                             {"正在下载安装包…", 92},
                                             {"正在核对 SHA-256…", 96},
                                             {"校验通过，正在安装…", 100}}));
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "old program");

  // The cases fail at successive stages. A stated length of 0 or of 400 MiB plus one byte
  // (419430401) is refused as a download, whereas an empty body without a stated length is found
  // only at the end and has another message. The extra "!" changes the digest, and the last case
  // delivers 5 of 1000 bytes.
  struct Case {
    std::string manifest_body;
    // Null for the cases that must fail before the package is requested: the server would answer
    // 404 and so produce a different error.
    std::function<void(const FakeRequest&, const Write&)> package;
    std::string error;
  } cases[] = {
      {manifest("0.1.9", sha256_hex(bytes)), nullptr, "没有需要安装的新版本"},
      {manifest("0.2.0", "xyz"), nullptr, "清单里的校验值无效"},
      {manifest("0.2.0", sha256_hex(bytes)),
       [](const FakeRequest&, const Write& write) { write(FakeWebServer::reply("404 Not Found", "")); },
       "安装包下载失败 404 Not Found"},
      {manifest("0.2.0", sha256_hex(bytes)),
       [](const FakeRequest&, const Write& write) { write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       "安装包大小异常，已拒绝下载"},
      {manifest("0.2.0", sha256_hex(bytes)),
       [](const FakeRequest&, const Write& write) { write("HTTP/1.1 200 OK\r\nContent-Length: 419430401\r\n\r\nabc"); },
       "安装包大小异常，已拒绝下载"},
      {manifest("0.2.0", sha256_hex(bytes)),
       [](const FakeRequest&, const Write& write) { write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"); },
       "安装包大小异常，已拒绝打开"},
      {manifest("0.2.0", sha256_hex(bytes)),
       [&](const FakeRequest&, const Write& write) { write(FakeWebServer::reply("200 OK", bytes + "!")); },
       "安装包校验失败，已拒绝打开"},
      {manifest("0.2.0", sha256_hex(bytes)),
       [](const FakeRequest&, const Write& write) {
         write(FakeWebServer::reply("302 Found", "", "Location: https://evil.example/ocr/downloads/x\r\n"));
       },
       "无法下载更新：更新下载被重定向到了不允许的地址"},
      {manifest("0.2.0", sha256_hex(bytes)),
       [](const FakeRequest&, const Write& write) { write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort"); },
       "安装包下载中断："},
  };
  for (auto& c : cases) {
    TempDir fresh;
    update::InstallPlan plan = w.plan;
    // A fresh folder for each case, since the first download of this test already created the one
    // in `w.plan` and the check that nothing was saved would fail there.
    plan.updater_dir = fresh.path / "kelsa-ocr-update";
    s.set_manifest(c.manifest_body);
    s.package = c.package;
    RecordingHost h;
    std::string error = error_of([&] { update::download_verified(&h, plan); });
    // Compared as a prefix because the message of an interrupted download goes on with a detail
    // that is not fixed here.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_FALSE(fs::exists(plan.updater_dir)) << c.error;  // nothing saved
    if (c.error == "没有需要安装的新版本") {
      // The version is compared before any download is announced.
      EXPECT_EQ(h.events, (std::vector<Event>{{"正在读取更新清单…", 0}}));
    }
  }
}

TEST(UpdateInstall, CancelStopsTheDownloadAtItsNextPiece) {
  UpdateServer s;
  InstallWorld w;
  const std::string bytes(300000, 'q');
  s.set_manifest(manifest("0.2.0", sha256_hex(bytes)));
  std::promise<void> first_sent;
  s.package = [&](const FakeRequest&, const Write& write) {
    // No length is stated, so the client cannot tell that more is due and keeps reading until the
    // connection closes. The pause gives it time to take these 1000 bytes and wait for the next
    // piece.
    write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bytes.substr(0, 1000));
    std::this_thread::sleep_for(300ms);
    // Runs on the server's thread while the test's own thread is still inside `download_verified`.
    // The flag is seen when the remaining 299000 bytes start to arrive.
    auto r = commands::cancel_update(commands::Context{}, commands::Args("cancel_update", json::Value::object()));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "null");
    write(bytes.substr(1000));
  };
  RecordingHost host;
  EXPECT_EQ(error_of([&] { update::download_verified(&host, w.plan); }), "已停止下载");
  EXPECT_FALSE(fs::exists(w.plan.updater_dir));
  EXPECT_FALSE(update::UPDATE_CANCEL.load());  // swapped back by the download
  // cancel_update is answered on the caller's thread.
  const commands::Command* cancel = commands::find("cancel_update");
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(cancel->on_caller_thread);
  // The flag is global. The expectation above does not stop the test when it fails, so this keeps
  // a leftover cancel away from later tests.
  update::UPDATE_CANCEL = false;
}

TEST(UpdateInstall, InstallationChecksAndRecovery) {
  InstallWorld w;
  // Only a package in the updater folder is installed, and nothing runs first.
  write_file(w.dir.path / "elsewhere" / "p.tar.gz", w.good_package());
  EXPECT_EQ(error_of([&] { update::install_verified(w.dir.path / "elsewhere" / "p.tar.gz", w.plan); }),
            "只安装刚刚核对过的安装包");
  write_file(w.plan.updater_dir / "x.tar.gz", w.good_package());
  // This path begins with the updater folder, but its two parent steps lead back to the package
  // outside, so comparing the beginning of the text would accept it. The file written above makes
  // the folder exist, so the path really resolves.
  EXPECT_EQ(error_of([&] { update::install_verified(w.plan.updater_dir / ".." / ".." / "elsewhere" / "p.tar.gz", w.plan); }),
            "只安装刚刚核对过的安装包");
  // Nothing was unpacked: the location is checked before the mount point is created.
  EXPECT_FALSE(fs::exists(w.plan.mount_point));

  // A package without the application leaves the installed one alone.
  ::chmod(w.plan.updater_dir.c_str(), 0700);
  write_file(w.plan.updater_dir / "empty.tar.gz", w.package({{"other/file", "x"}}));
  // The archive unpacks well but has no kelsa-ocr folder. That is noticed before the installed
  // application is moved, and the mount point is emptied on this failure too.
  EXPECT_EQ(error_of([&] { update::install_verified(w.plan.updater_dir / "empty.tar.gz", w.plan); }),
            "安装包里没有 Kelsa OCR.app");
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "old program");
  EXPECT_TRUE(fs::is_empty(w.plan.mount_point));
  EXPECT_TRUE(w.reopened.empty());

  // A copy that fails half-way keeps the old application in the backup.
  write_file(w.plan.updater_dir / "fifo.tar.gz", w.package({{"kelsa-ocr/kelsa-ocr", "new"}}, "kelsa-ocr/zz-pipe"));
  EXPECT_EQ(error_of([&] { update::install_verified(w.plan.updater_dir / "fifo.tar.gz", w.plan); }), "无法写入应用程序");
  // The old application had already been moved aside when the copy failed, so this backup is where
  // it can be recovered from. Nothing is reopened after such a failure.
  EXPECT_EQ(read_file(w.plan.updater_dir / "previous-app" / "kelsa-ocr"), "old program");
  EXPECT_TRUE(w.reopened.empty());

  // The new program that cannot be started.
  w.plan.reopen = [](const fs::path&) -> std::optional<std::string> { return text::os_error(ENOENT); };
  write_file(w.plan.updater_dir / "good.tar.gz", w.good_package());
  // By now the new files are in place, and a failed start does not undo the installation: the
  // error is reported and the new program stays.
  EXPECT_EQ(error_of([&] { update::install_verified(w.plan.updater_dir / "good.tar.gz", w.plan); }),
            "无法重新打开：" + text::os_error(ENOENT));
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
}

TEST(UpdateInstall, TargetIsTheApplicationFolderOfTheRunningProgram) {
  update::InstallPlan plan;
  plan.default_target = "/opt/kelsa-ocr";
  // The test creates none of these paths, so the folder directly around the program is judged by
  // its name. It is not used when it lies in the update mount or under /Volumes, since the program
  // then runs from a package. A folder called build, or no known executable, also leads to the
  // default.
  struct Case {
    const char* executable;
    const char* target;
  } cases[] = {
      {"/home/u/apps/kelsa-ocr/kelsa-ocr", "/home/u/apps/kelsa-ocr"},
      {"/tmp/kelsa-ocr-update-mount/kelsa-ocr/kelsa-ocr", "/opt/kelsa-ocr"},
      {"/Volumes/Kelsa/kelsa-ocr/kelsa-ocr", "/opt/kelsa-ocr"},
      {"/work/build/kelsa-ocr", "/opt/kelsa-ocr"},
      {"", "/opt/kelsa-ocr"},
  };
  for (const auto& c : cases) {
    plan.executable = c.executable;
    EXPECT_EQ(update::install_target(plan), fs::path(c.target)) << c.executable;
  }

  // A folder further up counts only when it holds the application's program:
  // a source checkout that happens to carry the application's name, with the
  // program built in a folder below it, is never moved aside and replaced.
  TempDir dir;
  // The folder has the right name but holds no file called kelsa-ocr, only the build folder with
  // the program in it.
  write_file(dir.path / "src" / "kelsa-ocr" / "README.md", "the sources");
  plan.executable = dir.path / "src" / "kelsa-ocr" / "build" / "kelsa-ocr";
  write_file(plan.executable, "a program built from the sources");
  EXPECT_EQ(update::install_target(plan), plan.default_target);
  write_file(dir.path / "apps" / "kelsa-ocr" / "kelsa-ocr", "the installed program");
  // The program is one level further down, in bin, yet the folder above qualifies because the file
  // written just before lies directly in it.
  plan.executable = dir.path / "apps" / "kelsa-ocr" / "bin" / "kelsa-ocr";
  EXPECT_EQ(update::install_target(plan), dir.path / "apps" / "kelsa-ocr");
}
