// The account commands through the dispatcher's runner, with a fake OCR
// worker (to see the key it is started with) and a fake account service on
// loopback for the desktop login.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "store/account.hpp"
#include "commands/account_commands.hpp"
#include "commands/commands.hpp"
#include "base/env.hpp"
#include "base/process.hpp"
#include "store/settings.hpp"
#include "engine/sidecar.hpp"
#include "startup/startup.hpp"
#include "support/command_world.hpp"
#include "support/fake_web_server.hpp"
#include "support/fake_worker.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::FakeRequest;
using testing_support::FakeWebServer;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kPrefix(account::kKeyPrefix);
// The prefix takes 15 of the 55 bytes and the part after it 40. The constants build on one another
// and are initialised in the order they stand here, so kPrefix has to come before this line and
// kDefault before kDisconnected.
const std::string kKey = kPrefix + "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 55 bytes
const std::string kDefault(account::kDefaultApiUrl);
using Write = std::function<bool(std::string_view)>;

// One account store, one sidecar and the application state that the commands work on, all in a
// temporary folder. The folder is declared first and so destroyed last, after the objects that
// hold paths into it.
struct AccountWorld : testing_support::CommandCalls {
  TempDir dir;
  fs::path app;
  std::shared_ptr<account::AccountStore> store;
  std::shared_ptr<sidecar::Sidecar> sidecar;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  startup::HeadlessHost host{std::nullopt};

  // The application folder and the worker script are put in place before the objects that use
  // them. The same store goes to the sidecar and to the state, which is how a key saved by a
  // command reaches the next worker that is started.
  AccountWorld() {
    app = dir.path / "app";
    fs::create_directories(app);
    testing_support::install_fake_worker("fake_worker.py", dir.path / "engine");
    store = std::make_shared<account::AccountStore>(app / "desktop-key.json");
    sidecar = sidecar::Sidecar::with_account(dir.path / "engine", "/usr/bin/python3", store);
    state->sidecar = sidecar;
    state->account = store;
    state->app_dir = app;
    state->data_dir = app;
  }
  // The worker is stopped here, before the members and the temporary folder go.
  ~AccountWorld() override { sidecar->shutdown(); }

  // Commands run straight from the table, with the headless host.
  host::CommandReply call(const std::string& name, const json::Value& args = json::Value::object()) override {
    return testing_support::run_command(state, &host, name, args);
  }
  // The key the worker was started with (null without one), and its pid.
  std::pair<json::Value, uint32_t> worker_key() {
    // Asks the worker itself for its environment, so the answer shows what it was really started
    // with and not what the store holds now. The call comes before the pid is read because it
    // starts a worker if none is running.
    auto r = sidecar->call("env", {{"names", {"KELSA_OCR_DESKTOP_KEY", "KELSA_OCR_API_URL"}}});
    EXPECT_TRUE(r.ok());
    // value() may be read only when the call succeeded, so a failed call gives null here besides
    // the failure already noted.
    return {r.ok() ? r.value()["KELSA_OCR_DESKTOP_KEY"] : json::Value(), sidecar->pid()};
  }
};

// Builds the exact reply text, since the tests compare members in their order. The 23 characters
// shown of a key are its 15-byte prefix and the first 8 of what follows; the rest of the key is
// not in the reply.
std::string connected_status(const std::string& key, const std::string& api_url) {
  return R"({"connected":true,"prefix":")" + key.substr(0, 23) + R"(","apiUrl":")" + api_url +
         R"(","accountFingerprint":")" + account::key_fingerprint(key) + R"("})";
}
const std::string kDisconnected = R"({"connected":false,"prefix":null,"apiUrl":")" + kDefault +
                                  R"(","accountFingerprint":null})";

}  // namespace

TEST(AccountCommands, SaveAndClearFollowTheSettingsAndRestartTheWorker) {
  AccountWorld w;
  // The settings begin with a fingerprint although no key is stored, and with a locale that must
  // outlive the account changes.
  write_file(w.app / "settings.json", R"({"locale": "bo", "accountFingerprint": "0123456789abcdef0123456789abcdef"})");
  auto r = w.call("account_status");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, kDisconnected);  // members in this order
  // Asking for the status is enough to drop a fingerprint that no stored key backs, while the
  // other settings in the file stay.
  EXPECT_FALSE(settings::load(w.app).account_fingerprint);
  EXPECT_EQ(settings::load(w.app).locale, settings::AppLocale::Bo);

  auto [before_key, before_pid] = w.worker_key();
  EXPECT_TRUE(before_key.is_null());

  // A refused key changes nothing, the running worker included.
  EXPECT_EQ(w.error("save_desktop_key", {{"key", "kelsa_ocr_desk_short"}, {"apiUrl", nullptr}}),
            "密钥格式无效，请从网站「连接桌面端」复制完整密钥");
  // The key is well formed here, so it is the address that is refused: plain http is accepted for
  // the local machine only.
  EXPECT_EQ(w.error("save_desktop_key", {{"key", kKey}, {"apiUrl", "http://example.org"}}),
            "接口地址必须是 https 或本机 http");
  EXPECT_FALSE(fs::exists(w.store->path()));
  // The same pid shows that the worker was not restarted for a refused key.
  EXPECT_EQ(w.sidecar->pid(), before_pid);

  // White space around a pasted key is taken off before it is checked and stored, and a null
  // address stands for the default one.
  r = w.call("save_desktop_key", {{"key", "  " + kKey + "\n"}, {"apiUrl", nullptr}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, connected_status(kKey, kDefault));
  EXPECT_EQ(settings::load(w.app).account_fingerprint, account::key_fingerprint(kKey));
  auto [key_after, pid_after] = w.worker_key();
  EXPECT_EQ(key_after, kKey);  // a new worker, started with the new key
  // A process keeps the environment it was started with, so a changed key needs a new worker; the
  // different pid proves there is one.
  EXPECT_NE(pid_after, before_pid);

  // Missing or mistyped arguments are refused before anything is stored.
  EXPECT_NE(w.error("save_desktop_key", {{"apiUrl", nullptr}}).find("`key`"), std::string::npos);
  EXPECT_NE(w.error("save_desktop_key", {{"key", 5}}).find("`key`"), std::string::npos);

  r = w.call("clear_desktop_key");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, kDisconnected);
  EXPECT_FALSE(settings::load(w.app).account_fingerprint);
  auto [cleared_key, cleared_pid] = w.worker_key();
  EXPECT_TRUE(cleared_key.is_null());
  EXPECT_NE(cleared_pid, pid_after);

  // Clearing with no key file still stops the worker.
  uint32_t idle_pid = w.sidecar->pid();
  // Makes sure a worker runs before the second clearing; otherwise the check for pid 0 below would
  // hold without anything having been stopped.
  ASSERT_NE(idle_pid, 0u);
  EXPECT_EQ(w.call("clear_desktop_key").body, kDisconnected);
  EXPECT_EQ(w.sidecar->pid(), 0u);
}

TEST(AccountCommands, SettingsThatCannotBeWrittenFailTheCommand) {
  AccountWorld w;
  // A folder where settings.json must go.
  fs::create_directories(w.app / "settings.json" / "x");
  std::string error = w.error("save_desktop_key", {{"key", kKey}, {"apiUrl", nullptr}});
  // rfind with position 0 can match at the start only, so this checks that the message begins with
  // the given words; what follows them is the system's own text.
  EXPECT_EQ(error.rfind("无法保存设置：", 0), 0u) << error;
  // The key is stored before the settings are written and is not taken back when that second step
  // fails, so a failed command can still leave a key on disk.
  EXPECT_TRUE(w.store->load());  // the key stays saved
}

TEST(AccountLogin, RepliesOfTheService) {
  // Raw replies against the error shown to the user. A string under "error" is passed on even when
  // it is empty, while any other type, or a body that is not JSON, falls back to a fixed text. The
  // service's message is cut after 200 characters: 201 become 200 and an ellipsis, and 200 stay as
  // they are.
  struct Case {
    std::string reply;  // raw reply
    std::string expected;  // the error, or empty for a connected status
  } cases[] = {
      {FakeWebServer::reply("401 Unauthorized", R"({"error":"账号已停用"})"), "账号已停用"},
      {FakeWebServer::reply("401 Unauthorized", R"({"error":""})"), ""},  // an empty message, as received
      {FakeWebServer::reply("401 Unauthorized", "<html>no</html>"), "邮箱或密码错误"},
      {FakeWebServer::reply("403 Forbidden", R"({"error":5})"), "邮箱或密码错误"},
      {FakeWebServer::reply("500 Internal Server Error", ""), "邮箱或密码错误"},
      {FakeWebServer::reply("200 OK", R"({"ok":true})"), "登录服务未返回有效凭证"},
      {FakeWebServer::reply("200 OK", R"({"secret":5})"), "登录服务未返回有效凭证"},
      {FakeWebServer::reply("200 OK", "not json"), "登录服务未返回有效凭证"},
      // A redirect is no answer about the account.
      {FakeWebServer::reply("302 Found", "", "Location: https://elsewhere.example/login\r\n"),
       "登录服务把请求转到了别处（302），请检查接口地址"},
      {FakeWebServer::reply("307 Temporary Redirect", R"({"error":"x"})", "Location: /again\r\n"),
       "登录服务把请求转到了别处（307），请检查接口地址"},
      // The service's own message, bounded.
      {FakeWebServer::reply("401 Unauthorized", R"({"error":")" + std::string(300, 'e') + R"("})"),
       std::string(200, 'e') + "…"},
      {FakeWebServer::reply("401 Unauthorized", R"({"error":")" + std::string(201, 'e') + R"("})"),
       std::string(200, 'e') + "…"},
      {FakeWebServer::reply("401 Unauthorized", R"({"error":")" + std::string(200, 'e') + R"("})"),
       std::string(200, 'e')},
      {FakeWebServer::reply("200 OK", R"({"secret":"kelsa_ocr_desk_x"})"),
       "密钥格式无效，请从网站「连接桌面端」复制完整密钥"},
  };
  for (const auto& c : cases) {
    // A new world for each row keeps a key file or settings left by one reply from deciding the
    // outcome of the next.
    AccountWorld w;
    FakeWebServer server([&](const FakeRequest&, const Write& write) { write(c.reply); });
    auto r = w.call("login_desktop_account", {{"email", "a@b.c"}, {"password", "pw"}, {"apiUrl", server.url()}});
    // No row may succeed, the one with an empty expected text included: there the command fails
    // with an empty message.
    EXPECT_FALSE(r.ok) << c.reply;
    if (c.expected.empty()) {
      EXPECT_EQ(r.body, "") << c.reply;
    } else {
      EXPECT_EQ(r.body, c.expected) << c.reply;
    }
    // Whatever the reply, a failed login leaves no key file behind.
    EXPECT_FALSE(fs::exists(w.store->path()));
  }
}

TEST(AccountLogin, StoresTheReturnedKeyForTheLoginAddress) {
  AccountWorld w;
  FakeWebServer server([&](const FakeRequest&, const Write& write) {
    // The secret arrives with a space on either side, and the status expected below is that of the
    // trimmed key.
    write(FakeWebServer::reply("200 OK", R"({"secret":" )" + kKey + R"( ","user":{"id":1}})"));
  });
  auto r = w.call(
      "login_desktop_account",
      {{"email", "  reader@example.org\n"}, {"password", " p a s s "}, {"apiUrl", " " + server.url("/ocr//") + " "}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, connected_status(kKey, server.url("/ocr")));
  EXPECT_EQ(settings::load(w.app).account_fingerprint, account::key_fingerprint(kKey));

  auto requests = server.requests();
  // Exactly one request: the password is sent once, without a trial call or a repeat.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/ocr/api/ocr/desktop/login/");
  EXPECT_EQ(requests[0].headers["accept"], "application/json");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // The e-mail address trimmed, the password as typed, members in this order.
  EXPECT_EQ(requests[0].body, R"({"email":"reader@example.org","name":"Kelsa OCR 桌面","password":" p a s s "})");
}

TEST(AccountLogin, UnreachableSlowAndUnsafeServices) {
  using namespace std::chrono_literals;
  // Headers that do not arrive in time: no connection.
  FakeWebServer silent([](const FakeRequest&, const Write&) { std::this_thread::sleep_for(1500ms); });
  kelsa::Result<std::string> unanswered = account::request_desktop_key(silent.url(), "a@b.c", "pw", 300ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().message().rfind("无法连接登录服务：", 0), 0u) << unanswered.error().message();
  // Headers in time, body cut short by the deadline: said so, whatever the status.
  for (const char* status : {"401 Unauthorized", "200 OK"}) {
    FakeWebServer slow([status = std::string(status)](const FakeRequest&, const Write& write) {
      // Promises 100 bytes, sends 10 and then stays silent past the 400 ms deadline. The status
      // line has arrived by then, yet neither the 401 nor the 200 may be taken as an answer,
      // because the body is incomplete.
      write("HTTP/1.1 " + status + "\r\nContent-Length: 100\r\n\r\n{\"secret\":");
      std::this_thread::sleep_for(1500ms);
    });
    kelsa::Result<std::string> cut = account::request_desktop_key(slow.url(), "a@b.c", "pw", 400ms);
    ASSERT_FALSE(cut) << status;
    EXPECT_EQ(cut.error().message().rfind("登录服务的回复没有完整收到：", 0), 0u)
        << status << ": " << cut.error().message();
  }

  AccountWorld w;
  // A closed port.
  uint16_t closed_port;
  {
    // Opened just to learn a port number; the server is gone at the end of the block, so nothing
    // listens there when the login is tried.
    FakeWebServer gone([](const FakeRequest&, const Write&) {});
    closed_port = gone.port();
  }
  std::string error = w.error(
      "login_desktop_account",
      {{"email", "a"}, {"password", "b"}, {"apiUrl", "http://127.0.0.1:" + std::to_string(closed_port)}});
  EXPECT_EQ(error.rfind("无法连接登录服务：", 0), 0u) << error;
  // Only "/": no base left, so no absolute URL.
  error = w.error("login_desktop_account", {{"email", "a"}, {"password", "b"}, {"apiUrl", "///"}});
  EXPECT_EQ(error.rfind("无法连接登录服务：", 0), 0u) << error;
  // Plain http to another host would carry the password in the clear.
  EXPECT_EQ(w.error("login_desktop_account", {{"email", "a"}, {"password", "b"}, {"apiUrl", "http://example.org/ocr"}}),
            "接口地址必须是 https 或本机 http");
  // A missing address and a blank one both mean the default. Otherwise outer white space goes
  // first and then the closing slashes, however many there are.
  EXPECT_EQ(account::login_base_url(std::nullopt), kDefault);
  EXPECT_EQ(account::login_base_url(std::string("  ")), kDefault);
  EXPECT_EQ(account::login_base_url(std::string(" https://e.org/x// ")), "https://e.org/x");
}

TEST(AccountLogin, AServiceWithAnUntrustedCertificateIsRefused) {
  // A TLS server on loopback with a certificate no authority signed: the
  // client checks certificates, so the password is never sent to it.
  TempDir dir;
  // Makes a key and a certificate signed with that same key, valid for one day. The paths are
  // quoted for the shell, and the output is discarded so that it does not mix with the test's own.
  std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout '" +
                          (dir.path / "key.pem").string() + "' -out '" + (dir.path / "cert.pem").string() +
                          "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  uint16_t port;
  {
    // Borrows a free port number from a server that is closed again before openssl is told to
    // listen on it.
    FakeWebServer probe([](const FakeRequest&, const Write&) {});
    port = probe.port();
  }
  pid_t pid = 0;
  ASSERT_EQ(process::spawn(pid, "openssl",
                           {"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                            "-cert", (dir.path / "cert.pem").string(), "-key", (dir.path / "key.pem").string()},
                           env::entries(), process::Stdio{process::kDevNull, process::kDevNull, process::kDevNull}),
            0);
  std::string error;
  // The child needs a moment before it listens, so connection failures are retried up to 100 times
  // with 50 ms between them, about 5 seconds of waiting.
  for (int attempt = 0; attempt < 100; ++attempt) {
    kelsa::Result<std::string> key = account::request_desktop_key("https://127.0.0.1:" + std::to_string(port), "a@b.c",
                                                                  "pw", std::chrono::seconds(5));
    if (!key) error = key.error().message();
    // Stops once the message speaks of a certificate, or is about something other than connecting.
    // Leaving out the first letter of "connect" matches it with a capital or a small c.
    if (error.find("certificate") != std::string::npos || error.find("onnect") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // not listening yet
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // A refused certificate is reported under the same opening words as an unreachable service, so
  // the second check is needed to tell the two apart.
  EXPECT_EQ(error.rfind("无法连接登录服务：", 0), 0u) << error;
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

TEST(AccountLogin, AReplyPastItsCapIsRefusedWithoutReadingItWhole) {
  // A real reply is a few hundred bytes; a bigger one is not read into memory.
  const std::string padding(account::kLoginReplyCap, ' ');
  const std::string good = R"({"secret":")" + kKey + R"("})";
  const char* kTooBig = "登录服务的回复过大，已拒绝读取";
  // The second row sends no Content-Length, so the cap has to hold on the bytes as they come in
  // and not just on an announced size. The third shows that it covers error replies too, and the
  // last that 1000 spare bytes are still accepted.
  struct Case {
    std::string reply;
    std::string expected;  // empty: connected
  } cases[] = {
      {FakeWebServer::reply("200 OK", good + padding), kTooBig},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + good + padding, kTooBig},
      {FakeWebServer::reply("401 Unauthorized", R"({"error":")" + std::string(account::kLoginReplyCap, 'x') + R"("})"),
       kTooBig},
      {FakeWebServer::reply("200 OK", good + std::string(1000, ' ')), ""},
  };
  for (const auto& c : cases) {
    AccountWorld w;
    FakeWebServer server([&](const FakeRequest&, const Write& write) { write(c.reply); });
    auto r = w.call("login_desktop_account", {{"email", "a@b.c"}, {"password", "pw"}, {"apiUrl", server.url()}});
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok) << r.body;
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body, c.expected);
      // The valid secret stands at the very start of the oversized reply, yet it must not be
      // picked out and stored.
      EXPECT_FALSE(fs::exists(w.store->path()));
    }
  }
}
