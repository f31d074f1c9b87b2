// The update manifest: the rules on versions, package names and digests, and
// the manifests the update check reads from the server.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "commands/update_commands.hpp"
#include "net/update.hpp"
#include "support/update_world.hpp"

using namespace testing_support;

// Checks the update manifest from its small rules up to whole replies. The first test calls the
// version, package name, address, digest and percentage functions directly with accepted and
// refused values. The second puts a fake server in front of the real check and loader, changing
// its reply before each request, so a step sees only the reply set last. Results are compared as
// exact text, so the JSON key order and the wording of the errors are part of what is kept.
TEST(UpdateRules, VersionsNamesUrlsAndDigests) {
  struct V {
    const char* text;
    bool valid;
  } versions[] = {{"1.0.0", true},      {"+1.0.0", true},  {"0.1.10", true},   {"0.0.0", true},
                  {"9999.0.1", true},   {"0.2", false},    {"0.2.0.1", false}, {"0.02.0", false},
                  {"0.10000.0", false}, {"00.1.1", false}, {"1..0", false},    {"1.0.0 ", false},
                  {"a.b.c", false},     {"+.1.1", false},  {"++1.0.0", false}, {"", false}};
  // The table pins three parts of one to four digits with no leading zero, and at most one plus
  // sign in front: 9999 passes where 10000 fails, and "0.0.0" passes where "0.02.0" fails. A
  // trailing space is refused, not trimmed.
  for (const auto& v : versions) EXPECT_EQ(update::parse_version(v.text).has_value(), v.valid) << v.text;
  // The plus sign is accepted but leaves no trace in the three numbers, so it cannot affect a
  // comparison of versions.
  EXPECT_EQ(update::parse_version("+12.3.40"), (std::array<uint32_t, 3>{12, 3, 40}));

  EXPECT_EQ(*update::package_name("0.2.0", "x86_64-apple-darwin"), "Kelsa-OCR-0.2.0-x64.dmg");
  EXPECT_EQ(*update::package_name("0.2.0", "aarch64-apple-darwin"), "Kelsa-OCR-0.2.0-aarch64.dmg");
  EXPECT_EQ(*update::package_name("0.2.0", "x86_64-pc-windows-msvc"), "Kelsa-OCR-0.2.0-windows-x64.zip");
  EXPECT_EQ(*update::package_name("0.2.0", "x86_64-unknown-linux-gnu"), "Kelsa-OCR-0.2.0-linux-x64.tar.gz");
  EXPECT_EQ(error_of([] { return update::package_name("0.2", "x86_64-apple-darwin"); }), "版本号无效");
  // The version is valid here, so the error can come only from the unknown target.
  EXPECT_EQ(error_of([] { return update::package_name("0.2.0", "riscv"); }), "这个系统没有对应的安装包");

  EXPECT_EQ(*update::package_url(update::kLocalManifestUrl, "a.dmg"), "http://127.0.0.1:3035/ocr/downloads/a.dmg");
  EXPECT_EQ(*update::package_url(update::kProductionManifestUrl, "a.dmg"),
            "https://updates.kelsa-ocr.app/ocr/downloads/a.dmg");
  // Two dots are refused anywhere in the name, even inside "x..y", not only as a whole path step.
  for (const char* bad : {"a/b", "a\\b", "..", "x..y"}) {
    EXPECT_EQ(error_of([&] { return update::package_url(update::kLocalManifestUrl, bad); }), "安装包名称无效") << bad;
  }
  // The name "a" would do; only the port differs from the local manifest address, and that is
  // enough to refuse it.
  EXPECT_EQ(error_of([] { return update::package_url("http://127.0.0.1:3036/ocr/downloads/latest.json", "a"); }),
            "更新地址不在允许范围内");

  // Each pair of digits spells its place's own digit doubled, so a shifted or swapped byte shows
  // up. The second half is in capitals, so both cases are read, and the spaces and line break
  // around it are dropped.
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto bytes = *update::decode_sha256("  " + hex + "\n");
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[9], 0x99);
  EXPECT_EQ(bytes[31], 0xFF);
  // 63 digits, 65 digits, 64 characters with one that is not hexadecimal, and nothing at all.
  for (std::string bad : {hex.substr(1), hex + "0", "g" + hex.substr(1), std::string()}) {
    EXPECT_EQ(error_of([&] { return update::decode_sha256(bad); }), "清单里的校验值无效") << bad;
  }
  std::array<uint8_t, 32> expected = bytes;
  EXPECT_TRUE(update::digest_matches(bytes, expected));
  // Turns the last byte from 0xFF to 0xFE, so a comparison that stopped before the end would still
  // call them equal.
  expected[31] ^= 1;
  EXPECT_FALSE(update::digest_matches(bytes, expected));
  // The 31 bytes equal the start of the other digest, so the lengths must be compared too.
  EXPECT_FALSE(update::digest_matches(std::span<const uint8_t>(bytes.data(), 31), bytes));

  // With a stated size the share is scaled to 92: 500 of 1000 gives 46. Without one, 120 MiB
  // stands for the full 90, so 60 MiB gives 45. Both stop at their top, and the UINT64_MAX rows
  // fail if the multiplication wraps around.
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

TEST(UpdateCheck, ManifestsFromTheServer) {
  UpdateServer s;
  const std::string sha(64, 'a');
  const std::string target(update::kThisTarget);
  const std::string notes400(400, 'x');
  std::string notes401_tibetan;
  // Three bytes a letter in UTF-8, so 1203 bytes in all: one letter more than the 400 that are
  // accepted above it in the table.
  for (int i = 0; i < 401; ++i) notes401_tibetan += "ཀ";
  // Versions compare as numbers: 0.1.10 is newer than 0.1.9, though it sorts lower as text. A
  // newer version with no package for this system is reported but not available. Missing notes
  // become empty text, while notes given as null spoil the manifest, as does anything after the
  // closing brace.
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
  // Ten bytes arrive of the 100 promised. With status 200 the body does count, and the cut-off
  // JSON is reported as a bad format.
  s.set_manifest_reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\"");
  EXPECT_EQ(error_of([] { return update::load_manifest(); }), "更新清单格式无效");

  // One redirect to an allowed address is followed; another address, or a
  // second redirect, is refused.
  s.package = [](const FakeRequest& r, const Write& write) {
    // Answers the addresses the redirects below point to: the first ends in a manifest, the second
    // redirects once more.
    if (r.target == "/ocr/downloads/moved.json") {
      write(FakeWebServer::reply("200 OK", manifest("0.3.0", std::string(64, 'b'))));
    } else if (r.target == "/ocr/downloads/twice.json") {
      write(FakeWebServer::reply("302 Found", "", "Location: /ocr/downloads/moved.json\r\n"));
    }
  };
  s.set_manifest_reply(FakeWebServer::reply("302 Found", "", "Location: /ocr/downloads/moved.json\r\n"));
  EXPECT_EQ(update::load_manifest()->version, "0.3.0");
  s.set_manifest_reply(FakeWebServer::reply("302 Found", "", "Location: /ocr/downloads/twice.json\r\n"));
  // Only the beginning is compared; the reason that follows it is left open.
  EXPECT_EQ(error_of([] { return update::load_manifest(); }).rfind("无法读取更新清单：", 0), 0u);
  // Host and port are the allowed ones and only the path lies outside the downloads folder, so a
  // matching host alone does not make a redirect acceptable.
  s.set_manifest_reply(
      FakeWebServer::reply("301 Moved Permanently", "", "Location: http://127.0.0.1:3035/elsewhere.json\r\n"));
  EXPECT_EQ(error_of([] { return update::load_manifest(); }), "无法读取更新清单：更新下载被重定向到了不允许的地址");

  // A later entry of the same target counts.
  auto m = *update::parse_manifest(
      R"({"version":"1.0.0","packages":{"t":{"sha256":"a"},"t":{"sha256":"b","size":3}}})");
  // The digest "b" is far too short, yet parsing keeps it: the form of a digest is not checked at
  // this step.
  EXPECT_EQ(m.packages.at("t").sha256, "b");
}
