// The updater: manifest rules, the verified download with its progress
// events and cancel flag, and the installation of an unpacked package, all
// against a fake update server on 127.0.0.1:3035.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "commands/commands.hpp"
#include "base/env.hpp"
#include "base/host.hpp"
#include "base/program_folder.hpp"
#include "base/text.hpp"
#include "net/net_client.hpp"
#include "net/update.hpp"
#include "commands/update_commands.hpp"
#include "support/fake_web_server.hpp"
#include "support/private_mount.hpp"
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

// The message of the error `f` returns, empty on success.
template <class F>
std::string error_of(F&& f) {
  auto outcome = f();
  return outcome ? std::string() : outcome.error().message();
}

const std::string kPackagePath = "/ocr/downloads/Kelsa-OCR-0.2.0-linux-x64.tar.gz";

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string manifest(const std::string& version, const std::string& sha, const std::string& extra = "") {
  return R"({"version":")" + version + R"(","notes":"修正",)" + extra + R"("packages":{")" +
         std::string(update::kThisTarget) + R"(":{"sha256":")" + sha + R"("}}})";
}

struct Event {
  std::string hint;
  unsigned percent;
  bool operator==(const Event&) const = default;
};

class RecordingHost : public host::Host {
 public:
  ~RecordingHost() override { call_off_restart(); }
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(name, "update-progress");
    EXPECT_EQ(json::compact(payload).rfind("{\"hint\":", 0), 0u);
    events.push_back({payload["hint"].get<std::string>(), payload["percent"].get<unsigned>()});
    if (on_event) on_event(events.back());
  }
  void restart() override { restarted.set_value(); }
  void exit(int) override { ADD_FAILURE() << "the program restarts into the new copy instead"; }
  std::optional<fs::path> app_data_dir() override { return std::nullopt; }
  std::optional<fs::path> resource_dir() override { return std::nullopt; }
  void post_to_main(std::function<void()> fn) override { fn(); }

  std::mutex mutex;
  std::vector<Event> events;
  std::function<void(const Event&)> on_event;
  std::promise<void> restarted;
};

// The update server: the manifest and the package, by path.
struct UpdateServer {
  std::mutex mutex;
  std::string manifest_reply;
  std::function<void(const FakeRequest&, const Write&)> package;
  FakeWebServer server{[this](const FakeRequest& r, const Write& write) {
                         if (r.target == "/ocr/downloads/latest.json") {
                           std::lock_guard lock(mutex);
                           write(manifest_reply);
                         } else if (package) {
                           package(r, write);
                         } else {
                           write(FakeWebServer::reply("404 Not Found", ""));
                         }
                       },
                       3035};
  UpdateServer() { env::set("KELSA_OCR_UPDATE_URL", std::string(update::kLocalManifestUrl)); }
  ~UpdateServer() { env::remove("KELSA_OCR_UPDATE_URL"); }
  void set_manifest(const std::string& body) {
    std::lock_guard lock(mutex);
    manifest_reply = FakeWebServer::reply("200 OK", body, "Content-Type: application/json\r\n");
  }
  void set_manifest_reply(const std::string& raw) {
    std::lock_guard lock(mutex);
    manifest_reply = raw;
  }
};

// A folder tree for one installation: the installed application, the
// temporary folder, and packages made with tar or by hand.
struct InstallWorld {
  TempDir dir;
  update::InstallPlan plan;
  // The programs started to check them, with the version asked for.
  std::vector<std::pair<fs::path, std::string>> started;

  InstallWorld() {
    // Each world stands for a program that has installed nothing yet.
    update::forget_installation();
    plan.temp_dir = dir.path / "tmp";
    fs::create_directories(plan.temp_dir);
    plan.executable = dir.path / "apps" / "kelsa-ocr" / "kelsa-ocr";
    plan.check_start = [this](const fs::path& program, std::string_view version) -> kelsa::Status {
      started.emplace_back(program, std::string(version));
      return {};
    };
    write_file(plan.executable, "old program");
    write_file(plan.executable.parent_path() / "engine" / "worker.py", "old worker");
  }
  fs::path installed() const { return plan.executable.parent_path(); }
  // What lies in the folder of the installed copy.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(installed().parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A package saved the way the download saves it, in a private folder.
  fs::path updater_dir() const { return plan.temp_dir / "kelsa-ocr-update-test"; }
  fs::path save(const std::string& bytes) {
    ::mkdir(updater_dir().c_str(), 0700);
    fs::path saved = updater_dir() / ("p" + text::uuid_v4_hex().substr(0, 6) + ".tar.gz");
    write_file(saved, bytes);
    return saved;
  }
  // install_verified of a saved package: its error, empty on success. Each
  // one as by a program that restarted since its last installation.
  std::string install(const fs::path& package) {
    update::forget_installation();
    return error_of([&] { return update::install_verified(package, updater_dir(), plan, "0.2.0"); });
  }

  // A gzip tar archive of `files` (relative path -> content) as bytes.
  std::string package(const std::map<std::string, std::string>& files) {
    fs::path src = dir.path / ("src-" + text::uuid_v4_hex().substr(0, 6));
    for (const auto& [name, content] : files) write_file(src / name, content);
    fs::path archive = dir.path / "pkg.tar.gz";
    std::string cmd = "tar -czf '" + archive.string() + "' -C '" + src.string() + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(archive);
  }
  std::string good_package() {
    return package({{"kelsa-ocr/kelsa-ocr", "new program"}, {"kelsa-ocr/engine/worker.py", "new worker"}});
  }
};

// One member of a package made by hand, for the shapes that tar would not
// write from a folder.
struct Member {
  std::string name;
  std::string content;  // a regular file's bytes
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO
  unsigned perm = 0644;
  std::string link = {};  // a symbolic link's target, or a hard link's member
  bool hard = false;
};
Member file(std::string name, std::string content, unsigned perm = 0644) {
  return {std::move(name), std::move(content), AE_IFREG, perm};
}
Member folder(std::string name, unsigned perm = 0755) { return {std::move(name), "", AE_IFDIR, perm}; }
Member symlink(std::string name, std::string target) {
  return {std::move(name), "", AE_IFLNK, 0777, std::move(target)};
}
Member hardlink(std::string name, std::string target) {
  return {std::move(name), "", AE_IFREG, 0644, std::move(target), true};
}
Member fifo(std::string name) { return {std::move(name), "", AE_IFIFO, 0644}; }

std::string craft_package(const std::vector<Member>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm);
    if (m.hard) {
      archive_entry_set_hardlink(e, m.link.c_str());
    } else if (m.type == AE_IFLNK) {
      archive_entry_set_symlink(e, m.link.c_str());
    } else if (m.type == AE_IFREG) {
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name << archive_error_string(a);
    if (m.type == AE_IFREG && !m.hard) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<Member> good_members() {
  return {folder("kelsa-ocr"), file("kelsa-ocr/kelsa-ocr", "new program", 0755), folder("kelsa-ocr/engine"),
          file("kelsa-ocr/engine/worker.py", "new worker")};
}

// Every file, folder and link below `root`, with its kind, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = fmt::format("{:o}", st.st_mode);
    if (S_ISREG(st.st_mode)) what += " " + read_file(it->path());
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(it->path()).string();
    out[fs::relative(it->path(), root).string()] = what;
  }
  return out;
}


}  // namespace

// A request that never reached a reply is an exchange that did not complete:
// no status, nothing after the headers.
TEST(NetClient, AnExchangeThatDidNotCompleteSaysHowFarItGot) {
  static_assert(std::is_same_v<decltype(net::perform(std::declval<const net::Request&>())),
                               kelsa::Result<net::Reply, net::ExchangeFailure>>);
  net::Request request;
  request.url = "not a url";
  kelsa::Result<net::Reply, net::ExchangeFailure> outcome = net::perform(request);
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().after_headers);
  EXPECT_EQ(outcome.error().status, 0);
  EXPECT_FALSE(outcome.error().message.empty());
}

TEST(UpdateRules, VersionsNamesUrlsAndDigests) {
  struct V {
    const char* text;
    bool valid;
  } versions[] = {{"1.0.0", true},      {"+1.0.0", true},  {"0.1.10", true},   {"0.0.0", true},
                  {"9999.0.1", true},   {"0.2", false},    {"0.2.0.1", false}, {"0.02.0", false},
                  {"0.10000.0", false}, {"00.1.1", false}, {"1..0", false},    {"1.0.0 ", false},
                  {"a.b.c", false},     {"+.1.1", false},  {"++1.0.0", false}, {"", false}};
  for (const auto& v : versions) EXPECT_EQ(update::parse_version(v.text).has_value(), v.valid) << v.text;
  EXPECT_EQ(update::parse_version("+12.3.40"), (std::array<uint32_t, 3>{12, 3, 40}));

  EXPECT_EQ(*update::package_name("0.2.0", "x86_64-apple-darwin"), "Kelsa-OCR-0.2.0-x64.dmg");
  EXPECT_EQ(*update::package_name("0.2.0", "aarch64-apple-darwin"), "Kelsa-OCR-0.2.0-aarch64.dmg");
  EXPECT_EQ(*update::package_name("0.2.0", "x86_64-pc-windows-msvc"), "Kelsa-OCR-0.2.0-windows-x64.zip");
  EXPECT_EQ(*update::package_name("0.2.0", "x86_64-unknown-linux-gnu"), "Kelsa-OCR-0.2.0-linux-x64.tar.gz");
  EXPECT_EQ(error_of([] { return update::package_name("0.2", "x86_64-apple-darwin"); }), "版本号无效");
  EXPECT_EQ(error_of([] { return update::package_name("0.2.0", "riscv"); }), "这个系统没有对应的安装包");

  EXPECT_EQ(*update::package_url(update::kLocalManifestUrl, "a.dmg"), "http://127.0.0.1:3035/ocr/downloads/a.dmg");
  EXPECT_EQ(*update::package_url(update::kProductionManifestUrl, "a.dmg"),
            "https://updates.kelsa-ocr.app/ocr/downloads/a.dmg");
  for (const char* bad : {"a/b", "a\\b", "..", "x..y"}) {
    EXPECT_EQ(error_of([&] { return update::package_url(update::kLocalManifestUrl, bad); }), "安装包名称无效") << bad;
  }
  EXPECT_EQ(error_of([] { return update::package_url("http://127.0.0.1:3036/ocr/downloads/latest.json", "a"); }),
            "更新地址不在允许范围内");

  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto bytes = *update::decode_sha256("  " + hex + "\n");
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[9], 0x99);
  EXPECT_EQ(bytes[31], 0xFF);
  for (std::string bad : {hex.substr(1), hex + "0", "g" + hex.substr(1), std::string()}) {
    EXPECT_EQ(error_of([&] { return update::decode_sha256(bad); }), "清单里的校验值无效") << bad;
  }
  std::array<uint8_t, 32> expected = bytes;
  EXPECT_TRUE(update::digest_matches(bytes, expected));
  expected[31] ^= 1;
  EXPECT_FALSE(update::digest_matches(bytes, expected));
  EXPECT_FALSE(update::digest_matches(std::span<const uint8_t>(bytes.data(), 31), bytes));

  struct P {
    uint64_t total;
    std::optional<uint64_t> stated;
    unsigned percent;
  } percents[] = {{500, 1000, 46},
                  {1000, 1000, 92},
                  {2000, 1000, 92},
                  {62914560, std::nullopt, 45},
                  {125829120, std::nullopt, 90},
                  {UINT64_MAX, std::nullopt, 90},
                  {UINT64_MAX, 1000, 92},
                  {0, std::nullopt, 0}};
  for (const auto& p : percents) EXPECT_EQ(update::download_percent(p.total, p.stated), p.percent) << p.total;
}

TEST(UpdateRules, AllowListAndManifestLocation) {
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
  for (const char* other :
       {"http://127.0.0.1:3036/ocr/downloads/latest.json", "http://127.0.0.1:3035/ocr/downloads/latest.json ",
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
  // A program installed where an update can go (a test program's build
  // folder is none).
  InstallWorld installed;
  for (const auto& c : cases) {
    s.set_manifest(c.body);
    auto r = commands::check_update_with(commands::Context{}, installed.plan);
    EXPECT_EQ(r.ok, c.ok) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.expected) << c.body.substr(0, 80);
  }

  s.set_manifest_reply(FakeWebServer::reply("404 Not Found", "gone"));
  EXPECT_EQ(error_of([] { return update::load_manifest(); }), "更新清单返回 404 Not Found");
  // The status decides before the body is read: one cut short changes nothing.
  s.set_manifest_reply("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nshort");
  EXPECT_EQ(error_of([] { return update::load_manifest(); }), "更新清单返回 503 Service Unavailable");
  s.set_manifest_reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\"");
  EXPECT_EQ(error_of([] { return update::load_manifest(); }), "更新清单格式无效");

  // One redirect to an allowed address is followed; another address, or a
  // second redirect, is refused.
  s.package = [](const FakeRequest& r, const Write& write) {
    if (r.target == "/ocr/downloads/moved.json") {
      write(FakeWebServer::reply("200 OK", manifest("0.3.0", std::string(64, 'b'))));
    } else if (r.target == "/ocr/downloads/twice.json") {
      write(FakeWebServer::reply("302 Found", "", "Location: /ocr/downloads/moved.json\r\n"));
    }
  };
  s.set_manifest_reply(FakeWebServer::reply("302 Found", "", "Location: /ocr/downloads/moved.json\r\n"));
  EXPECT_EQ(update::load_manifest()->version, "0.3.0");
  s.set_manifest_reply(FakeWebServer::reply("302 Found", "", "Location: /ocr/downloads/twice.json\r\n"));
  EXPECT_EQ(error_of([] { return update::load_manifest(); }).rfind("无法读取更新清单：", 0), 0u);
  s.set_manifest_reply(
      FakeWebServer::reply("301 Moved Permanently", "", "Location: http://127.0.0.1:3035/elsewhere.json\r\n"));
  EXPECT_EQ(error_of([] { return update::load_manifest(); }), "无法读取更新清单：更新下载被重定向到了不允许的地址");

  // A later entry of the same target counts.
  auto m = *update::parse_manifest(
      R"({"version":"1.0.0","packages":{"t":{"sha256":"a"},"t":{"sha256":"b","size":3}}})");
  EXPECT_EQ(m.packages.at("t").sha256, "b");
}

// A host for an installation that succeeds: the restart comes two seconds
// after the answer, on a thread of its own, so the host outlives the test.
// It stays reachable from a list that is never freed, so LeakSanitizer does
// not count it and no destructor runs under that thread at exit.
RecordingHost& lasting_host() {
  static auto* hosts = new std::list<RecordingHost>;
  return hosts->emplace_back();
}

TEST(UpdateInstall, DownloadsVerifiesInstallsAndRestartsIntoTheNewCopy) {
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
  // Saved in a fresh folder of its own in the temporary folder, which is
  // gone once the package is installed.
  fs::path saved = json::parse(r.body).get<std::string>();
  EXPECT_EQ(saved.filename(), "Kelsa-OCR-0.2.0-linux-x64.tar.gz");
  EXPECT_EQ(saved.parent_path().parent_path(), w.plan.temp_dir);
  EXPECT_EQ(saved.parent_path().filename().string().rfind("kelsa-ocr-update-", 0), 0u);
  EXPECT_TRUE(fs::is_empty(w.plan.temp_dir));
  // In place of the old copy, which is kept beside it; started once where it
  // was staged to check it is the version offered.
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  EXPECT_EQ(read_file(w.installed() / "engine" / "worker.py"), "new worker");
  EXPECT_EQ(read_file(w.installed().parent_path() / "kelsa-ocr-previous" / "kelsa-ocr"), "old program");
  EXPECT_EQ(w.beside(), (std::vector<std::string>{"kelsa-ocr", "kelsa-ocr-previous"}));
  ASSERT_EQ(w.started.size(), 1u);
  EXPECT_EQ(w.started[0].first.filename(), "kelsa-ocr");
  EXPECT_EQ(w.started[0].first.parent_path().parent_path().filename().string().rfind(".kelsa-ocr-update-", 0), 0u);
  EXPECT_EQ(w.started[0].second, "0.2.0");
  ASSERT_FALSE(host.events.empty());
  EXPECT_EQ(host.events.front(), (Event{"正在读取更新清单…", 0}));
  EXPECT_EQ(host.events[1], (Event{"正在下载安装包…", 1}));
  EXPECT_EQ(host.events[host.events.size() - 2], (Event{"正在核对 SHA-256…", 96}));
  EXPECT_EQ(host.events.back(), (Event{"校验通过，正在安装…", 100}));

  // The program restarts into the new copy, after the page had its answer.
  auto restarted = host.restarted.get_future();
  EXPECT_EQ(restarted.wait_for(1s), std::future_status::timeout);  // not before two seconds
  EXPECT_EQ(restarted.wait_for(5s), std::future_status::ready);

  // After the restart, the next installation gives up the old backup only
  // once its own new copy is in place.
  update::forget_installation();
  RecordingHost& again = lasting_host();
  ASSERT_TRUE(commands::install_update_with(commands::Context{nullptr, &again}, w.plan).ok);
  EXPECT_EQ(read_file(w.installed().parent_path() / "kelsa-ocr-previous" / "kelsa-ocr"), "new program");
  EXPECT_EQ(w.beside(), (std::vector<std::string>{"kelsa-ocr", "kelsa-ocr-previous"}));
}

TEST(UpdateInstall, ProgressOfAStatedLengthAndRefusedDownloads) {
  UpdateServer s;
  InstallWorld w;
  // 1000 bytes that match the manifest but are no archive: every event, then
  // the unpacking fails.
  const std::string bytes(1000, 'z');
  s.set_manifest(manifest("0.2.0", sha256_hex(bytes)));
  // The second half is sent once the first has been counted.
  std::promise<void> half_counted;
  RecordingHost host;
  host.on_event = [&](const Event& e) {
    if (e.percent == 46) half_counted.set_value();
  };
  s.package = [&](const FakeRequest&, const Write& write) {
    write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + bytes.substr(0, 500));
    EXPECT_EQ(half_counted.get_future().wait_for(60s), std::future_status::ready);
    write(bytes.substr(500));
  };
  EXPECT_EQ(error_of([&] { return update::download_verified(&host, w.plan); }).rfind("无法解开安装包：", 0), 0u);
  EXPECT_EQ(host.events, (std::vector<Event>{{"正在读取更新清单…", 0},
                                             {"正在下载安装包…", 1},
                                             {"正在下载安装包…", 46},
                                             {"正在下载安装包…", 92},
                                             {"正在核对 SHA-256…", 96},
                                             {"校验通过，正在安装…", 100}}));
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "old program");

  struct Case {
    std::string manifest_body;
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
    plan.temp_dir = fresh.path;
    s.set_manifest(c.manifest_body);
    s.package = c.package;
    RecordingHost h;
    std::string error = error_of([&] { return update::download_verified(&h, plan); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_TRUE(fs::is_empty(plan.temp_dir)) << c.error;  // nothing saved
    if (c.error == "没有需要安装的新版本") {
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
    write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bytes.substr(0, 1000));
    std::this_thread::sleep_for(300ms);
    auto r = commands::cancel_update(commands::Context{}, commands::Args("cancel_update", json::Value::object()));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "null");
    write(bytes.substr(1000));
  };
  RecordingHost host;
  EXPECT_EQ(error_of([&] { return update::download_verified(&host, w.plan); }), "已停止下载");
  EXPECT_TRUE(fs::is_empty(w.plan.temp_dir));
  EXPECT_FALSE(update::UPDATE_CANCEL.load());  // swapped back by the download
  // cancel_update is answered on the caller's thread.
  const commands::Command* cancel = commands::find("cancel_update");
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(cancel->on_caller_thread);
  update::UPDATE_CANCEL = false;
}

TEST(UpdateInstall, InstallationChecksAndRecovery) {
  InstallWorld w;
  // Only a package in the updater's folder is installed, and nothing runs first.
  write_file(w.dir.path / "elsewhere" / "p.tar.gz", w.good_package());
  EXPECT_EQ(w.install(w.dir.path / "elsewhere" / "p.tar.gz"), "只安装刚刚核对过的安装包");
  w.save(w.good_package());
  EXPECT_EQ(w.install(w.updater_dir() / ".." / ".." / "elsewhere" / "p.tar.gz"), "只安装刚刚核对过的安装包");
  EXPECT_EQ(w.beside(), std::vector<std::string>{"kelsa-ocr"});

  // A new program that does not start (or is not the version offered) is
  // never swapped in: the old copy stays in place and nothing is left.
  auto check_start = w.plan.check_start;
  w.plan.check_start = [](const fs::path&, std::string_view) -> kelsa::Status {
    return kelsa::Error(kelsa::ErrorKind::Failed, "无法重新打开");
  };
  const auto before = snapshot(w.installed());
  EXPECT_EQ(w.install(w.save(w.good_package())), "无法重新打开");
  EXPECT_EQ(snapshot(w.installed()), before);
  EXPECT_EQ(w.beside(), std::vector<std::string>{"kelsa-ocr"});

  // The program checked (and restarted) is the one of the running program's
  // name when the package holds it: the window, or the command-line harness.
  w.plan.check_start = check_start;
  fs::rename(w.plan.executable, w.plan.executable.parent_path() / "kelsa-ocr-cli");
  w.plan.executable = w.plan.executable.parent_path() / "kelsa-ocr-cli";
  fs::path program;
  EXPECT_EQ(error_of([&] {
              update::forget_installation();
              auto installed = update::install_verified(
                  w.save(w.package({{"kelsa-ocr/kelsa-ocr", "new"},
                                    {"kelsa-ocr/kelsa-ocr-cli", "new cli"},
                                    {"kelsa-ocr/engine/worker.py", "new worker"}})),
                  w.updater_dir(), w.plan, "0.2.0");
              if (installed) program = *installed;
              return installed;
            }),
            "");
  EXPECT_EQ(w.started.back().first.filename(), "kelsa-ocr-cli");
  EXPECT_EQ(program, w.installed() / "kelsa-ocr-cli");
  EXPECT_EQ(w.install(w.save(w.good_package())), "");
  EXPECT_EQ(w.started.back().first.filename(), "kelsa-ocr");
}

// The application folder is the one that holds the application's program and
// the list of what its package brought, whatever the user named it: an
// unpacked release renamed after its version, or the backup run to go back to
// it. It is updated where it lies, its user's files carried over.
TEST(UpdateInstall, AnApplicationFolderOfAnyNameIsUpdatedWhereItLies) {
  struct Case {
    const char* folder;
    const char* backup;
  } cases[] = {{"kelsa-ocr-0.1.9", "kelsa-ocr-0.1.9-previous"}, {"kelsa-ocr-previous", "kelsa-ocr-previous-previous"}};
  for (const auto& c : cases) {
    InstallWorld w;
    const fs::path apps = w.installed().parent_path();
    const fs::path app = apps / c.folder;
    fs::rename(w.installed(), app);
    w.plan.executable = app / "kelsa-ocr";
    write_file(app / ".kelsa-ocr-files", "kelsa-ocr\nengine/worker.py\n");
    write_file(app / "notes.txt", "mine");
    // Another copy beside it, which is not the one running.
    write_file(apps / "kelsa-ocr" / "kelsa-ocr", "another copy");
    write_file(apps / "kelsa-ocr" / ".kelsa-ocr-files", "kelsa-ocr\n");

    EXPECT_EQ(update::install_target(w.plan).value(), app) << c.folder;
    kelsa::Status installable = update::cannot_install(w.plan);
    EXPECT_TRUE(installable) << c.folder << ": " << (installable ? "" : installable.error().message());
    fs::path program;
    EXPECT_EQ(error_of([&] {
                auto installed = update::install_verified(w.save(w.good_package()), w.updater_dir(), w.plan, "0.2.0");
                if (installed) program = *installed;
                return installed;
              }),
              "")
        << c.folder;
    EXPECT_EQ(program, app / "kelsa-ocr") << c.folder;
    EXPECT_EQ(read_file(app / "kelsa-ocr"), "new program") << c.folder;
    EXPECT_EQ(read_file(app / "notes.txt"), "mine") << c.folder;
    EXPECT_EQ(read_file(apps / c.backup / "kelsa-ocr"), "old program") << c.folder;
    EXPECT_FALSE(fs::exists(apps / c.backup / "notes.txt")) << c.folder;
    EXPECT_EQ(read_file(apps / "kelsa-ocr" / "kelsa-ocr"), "another copy") << c.folder;
    std::vector<std::string> expected{c.folder, c.backup, "kelsa-ocr"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(w.beside(), expected) << c.folder;
  }
}

// Only the folder the program runs from is ever updated. When no folder up
// from the program is an installed copy (a copy made without its hidden list
// of files, a build folder) or the one found is an updater's, the update is
// refused, saying why, before anything is downloaded; installed elsewhere, it
// would leave the program on its old version and a second copy behind.
TEST(UpdateInstall, AProgramWhoseInstalledFolderIsNotKnownIsNotUpdated) {
  UpdateServer s;
  InstallWorld w;
  const std::string package = w.good_package();
  s.set_manifest(manifest("0.2.0", sha256_hex(package)));
  const fs::path apps = w.installed().parent_path();
  // A copy made without hidden files: the program but not the list.
  write_file(apps / "kelsa-ocr-0.1.9" / "kelsa-ocr", "old program");
  write_file(apps / "kelsa-ocr-0.1.9" / "engine" / "worker.py", "old worker");
  const fs::path executables[] = {apps / "kelsa-ocr-0.1.9" / "kelsa-ocr", w.dir.path / "build" / "kelsa-ocr",
                                  w.dir.path / "kelsa-ocr-update-x" / "kelsa-ocr" / "kelsa-ocr", fs::path()};
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(w.dir.path)) before.push_back(e.path().filename());
  for (const fs::path& executable : executables) {
    w.plan.executable = executable;
    const std::string said = "无法确定程序所在的安装文件夹，不能自动更新：" +
                             (executable.empty() ? std::string("程序路径未知") : executable.string());
    EXPECT_EQ(error_of([&] { return update::cannot_install(w.plan); }), said) << executable;
    RecordingHost host;
    auto check = commands::check_update_with(commands::Context{nullptr, &host}, w.plan);
    EXPECT_EQ(check.body, "有新版本 0.2.0，但无法在这里安装：" + said) << executable;
    EXPECT_EQ(error_of([&] { return update::install_verified(w.save(package), w.updater_dir(), w.plan, "0.2.0"); }),
              said)
        << executable;
    update::forget_installation();
  }
  EXPECT_EQ(read_file(apps / "kelsa-ocr-0.1.9" / "kelsa-ocr"), "old program");
  // No copy made anywhere else.
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(w.dir.path)) after.push_back(e.path().filename());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  std::vector<std::string> in_apps;
  for (const auto& e : fs::directory_iterator(apps)) in_apps.push_back(e.path().filename());
  std::sort(in_apps.begin(), in_apps.end());
  EXPECT_EQ(in_apps, (std::vector<std::string>{"kelsa-ocr", "kelsa-ocr-0.1.9"}));
}

TEST(UpdateInstall, TargetIsTheApplicationFolderOfTheRunningProgram) {
  update::InstallPlan plan;
  // The folder an update replaces, when it can be told.
  auto target = [&plan]() -> std::optional<fs::path> {
    kelsa::Result<fs::path> found = update::install_target(plan);
    return found ? std::optional<fs::path>(*found) : std::nullopt;
  };
  struct Case {
    const char* executable;
    std::optional<fs::path> target;
  } cases[] = {
      {"/home/u/apps/kelsa-ocr/kelsa-ocr", "/home/u/apps/kelsa-ocr"},
      {"/tmp/kelsa-ocr-update-mount/kelsa-ocr/kelsa-ocr", std::nullopt},
      {"/Volumes/Kelsa/kelsa-ocr/kelsa-ocr", std::nullopt},
      {"/work/build/kelsa-ocr", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    plan.executable = c.executable;
    EXPECT_EQ(target(), c.target) << c.executable;
  }

  // A folder further up counts only when it holds the application's program:
  // a source checkout that happens to carry the application's name, with the
  // program built in a folder below it, is never moved aside and replaced.
  TempDir dir;
  write_file(dir.path / "src" / "kelsa-ocr" / "README.md", "the sources");
  plan.executable = dir.path / "src" / "kelsa-ocr" / "build" / "kelsa-ocr";
  write_file(plan.executable, "a program built from the sources");
  EXPECT_EQ(target(), std::nullopt);
  write_file(dir.path / "apps" / "kelsa-ocr" / "kelsa-ocr", "the installed program");
  plan.executable = dir.path / "apps" / "kelsa-ocr" / "bin" / "kelsa-ocr";
  EXPECT_EQ(target(), dir.path / "apps" / "kelsa-ocr");

  // Under another name, the folder that holds the program and the list of
  // what its package brought; a build folder holds the program alone.
  struct Named {
    fs::path folder;
    bool listed;
    std::optional<fs::path> target;
  } named[] = {
      {dir.path / "apps" / "kelsa-ocr-0.1.9", true, dir.path / "apps" / "kelsa-ocr-0.1.9"},
      {dir.path / "apps" / "kelsa-ocr-previous", true, dir.path / "apps" / "kelsa-ocr-previous"},
      {dir.path / "apps" / "Kelsa OCR", true, dir.path / "apps" / "Kelsa OCR"},
      {dir.path / "src" / "checkout" / "build", false, std::nullopt},
  };
  for (const auto& n : named) {
    write_file(n.folder / "kelsa-ocr", "a program");
    if (n.listed) write_file(n.folder / ".kelsa-ocr-files", "kelsa-ocr\n");
    plan.executable = n.folder / "kelsa-ocr";
    EXPECT_EQ(target(), n.target) << n.folder;
    plan.executable = n.folder / "bin" / "kelsa-ocr";
    EXPECT_EQ(target(), n.target) << n.folder << " (a program below it)";
  }
}

TEST(UpdateInstall, APackageThatCannotBeInstalledLeavesTheInstalledCopyAsItWas) {
  TempDir victim_dir;
  const fs::path victim = victim_dir.path / "victim";
  write_file(victim / "precious", "keep me");
  auto with = [](std::vector<Member> extra) {
    std::vector<Member> members = good_members();
    members.insert(members.end(), extra.begin(), extra.end());
    return members;
  };
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::string error;  // the message, or its beginning
  } cases[] = {
      {"a FIFO", with({fifo("kelsa-ocr/zz-pipe")}), "无法解开安装包：不是文件夹或普通文件 kelsa-ocr/zz-pipe"},
      {"no program", {folder("other"), file("other/file", "x")}, "无法解开安装包：kelsa-ocr 文件夹以外的路径 other"},
      {"an empty folder", {folder("kelsa-ocr")}, "安装包里没有 kelsa-ocr/kelsa-ocr"},
      {"the program a folder",
       {folder("kelsa-ocr"), folder("kelsa-ocr/kelsa-ocr")},
       "安装包里没有 kelsa-ocr/kelsa-ocr"},
      {"a link out", with({symlink("kelsa-ocr/lib", victim.string())}), "无法解开安装包：不是文件夹或普通文件"},
      {"the folder a link",
       {symlink("kelsa-ocr", victim.string()), file("kelsa-ocr/kelsa-ocr", "new program")},
       "无法解开安装包：不是文件夹或普通文件"},
      {"a hard link", with({hardlink("kelsa-ocr/again", "kelsa-ocr/kelsa-ocr")}),
       "无法解开安装包：不是文件夹或普通文件"},
      {"a name climbing out", with({file("kelsa-ocr/../../../escaped", "out")}),
       "无法解开安装包：kelsa-ocr 文件夹以外的路径"},
      {"an absolute name", with({file((victim / "planted").string(), "out")}), "无法解开安装包：绝对路径"},
      {"a second folder", with({file("elsewhere/file", "x")}), "无法解开安装包：kelsa-ocr 文件夹以外的路径"},
      {"more bytes than the cap", with({file("kelsa-ocr/big", std::string(1001, 'b'))}),
       "无法解开安装包：解开后超过 1000 字节"},
      {"a member twice", with({file("kelsa-ocr/engine/worker.py", "again")}),
       "无法解开安装包：重复的路径 kelsa-ocr/engine/worker.py"},
      {"more entries than the cap", with({file("kelsa-ocr/a", ""), file("kelsa-ocr/b", ""), file("kelsa-ocr/c", "")}),
       "无法解开安装包：超过 6 项"},
  };
  for (const auto& c : cases) {
    InstallWorld w;
    w.plan.unpacked_cap = 1000;
    w.plan.entry_cap = 6;
    const auto installed_before = snapshot(w.installed());
    const auto victim_before = snapshot(victim);
    std::string error = w.install(w.save(craft_package(c.members)));
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
    EXPECT_EQ(snapshot(w.installed()), installed_before) << c.what;
    // Nothing staged or moved aside is left beside it.
    EXPECT_EQ(w.beside(), std::vector<std::string>{"kelsa-ocr"}) << c.what;
    EXPECT_EQ(snapshot(victim), victim_before) << c.what;
    EXPECT_TRUE(w.started.empty()) << c.what;
  }
}

TEST(UpdateInstall, AFailedInstallThenARetryInstallsIntoTheSameFolder) {
  UpdateServer s;
  InstallWorld w;
  std::string failing = craft_package(
      {folder("kelsa-ocr"), file("kelsa-ocr/kelsa-ocr", "new program", 0755), fifo("kelsa-ocr/zz-pipe")});
  std::string good = craft_package(good_members());
  std::string serving = failing;
  s.package = [&](const FakeRequest&, const Write& write) { write(FakeWebServer::reply("200 OK", serving)); };
  s.set_manifest(manifest("0.2.0", sha256_hex(failing)));
  RecordingHost first;
  EXPECT_FALSE(commands::install_update_with(commands::Context{nullptr, &first}, w.plan).ok);
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "old program");

  serving = good;
  s.set_manifest(manifest("0.2.0", sha256_hex(good)));
  EXPECT_FALSE(update::restart_pending());  // a failed installation leaves none pending
  RecordingHost& second = lasting_host();
  auto r = commands::install_update_with(commands::Context{nullptr, &second}, w.plan);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  EXPECT_EQ(read_file(w.installed() / "engine" / "worker.py"), "new worker");
  // The copy it replaced is kept until a later installation has started.
  EXPECT_EQ(read_file(w.installed().parent_path() / "kelsa-ocr-previous" / "kelsa-ocr"), "old program");
}

TEST(UpdateInstall, LinksPlantedAtTheUpdaterFoldersAreNeverFollowed) {
  UpdateServer s;
  InstallWorld w;
  TempDir victims;
  for (const char* name : {"kelsa-ocr-update", "kelsa-ocr-update-mount"}) {
    write_file(victims.path / name / "precious", "keep me");
    fs::create_symlink(victims.path / name, w.plan.temp_dir / name);
  }
  std::string package = craft_package(good_members());
  s.set_manifest(manifest("0.2.0", sha256_hex(package)));
  s.package = [&](const FakeRequest&, const Write& write) { write(FakeWebServer::reply("200 OK", package)); };
  RecordingHost& host = lasting_host();
  auto r = commands::install_update_with(commands::Context{nullptr, &host}, w.plan);
  EXPECT_TRUE(r.ok) << r.body;
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  for (const char* name : {"kelsa-ocr-update", "kelsa-ocr-update-mount"}) {
    EXPECT_EQ(snapshot(victims.path / name), (std::map<std::string, std::string>{{"precious", "100644 keep me"}}))
        << name;
  }
}

TEST(UpdateInstall, InstalledFilesCarryNoSetIdBitsAndNoWriteForOthers) {
  InstallWorld w;
  ASSERT_EQ(
      w.install(w.save(craft_package({folder("kelsa-ocr", 03777), file("kelsa-ocr/kelsa-ocr", "new program", 06777),
                                      file("kelsa-ocr/data", "d", 0666), folder("kelsa-ocr/closed", 0),
                                      file("kelsa-ocr/closed/none", "n", 0), file("kelsa-ocr/run", "r", 0100)}))),
      "");
  struct stat st {};
  ASSERT_EQ(::lstat(w.installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((w.installed() / "kelsa-ocr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Whatever modes the package was made with: folders 0755, files 0644, or
  // 0755 when marked executable at all.
  for (auto [name, mode] : {std::pair{"data", 0644u}, std::pair{"closed", 0755u}, std::pair{"closed/none", 0644u},
                            std::pair{"run", 0755u}}) {
    ASSERT_EQ(::lstat((w.installed() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
}

TEST(UpdateCheck, AManifestPastItsCapIsRefusedWithoutReadingItWhole) {
  UpdateServer s;
  const std::string body = manifest("0.2.0", std::string(64, 'a'));
  const char* kTooBig = "更新清单过大，已拒绝读取";
  struct Case {
    std::string reply;
    std::string error;  // empty: read
  } cases[] = {
      {FakeWebServer::reply("200 OK", body + std::string(update::kManifestCap, ' ')), kTooBig},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body + std::string(update::kManifestCap, ' '), kTooBig},
      {FakeWebServer::reply("200 OK", body + std::string(1000, ' ')), ""},
  };
  for (const auto& c : cases) {
    s.set_manifest_reply(c.reply);
    EXPECT_EQ(error_of([] { return update::load_manifest(); }), c.error) << c.reply.substr(0, 60);
  }
}

TEST(UpdateInstall, OnceInstalledNothingMoreIsInstalledUntilTheRestart) {
  UpdateServer s;
  InstallWorld w;
  std::string package = w.good_package();
  s.set_manifest(manifest("0.2.0", sha256_hex(package)));
  std::atomic<int> downloads{0};
  s.package = [&](const FakeRequest&, const Write& write) {
    ++downloads;
    write(FakeWebServer::reply("200 OK", package));
  };
  RecordingHost& host = lasting_host();
  ASSERT_TRUE(commands::install_update_with(commands::Context{nullptr, &host}, w.plan).ok);
  const auto installed = snapshot(w.installed().parent_path());

  // The old program still reports its old version, so the update is still
  // offered by the manifest: it is neither offered nor downloaded nor
  // installed again before the restart.
  EXPECT_TRUE(update::restart_pending());
  auto check = commands::check_update_with(commands::Context{nullptr, &host}, w.plan);
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.body, update::kRestartPending);
  RecordingHost& again = lasting_host();
  auto second = commands::install_update_with(commands::Context{nullptr, &again}, w.plan);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.body, update::kRestartPending);
  EXPECT_EQ(downloads.load(), 1);
  // A package already saved is refused as well, whoever calls.
  EXPECT_EQ(error_of([&] { return update::install_verified(w.save(package), w.updater_dir(), w.plan, "0.2.0"); }),
            update::kRestartPending);
  fs::remove_all(w.updater_dir());
  EXPECT_EQ(snapshot(w.installed().parent_path()), installed);
  EXPECT_EQ(read_file(w.installed().parent_path() / "kelsa-ocr-previous" / "kelsa-ocr"), "old program");
}

TEST(UpdateInstall, TwoInstallationsAtOnceInstallOnceAndKeepTheOldCopy) {
  InstallWorld w;
  // The first to install holds the lock while its new copy is checked; the
  // second waits for it, then is refused.
  std::promise<void> checking;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> checks{0};
  w.plan.check_start = [&](const fs::path&, std::string_view) -> kelsa::Status {
    if (checks++ == 0) {
      checking.set_value();
      released.wait();
    }
    return {};
  };
  fs::path first_package = w.save(w.good_package());
  fs::path second_package = w.save(w.package({{"kelsa-ocr/kelsa-ocr", "newer program"}}));
  auto first = std::async(std::launch::async, [&] {
    return error_of([&] { return update::install_verified(first_package, w.updater_dir(), w.plan, "0.2.0"); });
  });
  checking.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return error_of([&] { return update::install_verified(second_package, w.updater_dir(), w.plan, "0.2.0"); });
  });
  release.set_value();
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), update::kRestartPending);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  EXPECT_EQ(read_file(w.installed().parent_path() / "kelsa-ocr-previous" / "kelsa-ocr"), "old program");
  EXPECT_EQ(w.beside(), (std::vector<std::string>{"kelsa-ocr", "kelsa-ocr-previous"}));
}

TEST(UpdateInstall, TheNewCopyIsCheckedBeforeItIsSwappedIn) {
  InstallWorld w;
  std::string installed_during_check;
  w.plan.check_start = [&](const fs::path& program, std::string_view) -> kelsa::Status {
    installed_during_check = read_file(w.installed() / "kelsa-ocr");
    EXPECT_EQ(read_file(program), "new program");
    return {};
  };
  EXPECT_EQ(w.install(w.save(w.good_package())), "");
  EXPECT_EQ(installed_during_check, "old program");
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
}

TEST(UpdateInstall, WhatThePackageDoesNotHoldIsCarriedOverAtAnyDepth) {
  InstallWorld w;
  // The user's own things in the program folder: notes, a folder of data, a
  // models folder while the package brings none, and files inside folders
  // the package brings as well.
  const std::map<std::string, std::string> own = {
      {"notes.txt", "mine"},
      {"data/jobs/job_1/job.json", "{}"},
      {"models/own.npz", "my model"},
      {"engine/my_plugin.py", "# mine"},
      {"engine/plugins/deep/x.py", "# deeper"},
  };
  for (const auto& [path, content] : own) write_file(w.installed() / path, content);
  const fs::path previous = w.installed().parent_path() / "kelsa-ocr-previous";
  auto expect_own_kept = [&](const char* when) {
    for (const auto& [path, content] : own) {
      EXPECT_EQ(read_file(w.installed() / path), content) << path << " " << when;
      EXPECT_FALSE(fs::exists(previous / path)) << path << " " << when;
    }
  };
  // A copy unpacked by hand, with no list of what its package brought: all
  // that the new package does not hold is the user's.
  EXPECT_EQ(w.install(w.save(w.package({{"kelsa-ocr/kelsa-ocr", "new program"},
                                        {"kelsa-ocr/engine/worker.py", "new worker"},
                                        {"kelsa-ocr/engine/dropped.py", "dropped later"}}))),
            "");
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "new program");
  expect_own_kept("after the first update");

  // A package that brings the recognizer's models: they lie beside the
  // user's own, and a second update, which deletes the first backup, keeps
  // the user's files again. What the previous package brought and this one
  // does not is the package's, not carried.
  EXPECT_EQ(w.install(w.save(w.package({{"kelsa-ocr/kelsa-ocr", "newer program"},
                                        {"kelsa-ocr/engine/worker.py", "newer worker"},
                                        {"kelsa-ocr/models/tibetan-lines.npz", "weights"},
                                        {"kelsa-ocr/models/tibetan-lines.json", "{}"}}))),
            "");
  EXPECT_EQ(read_file(w.installed() / "models" / "tibetan-lines.npz"), "weights");
  EXPECT_EQ(read_file(w.installed() / "engine" / "worker.py"), "newer worker");
  EXPECT_FALSE(fs::exists(w.installed() / "engine" / "dropped.py"));
  expect_own_kept("after the second update");
  EXPECT_EQ(w.install(w.save(w.good_package())), "");
  expect_own_kept("after the third update");
  EXPECT_FALSE(fs::exists(w.installed() / "models" / "tibetan-lines.npz"));
  EXPECT_EQ(w.beside(), (std::vector<std::string>{"kelsa-ocr", "kelsa-ocr-previous"}));
}

TEST(UpdateInstall, AFileOfTheUsersWhereTheNewPackageBringsOneIsNamedAndNothingIsInstalled) {
  InstallWorld w;
  ASSERT_EQ(w.install(w.save(w.good_package())), "");
  // Where the installed package brought nothing and the next one brings a file.
  write_file(w.installed() / "models" / "tibetan-lines.npz", "my own weights");
  write_file(w.installed() / "engine" / "extra.py", "# mine");
  const auto before = snapshot(w.installed().parent_path());
  EXPECT_EQ(w.install(w.save(w.package({{"kelsa-ocr/kelsa-ocr", "newer program"},
                                        {"kelsa-ocr/engine/extra.py", "# the package's"},
                                        {"kelsa-ocr/models/tibetan-lines.npz", "weights"}}))),
            "新版本带有与你自己的文件同名的文件，请先把它们移出程序文件夹：engine/extra.py、models/tibetan-lines.npz");
  fs::remove_all(w.updater_dir());
  EXPECT_EQ(snapshot(w.installed().parent_path()), before);
}

TEST(UpdateInstall, AVersionAnotherProgramInstalledIsNeitherOfferedNorInstalledAgain) {
  // Two programs on one install: the other one has installed 0.2.0 already,
  // and this one still runs the version before it.
  UpdateServer s;
  InstallWorld w;
  s.set_manifest(manifest("0.2.0", sha256_hex("unused")));
  write_file(w.installed() / "VERSION", "0.2.0\n");
  RecordingHost host;
  auto check = commands::check_update_with(commands::Context{nullptr, &host}, w.plan);
  ASSERT_TRUE(check.ok) << check.body;
  EXPECT_FALSE(json::parse(check.body)["available"].get<bool>());
  EXPECT_EQ(w.install(w.save(w.good_package())), "没有需要安装的新版本");
  EXPECT_EQ(w.beside(), std::vector<std::string>{"kelsa-ocr"});
  // A newer one is.
  write_file(w.installed() / "VERSION", "0.1.9\n");
  EXPECT_EQ(w.install(w.save(w.good_package())), "");
}

TEST(UpdateInstall, AnInstallationWaitsForAnotherProgramsInstallationOfTheSameCopy) {
  InstallWorld w;
  // Another program installing into the same folder holds the install's
  // lock, on the folder that holds it.
  int other = ::open(w.installed().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(other, &st), 0);
  fs::path package = w.save(w.good_package());
  auto installing = std::async(std::launch::async, [&] { return w.install(package); });
  // Until this installation waits on the lock (the kernel lists it then).
  const std::string waiter = fmt::format(":{} ", st.st_ino);
  bool waits = false;
  for (int i = 0; i < 3000 && !waits; ++i) {
    std::string locks = read_file("/proc/locks");
    for (size_t at = locks.find("->"); at != std::string::npos && !waits; at = locks.find("->", at + 2)) {
      std::string line = locks.substr(at, locks.find('\n', at) - at);
      waits = line.find("FLOCK") != std::string::npos && line.find(waiter) != std::string::npos;
    }
    if (!waits) std::this_thread::sleep_for(20ms);
  }
  // The other program's new version is in place when it lets go.
  write_file(w.installed() / "VERSION", "0.2.0\n");
  ::close(other);
  EXPECT_TRUE(waits) << "the installation did not wait for the other program's";
  EXPECT_EQ(installing.get(), "没有需要安装的新版本");
  EXPECT_EQ(w.beside(), std::vector<std::string>{"kelsa-ocr"});
  EXPECT_TRUE(w.started.empty());
}

TEST(UpdateInstall, WhatAKilledInstallationLeftIsCleanedAndTheBackupItMadeIsKept) {
  InstallWorld w;
  const fs::path parent = w.installed().parent_path();
  const fs::path previous = parent / "kelsa-ocr-previous";
  auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::to_string(st.st_ino);
  };
  auto hold = [](const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0) << folder;
    return fd;
  };
  // Killed while unpacking: half a new copy, no mark yet.
  write_file(parent / ".kelsa-ocr-update-aaaaaa" / "kelsa-ocr" / "kelsa-ocr", "half a program");
  // Killed while the user's files were being carried into the new copy.
  const fs::path carrying = parent / ".kelsa-ocr-update-bbbbbb";
  write_file(carrying / "kelsa-ocr" / "kelsa-ocr", "new program");
  write_file(carrying / "kelsa-ocr" / ".kelsa-ocr-files", "kelsa-ocr\n");
  write_file(carrying / "kelsa-ocr" / "models" / "own.npz", "my model");
  write_file(carrying / "staged-copy", inode(carrying / "kelsa-ocr"));
  // A name the updater never makes.
  write_file(parent / ".kelsa-ocr-update-mine" / "x", "mine");
  // In the temporary folder: a killed download's folder, one in use, a link
  // and a file of the updater's names.
  write_file(w.plan.temp_dir / "kelsa-ocr-update-cccccc" / "Kelsa-OCR-0.2.0-linux-x64.tar.gz", "package");
  write_file(w.plan.temp_dir / "kelsa-ocr-update-dddddd" / "p.tar.gz", "in use");
  const int in_use = hold(w.plan.temp_dir / "kelsa-ocr-update-dddddd");
  write_file(w.dir.path / "victim" / "precious", "keep me");
  fs::create_directory_symlink(w.dir.path / "victim", w.plan.temp_dir / "kelsa-ocr-update-eeeeee");
  write_file(w.plan.temp_dir / "kelsa-ocr-update-notes", "mine");

  // While an installation holds the install, nothing beside it is touched.
  const int installing = hold(parent);
  update::clean_leftovers(w.plan);
  EXPECT_TRUE(fs::exists(parent / ".kelsa-ocr-update-aaaaaa"));
  EXPECT_TRUE(fs::exists(carrying));
  ::close(installing);
  update::clean_leftovers(w.plan);
  EXPECT_EQ(w.beside(), (std::vector<std::string>{".kelsa-ocr-update-mine", "kelsa-ocr"}));
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "old program");
  EXPECT_EQ(read_file(w.installed() / "models" / "own.npz"), "my model");
  std::vector<std::string> temp;
  for (const auto& e : fs::directory_iterator(w.plan.temp_dir)) temp.push_back(e.path().filename());
  std::sort(temp.begin(), temp.end());
  EXPECT_EQ(temp,
            (std::vector<std::string>{"kelsa-ocr-update-dddddd", "kelsa-ocr-update-eeeeee", "kelsa-ocr-update-notes"}));
  EXPECT_EQ(read_file(w.dir.path / "victim" / "precious"), "keep me");
  ::close(in_use);
  update::clean_leftovers(w.plan);
  EXPECT_FALSE(fs::exists(w.plan.temp_dir / "kelsa-ocr-update-dddddd"));

  // Killed after the swap, before the copy it replaced became the backup:
  // that copy becomes it, in place of the older one.
  write_file(previous / "kelsa-ocr", "oldest program");
  const fs::path swapped = parent / ".kelsa-ocr-update-ffffff";
  write_file(swapped / "kelsa-ocr" / "kelsa-ocr", "replaced program");
  write_file(swapped / "staged-copy", inode(w.installed()));
  update::clean_leftovers(w.plan);
  EXPECT_EQ(read_file(previous / "kelsa-ocr"), "replaced program");
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "old program");
  EXPECT_EQ(w.beside(), (std::vector<std::string>{".kelsa-ocr-update-mine", "kelsa-ocr", "kelsa-ocr-previous"}));
}

TEST(UpdateInstall, ADataFolderInTheProgramFolderIsRefused) {
  InstallWorld w;
  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {w.installed(), true},
      {w.installed() / "data", true},
      {w.installed() / "a" / ".." / "data", true},
      {w.installed().parent_path(), false},
      {w.installed().parent_path() / "kelsa-ocr-data", false},
      {w.dir.path / "data", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(program_folder::lies_in(c.path, update::install_target(w.plan).value()), c.inside) << c.path;
  // Through a link to the program folder too.
  fs::create_directory_symlink(w.installed(), w.dir.path / "link");
  EXPECT_TRUE(program_folder::lies_in(w.dir.path / "link" / "data", update::install_target(w.plan).value()));
}

TEST(UpdateCheck, AnUpdateThatCannotBeInstalledHereIsSaidSoBeforeTheDownload) {
  UpdateServer s;
  InstallWorld w;
  std::string package = w.good_package();
  s.set_manifest(manifest("0.2.0", sha256_hex(package)));
  std::atomic<int> downloads{0};
  s.package = [&](const FakeRequest&, const Write& write) {
    ++downloads;
    write(FakeWebServer::reply("200 OK", package));
  };
  // The folder holding the installed copy takes no new folder: a read-only disk.
  const fs::path disk = w.dir.path / "disk";
  fs::create_directories(disk);
  RecordingHost host;
  std::optional<std::string> refused = testing_support::on_private_tmpfs(disk, {.bytes = 1 << 20}, [&] {
    write_file(disk / "kelsa-ocr" / "kelsa-ocr", "old program");
    ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    update::InstallPlan plan = w.plan;
    plan.executable = disk / "kelsa-ocr" / "kelsa-ocr";
    auto check = commands::check_update_with(commands::Context{nullptr, &host}, plan);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.body.rfind("有新版本 0.2.0，但无法在这里安装：安装目录不可写：", 0), 0u) << check.body;
    std::string error = error_of([&] { return update::download_verified(&host, plan); });
    EXPECT_EQ(error.rfind("安装目录不可写：", 0), 0u) << error;
  });
  EXPECT_EQ(downloads.load(), 0);
  EXPECT_TRUE(fs::is_empty(w.plan.temp_dir));

  // Where it can be installed, the check offers it.
  auto check = commands::check_update_with(commands::Context{nullptr, &host}, w.plan);
  ASSERT_TRUE(check.ok) << check.body;
  EXPECT_TRUE(json::parse(check.body)["available"].get<bool>());
  if (refused) GTEST_SKIP() << *refused;
}

TEST(UpdateInstall, TheStartCheckLeavesNothingOfTheNewProgramRunning) {
  // The real check: `program --version` in a group of its own, ended whole.
  TempDir dir;
  const fs::path child_pid = dir.path / "child.pid";
  const fs::path program = dir.path / "kelsa-ocr";
  // Prints its version, then leaves a child behind that holds nothing open.
  write_file(program, "#!/bin/sh\n(exec sleep 300 >/dev/null 2>&1 </dev/null) &\necho $! > '" + child_pid.string() +
                          "'\necho 0.2.0\n");
  fs::permissions(program, fs::perms::owner_all);
  auto check = update::InstallPlan::system().check_start;
  EXPECT_TRUE(check(program, "0.2.0"));
  pid_t pid = std::stoi(read_file(child_pid));
  // Ended with its group: its pidfd reports the end (or it is gone already).
  // Left running, it would sleep for five minutes.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 120000), 1) << "the new program's child still runs";
    ::close(pidfd);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
  kelsa::Status wrong_version = check(program, "0.3.0");
  ASSERT_FALSE(wrong_version);
  EXPECT_EQ(wrong_version.error().message(), "无法重新打开");
}
