// GET /api/auth/pair: the desktop key handed over by the account web page is
// stored only with a pairing state this program issued, once; then the
// settings carry its fingerprint and the engine worker is ended.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "store/account.hpp"
#include "commands/commands.hpp"
#include "store/settings.hpp"
#include "support/http_world.hpp"

namespace {

using testing_support::ApiWorld;
using testing_support::get;
namespace fs = std::filesystem;

const std::string kKey = "kelsa_ocr_desk_" + std::string(32, 'A');

std::string pair_target(const std::string& query) { return get("/api/auth/pair?" + query); }

TEST(HttpPair, FrameworkRefusals) {
  ApiWorld w;
  for (const char* query : {"", "api=https%3A%2F%2Fa.example", "key=a&key=b", "key=a&api=x&api=y", "key=%FF"}) {
    EXPECT_EQ(w.send(pair_target(query)).status, 400) << query;
  }
  EXPECT_FALSE(fs::exists(w.account->path()));
}

TEST(HttpPair, StoresTheKeyOnlyWithAnIssuedState) {
  ApiWorld w;
  auto page = [&](const std::string& query) {
    auto r = w.send(pair_target(query));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    return r.body;
  };
  auto failure = [](std::string_view message) {
    return fmt::format(
        "<!DOCTYPE html><html><head><meta charset='utf-8'><title>连接失败</title></head><body "
        "style='font-family:system-ui,sans-serif;padding:40px;text-align:center'><h2>连接失败</h2><p>{}</p></body></"
        "html>",
        message);
  };
  const std::string refused = failure("配对请求无效或已过期，请在桌面端重新点击网页授权");

  // Any page could send the browser here: without a state issued by this
  // program, or with a made-up one, nothing is stored.
  EXPECT_EQ(page("key=" + kKey), refused);
  EXPECT_EQ(page("key=" + kKey + "&state=" + std::string(32, '0')), refused);
  EXPECT_FALSE(fs::exists(w.account->path()));

  EXPECT_EQ(page("key=&state=" + http::pairing::issue_state()),
            failure("密钥格式无效，请从网站「连接桌面端」复制完整密钥"));
  EXPECT_EQ(page("key=" + kKey + "&api=http%3A%2F%2Fexample.com&state=" + http::pairing::issue_state()),
            failure("接口地址必须是 https 或本机 http"));
  EXPECT_FALSE(fs::exists(w.account->path()));

  // A running worker is ended by the pairing.
  ASSERT_FALSE(w.sidecar->call("rasterize.info", {{"input", "/nonexistent"}}).error().message().empty());
  uint32_t worker = w.sidecar->pid();
  ASSERT_NE(worker, 0u);
  std::string state = http::pairing::issue_state();
  std::string body = page("key=%20" + kKey + "%0A&state=" + state);
  EXPECT_NE(body.find("✓ 已连接 Kelsa OCR 桌面端"), std::string::npos) << body;
  EXPECT_NE(body.find("setTimeout(()=>window.close(),1200)"), std::string::npos);
  auto stored = w.account->load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->key, kKey);
  EXPECT_EQ(stored->apiUrl, account::kDefaultApiUrl);
  EXPECT_EQ(settings::load(*w.state->settings_dir).account_fingerprint, account::key_fingerprint(kKey));
  EXPECT_EQ(w.sidecar->pid(), 0u);

  // A state is good for one pairing.
  EXPECT_EQ(page("key=" + kKey + "&state=" + state), refused);

  // The page asks for its state with a command.
  const commands::Command* begin = commands::find("begin_web_pairing");
  ASSERT_TRUE(begin);
  host::CommandReply issued = commands::run(*begin, commands::Context{}, json::Value::object());
  ASSERT_TRUE(issued.ok) << issued.body;
  std::string from_command = json::parse(issued.body)["state"];
  EXPECT_EQ(from_command.size(), 32u);
  EXPECT_NE(page("key=" + kKey + "&state=" + from_command).find("已连接"), std::string::npos);
}

// The account page may hand over a key that does not survive the browser
// whole; the retry with the same state and the right key must still pair.
TEST(HttpPair, ARefusedKeyLeavesTheStateForTheRetry) {
  ApiWorld w;
  std::string state = http::pairing::issue_state();
  std::string refused = w.send(pair_target("key=" + kKey.substr(0, 20) + "&state=" + state)).body;
  EXPECT_NE(refused.find("密钥格式无效"), std::string::npos) << refused;
  std::string retried = w.send(pair_target("key=" + kKey + "&state=" + state)).body;
  EXPECT_NE(retried.find("已连接"), std::string::npos) << retried;
  ASSERT_TRUE(w.account->load());
  EXPECT_EQ(w.account->load()->key, kKey);
}

// The key is what the program uses: a fingerprint that cannot be saved
// leaves the pairing done, and says why in the log.
TEST(HttpPair, AFingerprintThatCannotBeSavedIsLogged) {
  ApiWorld w;
  const fs::path settings_file = *w.state->settings_dir / "settings.json";
  fs::create_directories(settings_file);
  logging::Capture log;
  std::string body = w.send(pair_target("key=" + kKey + "&state=" + http::pairing::issue_state())).body;
  EXPECT_NE(body.find("已连接"), std::string::npos) << body;
  ASSERT_TRUE(w.account->load());
  EXPECT_TRUE(
      log.contains("WARN kelsa_ocr_lib::http: 无法记下桌面密钥的账户 error=无法保存设置：" + text::os_error(EISDIR)))
      << testing::PrintToString(log.lines());
}

TEST(HttpPair, WithoutAKeyStore) {
  ApiWorld w;
  w.state->account = nullptr;
  EXPECT_EQ(
      w.send(pair_target("key=" + kKey + "&state=" + http::pairing::issue_state())).body,
      "<html><body "
      "style='font-family:sans-serif;padding:40px;text-align:center'><h2>桌面端未启用账户存储</h2></body></html>");
}

}  // namespace
