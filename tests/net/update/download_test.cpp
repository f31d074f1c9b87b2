// What the updater fetches: the allow-list and the manifest's address, the
// manifest's size cap, and the package's download with its progress events,
// its refusals and the cancel flag.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "commands/commands.hpp"
#include "commands/update_commands.hpp"
#include "net/update.hpp"
#include "support/update_world.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

// The manifest and download tests run the real update code against a local server whose replies
// they swap for each case. A package handler runs while the test's own thread is inside the
// download, so a promise or a cancel call made there falls between two pieces of the body.
// Failures come back as text through error_of, empty when the call succeeded. The environment
// variable and the cancel flag belong to the whole process, so the tests that touch them put them
// back.
TEST(UpdateRules, AllowListAndManifestLocation) {
  // Scheme, host, port and path must all fit together: plain http only on the loopback address at
  // its one port, https only on the update host with port 443 or none written. A user name, a path
  // outside the downloads folder and a step upwards are refused, and so is that step written as
  // %2e%2e, which decodes to two dots.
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

  // A value inherited from the shell would decide the first expectation, so it is cleared before
  // the default is checked.
  env::remove("KELSA_OCR_UPDATE_URL");
  EXPECT_EQ(update::manifest_url(), update::kProductionManifestUrl);
  // An override that is not accepted is no error: the production address is used in its place.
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

// One exchange is followed event by event, then a table of replies is refused, each with its own
// message and with an empty temporary folder left behind.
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
  // The promise can be set only once, so this relies on 46 being reported a single time. It is
  // half of 92, the figure for the full 1000 bytes: 500 of 1000 gives 46.
  host.on_event = [&](const Event& e) {
    if (e.percent == 46) half_counted.set_value();
  };
  s.package = [&](const FakeRequest&, const Write& write) {
    write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + bytes.substr(0, 500));
    // Without this wait both halves could arrive as one piece and the event at 46 would be lost.
    // The limit turns a missing event into a failure instead of a hang.
    EXPECT_EQ(half_counted.get_future().wait_for(60s), std::future_status::ready);
    write(bytes.substr(500));
  };
  // Only the start of the message is compared, since what follows the colon is the unpacker's own
  // account.
  EXPECT_EQ(error_of([&] { return update::download_verified(&host, w.plan); }).rfind("无法解开安装包：", 0), 0u);
  EXPECT_EQ(host.events, (std::vector<Event>{{"正在读取更新清单…", 0},
                                             {"正在下载安装包…", 1},
                                             {"正在下载安装包…", 46},
                                             {"正在下载安装包…", 92},
                                             {"正在核对 SHA-256…", 96},
                                             {"校验通过，正在安装…", 100}}));
  EXPECT_EQ(read_file(w.installed() / "kelsa-ocr"), "old program");

  // The first two cases have no package handler because the manifest alone settles them. The
  // length 419430401 is 400 MiB and one byte, refused on the header's word though three bytes
  // follow. With no length stated, an empty body is found out only after the download, hence the
  // different ending of its message.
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
         // The path would pass the allow-list, so it is the host that gets the redirect refused.
         write(FakeWebServer::reply("302 Found", "", "Location: https://evil.example/ocr/downloads/x\r\n"));
       },
       "无法下载更新：更新下载被重定向到了不允许的地址"},
      {manifest("0.2.0", sha256_hex(bytes)),
       [](const FakeRequest&, const Write& write) { write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort"); },
       "安装包下载中断："},
  };
  for (auto& c : cases) {
    // A folder for each case, so that the check for leftovers below sees this case's files alone.
    TempDir fresh;
    update::InstallPlan plan = w.plan;
    plan.temp_dir = fresh.path;
    s.set_manifest(c.manifest_body);
    s.package = c.package;
    RecordingHost h;
    std::string error = error_of([&] { return update::download_verified(&h, plan); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_TRUE(fs::is_empty(plan.temp_dir)) << c.error;  // nothing saved
    // A single event shows that the package was never asked for.
    if (c.error == "没有需要安装的新版本") {
      EXPECT_EQ(h.events, (std::vector<Event>{{"正在读取更新清单…", 0}}));
    }
  }
}

TEST(UpdateInstall, CancelStopsTheDownloadAtItsNextPiece) {
  UpdateServer s;
  InstallWorld w;
  // The checksum in the manifest is the right one, so the cancel is what ends this download and
  // not a failed verification.
  const std::string bytes(300000, 'q');
  s.set_manifest(manifest("0.2.0", sha256_hex(bytes)));
  std::promise<void> first_sent;
  s.package = [&](const FakeRequest&, const Write& write) {
    write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bytes.substr(0, 1000));
    // Gives the download time to take in the first 1000 bytes, so that the cancel lands in the
    // middle of it.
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
  // The flag is global, and a failed expectation above does not end the test, so it is cleared
  // here for the tests that follow.
  update::UPDATE_CANCEL = false;
}

TEST(UpdateCheck, AManifestPastItsCapIsRefusedWithoutReadingItWhole) {
  UpdateServer s;
  const std::string body = manifest("0.2.0", std::string(64, 'a'));
  const char* kTooBig = "更新清单过大，已拒绝读取";
  // The first two bodies pass the cap by the manifest's own length. The second states no length,
  // so its size shows only as the bytes arrive. The third proves that padding in itself is
  // accepted.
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
