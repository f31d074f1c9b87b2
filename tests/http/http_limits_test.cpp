// What API clients may hold of the program: connections that say nothing are
// closed, idle ones make room for new ones, busy ones are never cut, and the
// desktop side keeps its file descriptors whatever local processes do to the
// API.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "startup/startup.hpp"
#include "support/fake_worker.hpp"
#include "support/http_world.hpp"
#include "support/threads.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ApiWorld;
using testing_support::eventually;
using testing_support::get;

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Neither connecting nor a reply may hang the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// One reply read from a kept connection; none when it was closed first.
std::optional<testing_support::RawResponse> read_reply(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    size_t pos = 0;
    if (auto r = testing_support::parse_response(data, pos)) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
}

// True when the server closed the connection (rather than the wait ending).
bool closed_by_server(int fd, std::chrono::milliseconds limit = 10s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

std::string keep_alive_request() { return "GET /api/doc/get_options HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string ocr_request(const std::string& script) {
  std::string body = json::compact(json::Value{{"base64", testing_support::base64(script)}});
  return fmt::format(
      "POST /api/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
}

http::ServerLimits short_limits() {
  http::ServerLimits limits;
  limits.head_timeout = 300ms;
  limits.io_timeout = 300ms;
  return limits;
}

TEST(HttpLimits, ConnectionsThatSayNothingAreClosed) {
  ApiWorld w(short_limits());
  struct Case {
    std::string sent;
    bool reply_first;
    const char* what;
  } cases[] = {
      {"", false, "nothing at all"},
      {"GET /api/doc/get_options HTTP/1.1\r\nHost: 12", false, "a head that stops"},
      {keep_alive_request(), true, "idle after a reply"},
      {"POST /api/doc/result HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
       "100\r\n\r\n{",
       false, "a body that stops"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(w.port);
    ASSERT_GE(fd, 0);
    send_text(fd, c.sent);
    if (c.reply_first) {
      auto reply = read_reply(fd);
      ASSERT_TRUE(reply) << c.what;
      EXPECT_EQ(reply->status, 200) << c.what;
    }
    EXPECT_TRUE(closed_by_server(fd)) << c.what;
    ::close(fd);
  }
}

TEST(HttpLimits, ARouteMayTakeLongerThanTheTimeOuts) {
  ApiWorld w(short_limits());
  fs::path gate = w.tmp.path / "gate";
  int fd = connect_to(w.port);
  ASSERT_GE(fd, 0);
  send_text(fd, ocr_request(json::compact(json::Value{{"gate", gate.string()}})));
  std::this_thread::sleep_for(1s);
  testing_support::write_file(gate, "");
  auto reply = read_reply(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json()["code"], 100) << reply->body;
  ::close(fd);
}

TEST(HttpLimits, IdleConnectionsMakeRoomAndBusyOnesAreKept) {
  http::ServerLimits two;
  two.max_connections = 2;
  ApiWorld w(two);
  // Two connections served and then left idle: the longer idle one gives
  // way to a third client.
  int first = connect_to(w.port), second = connect_to(w.port);
  for (int fd : {first, second}) {
    send_text(fd, keep_alive_request());
    ASSERT_TRUE(read_reply(fd));
  }
  int third = connect_to(w.port);
  send_text(third, keep_alive_request());
  auto reply = read_reply(third);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(closed_by_server(first));
  send_text(second, keep_alive_request());
  EXPECT_TRUE(read_reply(second));
  for (int fd : {first, second, third}) ::close(fd);

  // Connections whose routes are at work are never cut for a newcomer.
  http::ServerLimits one;
  one.max_connections = 1;
  ApiWorld busy(one);
  fs::path gate = busy.tmp.path / "gate";
  int working = connect_to(busy.port);
  send_text(working, ocr_request(json::compact(json::Value{{"gate", gate.string()}})));
  ASSERT_TRUE(eventually([&] {
    auto calls = busy.engine_calls();
    return !calls.empty() && calls.back()["method"] == "ocr.page";
  }));
  auto refused = testing_support::send_one(busy.port, get("/api/doc/get_options"));
  EXPECT_EQ(refused.status, 503);
  testing_support::write_file(gate, "");
  auto done = read_reply(working);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->json()["code"], 100);
  ::close(working);
}

// A body longer than the server would ever read, stated or as its chunks
// come, is answered 413 there and then: the client, still connected and
// waiting, is not left without a word, and nothing more of it is read.
TEST(HttpLimits, ABodyLongerThanTheServerReadsIsRefusedAtOnce) {
  ApiWorld w;
  const std::string head = "POST /api/doc/result HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string kept_part(http::kBodyLimit, 'x');
  struct Case {
    std::string sent;
    const char* what;
  } cases[] = {
      {head + "Content-Length: 999999999999\r\n\r\n", "a stated length"},
      {head + fmt::format("Content-Length: {}\r\n\r\n", http::kBodyReadCap + 1), "a stated length just past"},
      {head + "Content-Length: 999999999999\r\nExpect: 100-continue\r\n\r\n", "a stated length to be invited"},
      {chunked + fmt::format("{:x}\r\n", http::kBodyReadCap + 1), "one chunk"},
      {chunked + fmt::format("{:x}\r\n{}\r\n{:x}\r\n", kept_part.size(), kept_part,
                             http::kBodyReadCap - kept_part.size() + 1),
       "the chunk that passes it"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(w.port);
    ASSERT_GE(fd, 0);
    send_text(fd, c.sent);
    auto reply = read_reply(fd);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, 413) << c.what;
    EXPECT_EQ(reply->body, "length limit exceeded") << c.what;
    EXPECT_TRUE(closed_by_server(fd)) << c.what;
    ::close(fd);
  }
}

// The bytes the allocator has handed out, in every arena and mapping.
size_t heap_bytes() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A large download to clients that read slowly or not at all: the reply is
// sent from its file (never held in memory, let alone twice), and the whole
// of it must go within the write limit, however the client trickles.
TEST(HttpLimits, ADownloadIsStreamedAndItsWholeWriteIsBounded) {
  ApiWorld w(short_limits());
  auto job = w.make_job(jobs::JobState::Done, 1);
  constexpr size_t kSize = 24u << 20;
  w.jobs->set_text(job.id, std::string(kSize, 'k'));
  json::Value reply = w.post_json("/api/doc/download", json::compact(json::Value{{"id", job.id}})).json();
  ASSERT_EQ(reply["code"], 100) << reply;
  std::string link = reply["data"];
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                    link.substr(fmt::format("http://127.0.0.1:{}", w.port).size()));

  size_t before = heap_bytes();
  int idle = connect_to(w.port);
  ASSERT_GE(idle, 0);
  send_text(idle, request);
  char first;
  ASSERT_EQ(::recv(idle, &first, 1, MSG_PEEK), 1);  // the reply is on its way
  size_t during = heap_bytes();
  EXPECT_LT(during, before + kSize / 4) << "before " << before << ", while sending " << during;
  ::close(idle);

  int slow = connect_to(w.port);
  ASSERT_GE(slow, 0);
  send_text(slow, request);
  size_t got = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(slow, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    // A client that keeps reading, too slowly for the limit: each read lets
    // the server make progress, which must not extend its time.
    std::this_thread::sleep_for(5ms);
  }
  ::close(slow);
  EXPECT_LT(got, kSize);
}

// ---- The whole program at the usual desktop limit of open files -------------

TEST(HttpLimits, StartUpRaisesTheOpenFileLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 512 || before.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no finite hard limit above 512";
  rlimit lowered{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  testing_support::TempDir app("kelsa-fd-raise");
  startup::HeadlessHost host(app.path);
  auto outcome = startup::setup(host, app.path, startup::Options{.start_runner = false, .start_http_api = false});
  ASSERT_TRUE(outcome.ok());
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// kelsa-ocr-cli started by the shell with `ulimit -n`, its standard streams
// on pipes.
class LimitedCli {
 public:
  LimitedCli(int open_files, const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_text = {"/bin/sh", "-c",
                                          fmt::format("ulimit -n {} && exec \"$0\" \"$@\"", open_files),
                                          (testing_support::build_dir() / "kelsa-ocr-cli").string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env::entries();
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~LimitedCli() {
    ::close(stdin_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdout_);
  }

  // The reply to one command; null when none came within a minute.
  json::Value ask(const std::string& cmd, const json::Value& args) {
    std::string line = json::compact(json::Value{{"cmd", cmd}, {"args", args}}) + "\n";
    EXPECT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        json::Value reply = json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return reply;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char buf[65536];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return nullptr;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
};

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One request on a connection of its own; none when no reply came.
std::optional<testing_support::RawResponse> round_trip(uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  send_text(fd, request);
  auto reply = read_reply(fd);
  ::close(fd);
  return reply;
}

std::string upload_request(std::string_view content) {
  std::string form = fmt::format(
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"scan.pdf\"\r\n\r\n{}\r\n--b--\r\n", content);
  return fmt::format(
      "POST /api/doc/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      form.size(), form);
}

TEST(HttpLimits, TheDesktopWorksWhileLocalProcessesHoldAThousandIdleConnections) {
  constexpr int kIdle = 1100;
  // This test holds the connections itself, so it needs more descriptors
  // than the program it watches may have.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 4096) {
    own.rlim_cur = 4096;
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) own.rlim_max = 4096;
    if (::setrlimit(RLIMIT_NOFILE, &own) != 0) GTEST_SKIP() << "cannot raise this test's open-file limit";
  }

  testing_support::TempDir root("kelsa-fd-limit");
  testing_support::install_fake_worker("scripted_worker.py", root.path / "res" / "engine");
  testing_support::write_file(root.path / "doc.pdf", R"({"pages":3})");
  uint16_t port = free_port();
  LimitedCli cli(1024, {"--app-dir", (root.path / "app").string(), "--resource-dir", (root.path / "res").string()},
                 {fmt::format("KELSA_OCR_API_PORT={}", port), "NO_COLOR=1"});
  ASSERT_TRUE(eventually([&] {
    int fd = connect_to(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), static_cast<size_t>(kIdle));

  // A job through the desktop commands, recognised to the end.
  json::Value submitted = cli.ask("submit_job", {{"args", {{"path", (root.path / "doc.pdf").string()}}}});
  ASSERT_EQ(submitted["ok"], true) << json::compact(submitted);
  std::string id = submitted["value"]["id"];
  json::Value job;
  ASSERT_TRUE(eventually(
      [&] {
        job = cli.ask("get_job", {{"id", id}})["value"];
        return job["state"] != "queued" && job["state"] != "running";
      },
      60s));
  EXPECT_EQ(job["state"], "done") << json::compact(job);
  EXPECT_EQ(job["donePages"], 3);
  EXPECT_TRUE(job["error"].is_null()) << job["error"];

  // An upload through the API, recognised as well.
  auto uploaded = round_trip(port, upload_request(R"({"pages":2})"));
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  ASSERT_EQ(uploaded->json()["code"], 100) << uploaded->body;
  std::string upload_id = uploaded->json()["data"];
  ASSERT_TRUE(eventually(
      [&] {
        auto r = round_trip(port, testing_support::post("/api/doc/result", "application/json",
                                                        json::compact(json::Value{{"id", upload_id}})));
        return r && r->status == 200 && r->json()["is_done"] == true;
      },
      60s));
  EXPECT_EQ(cli.ask("get_job", {{"id", upload_id}})["value"]["state"], "done");

  for (int fd : idle) ::close(fd);
}

}  // namespace
