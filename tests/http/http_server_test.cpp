// The local HTTP API's frame against a real server on a free loopback port:
// the route table and the framework's refusals, the reply conventions, the
// connection handling (keep-alive, chunked bodies, cut bodies) and binding.
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "startup/app_state.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "startup/startup.hpp"
#include "support/http_world.hpp"
#include "support/threads.hpp"

namespace {

using testing_support::ApiWorld;
using testing_support::eventually;
using testing_support::get;
using testing_support::post;
using testing_support::send_all;
using testing_support::send_one;

// Where a request could fail more than one check, the expected status shows which comes first:
// valid JSON sent as text/plain gets 415 and not a reply from the route, cut-off JSON gets 400,
// and well-formed JSON of the wrong shape gets 422.
TEST(HttpServer, RouteTableAndFrameworkRefusals) {
  ApiWorld w;
  // 3,145,728 characters; with the 13 around them in the JSON the body is 3,145,741 bytes, so its
  // size alone earns the 413.
  std::string big(3 * 1024 * 1024, 'a');
  // Requests are kept as raw text so that malformed ones can be sent too. The hand-written ones
  // have no Host header, which the server accepts, so the status comes from the check being tested
  // and not from the host check.
  struct Case {
    std::string request;
    int status;
    const char* what;
  } cases[] = {
      {get("/api/nothing"), 404, "unknown path"},
      {get("/api/ocr/"), 404, "trailing slash"},
      {get("/api/doc/clear/"), 404, "empty path segment"},
      {"DELETE /api/ocr HTTP/1.1\r\nConnection: close\r\n\r\n", 405, "wrong method"},
      {get("/api/ocr"), 405, "GET of a POST route"},
      {post("/api/doc/result", "text/plain", R"({"id":"x"})"), 415, "JSON sent as text"},
      {post("/api/doc/result", "application/jsonx", R"({"id":"x"})"), 415, "not a JSON type"},
      {"POST /api/doc/result HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 415, "no content type"},
      {post("/api/ocr", "application/json", "{\"base64\":\"" + big + "\"}"), 413, "3 MiB body"},
      {post("/api/doc/result", "application/json", R"({"id":)"), 400, "malformed JSON"},
      {post("/api/doc/result", "application/json", ""), 400, "empty body"},
      {post("/api/doc/result", "application/json", "\xEF\xBB\xBF{}"), 400, "byte-order mark"},
      {post("/api/ocr", "application/json", R"({"base64":5})"), 422, "mistyped member"},
      {post("/api/ocr", "application/json", R"({"base64":null})"), 422, "null base64"},
      {post("/api/ocr", "application/json", R"({"base64":"","base64":""})"), 422, "member twice"},
      {post("/api/ocr", "application/json", R"([1,2])"), 422, "not an object"},
      {post("/api/doc/upload", "application/json", "{}"), 400, "upload without a form"},
      {post("/api/doc/upload", "multipart/form-data", "x"), 400, "form without boundary"},
      {"GARBAGE\r\n\r\n", 400, "malformed request line"},
  };
  for (const auto& c : cases) {
    auto r = send_one(w.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    // An unrouted path is answered with an empty body; for the other refusals only the status is
    // fixed here.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "") << c.what;
    }
  }
  // A JSON type with parameters, or a "+json" type, is JSON.
  EXPECT_EQ(w.send(post("/api/doc/result", "application/json; charset=utf-8", "{}")).json()["data"], "缺少 id 参数");
  // The complaint about the missing id comes from the route itself, so it proves that the type was
  // accepted and the empty object parsed.
  EXPECT_EQ(w.send(post("/api/doc/result", "application/vnd.umi+json", "{}")).json()["data"], "缺少 id 参数");
  EXPECT_EQ(send_one(w.port, "DELETE /api/ocr HTTP/1.1\r\nConnection: close\r\n\r\n").header("allow"), "POST");
}

// A route that throws is a fault: the peer is answered 500 and the log says
// what was thrown.
TEST(HttpServer, ARouteThatThrowsAnswers500AndIsLogged) {
  logging::Capture log;
  // A socket pair stands in for a listening server, so serve_connection can be given a handler of
  // the test's own.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string request = get("/api/faulty");
  // The whole request is queued before anything reads it, which works because it is small enough
  // for the socket buffer. The half-close that follows gives the serving side an end of input
  // after this one request, so it cannot wait for another.
  ASSERT_EQ(::send(fds[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(fds[0], SHUT_WR);
  // Runs on this thread and returns before the reply is read, so the reply has to fit in the
  // socket buffer. The lambda needs its stated return type: with nothing but a throw in it, void
  // would be deduced.
  http::serve_connection(fds[1],
                         [](http::Request&) -> http::Response { throw std::out_of_range("a fault in the route"); });
  ::close(fds[1]);
  std::string reply;
  char buffer[4096];
  // Reads to the end of the stream, which comes only because fds[1] was closed first; with it open
  // the last read would block.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
  EXPECT_TRUE(log.contains("ERROR kelsa_ocr_lib::http: 请求处理异常结束 error=a fault in the route path=/api/faulty"))
      << testing::PrintToString(log.lines());
}

TEST(HttpServer, RepliesAreCompactAndSorted) {
  ApiWorld w;
  auto r = w.post_json("/api/ocr", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Only the start of the body is compared, since the time values differ from run to run. A
  // failure found by the route travels as a code in the body, here 902, under HTTP status 200.
  EXPECT_EQ(r.body.rfind(R"({"code":902,"data":"缺少 base64 参数","time":)", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(R"(,"timestamp":)"), std::string::npos);

  auto options = w.send(get("/api/ocr/get_options"));
  EXPECT_EQ(options.header("content-type"), "application/json");
  // The members are sorted by name at each level, but optionsList is an array and keeps its own
  // order, so moving an option there changes the reply and fails this comparison.
  EXPECT_EQ(
      options.body,
      R"({"data.format":{"default":"dict","optionsList":[["dict","含有位置等信息的原始字典"],["text","纯文本"]],)"
      R"("title":"数据返回格式","type":"enum"},)"
      R"("ocr.language":{"default":"tibetan","optionsList":[["tibetan","藏文 / Tibetan"],["vl","多语言 / 混排"]],)"
      R"("title":"语言/模型库","type":"enum"},)"
      R"("tbpu.parser":{"default":"multi_para","optionsList":[["multi_para","多栏-按自然段换行"],)"
      R"(["multi_line","多栏-总是换行"],["multi_none","多栏-无换行"],["single_para","单栏-按自然段换行"],)"
      R"(["single_none","单栏-无换行"],["none","不做处理"]],"title":"排版解析方案","type":"enum"}})");
  // The document route offers no data.format, and three parsers where the picture route offers
  // six.
  EXPECT_EQ(
      w.send(get("/api/doc/get_options")).body,
      R"({"ocr.language":{"default":"tibetan","optionsList":[["tibetan","藏文 / Tibetan"],["vl","多语言 / 混排"]],)"
      R"("title":"语言/模型库","type":"enum"},)"
      R"("tbpu.parser":{"default":"multi_para","optionsList":[["multi_para","多栏-按自然段换行"],)"
      R"(["multi_line","多栏-总是换行"],["none","不做处理"]],"title":"排版解析方案","type":"enum"}})");
}

TEST(HttpServer, ConnectionHandling) {
  ApiWorld w;
  // Two requests on one connection, the second with a chunked body split
  // across chunk boundaries, and Expect: 100-continue.
  std::string body = R"({"id":"job_none"})";
  // The 17-byte body is cut after 5 bytes: the chunks are "5" with {"id" and "c" (12 in hex) with
  // the rest. Neither is JSON by itself, so they must be joined before parsing.
  std::string two =
      "GET /api/doc/get_options HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /api/doc/result HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Expect: 100-continue\r\nConnection: close\r\n\r\n" +
      fmt::format("5\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", body.substr(0, 5), body.size() - 5, body.substr(5));
  auto replies = send_all(w.port, two);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].json()["ocr.language"]["default"], "tibetan");
  // The route looked the job up and did not complain of a missing id, so the id came through the
  // chunks whole.
  EXPECT_EQ(replies[1].body, R"({"code":902,"data":"任务不存在"})");

  // A body over the limit is refused and read past: the next request on the
  // same connection is still answered.
  std::string big(3 * 1024 * 1024, 'x');
  // The size must lie above the limit for a kept body yet within what the server is willing to
  // read (http::kBodyReadCap). Past that cap the connection is closed after the 413, and the
  // second request would get no reply.
  std::string cut =
      fmt::format("POST /api/doc/result HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                  big.size(), big) +
      get("/api/doc/get_options");
  replies = send_all(w.port, cut);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 413);
  EXPECT_EQ(replies[1].status, 200);

  // HTTP/1.0 closes after one reply; a head without its end never reaches a route.
  replies = send_all(w.port, "GET /api/doc/get_options HTTP/1.0\r\n\r\nGET /api/doc/get_options HTTP/1.0\r\n\r\n");
  // The second request is already on the wire when the first is answered, and is dropped with the
  // connection.
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(send_all(w.port, "GET /api/doc/get_options HTTP/1.1\r\n").size(), 0u);
  EXPECT_EQ(send_one(w.port, "POST /api/doc/result HTTP/1.1\r\nContent-Length: x\r\n\r\n").status, 400);
}

TEST(HttpServer, ProtocolDetails) {
  ApiWorld w;
  const std::string result_body = R"({"id":"job_none"})";
  // Wraps the same body in a single chunk, so the cases differ in the Transfer-Encoding value
  // alone. The size line is in hex: 17 bytes are written as 11.
  auto chunked = [&](std::string_view encoding) {
    return fmt::format(
        "POST /api/doc/result HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: {}\r\nConnection: close\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
        encoding, result_body.size(), result_body);
  };
  struct Case {
    std::string request;
    int status;
    const char* what;
  } cases[] = {
      {"\r\n" + get("/api/doc/get_options"), 200, "an empty line before the request line"},
      {"GET /api/doc/get_options HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n\n", 200, "bare line feeds"},
      {"GET /api/doc/get_options HTTP/1.1\r\nHost: 127.0.0.1\rX: y\r\nConnection: close\r\n\r\n", 400,
       "a carriage return inside a line"},
      {chunked("chunked"), 200, "chunked"},
      {chunked("Chunked"), 200, "chunked in capitals"},
      {chunked("gzip, chunked"), 501, "a coding before chunked"},
      {chunked("xchunked"), 501, "a coding that merely ends in chunked"},
  };
  for (const auto& c : cases) {
    auto r = send_one(w.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }

  // HTTP/1.0 asking to keep the connection is told that it is kept.
  auto replies = send_all(w.port,
                          "GET /api/doc/get_options HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                          "GET /api/doc/get_options HTTP/1.0\r\n\r\n");
  // Keeping an HTTP/1.0 connection has to be asked for in each request: the second one does not
  // ask, so its reply says close.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].header("connection"), "keep-alive");
  EXPECT_EQ(replies[1].header("connection"), "close");

  // A body declared over the limit is refused at once, without inviting it.
  std::string raw = testing_support::send_raw(
      w.port,
      "POST /api/doc/result HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 3000000\r\nExpect: 100-continue\r\n\r\n");
  // The raw bytes are examined because an interim 100 Continue would stand before the final status
  // and break this prefix. No body is ever sent, so a server that waited for it would not get this
  // far.
  EXPECT_EQ(raw.rfind("HTTP/1.1 413 ", 0), 0u) << raw;
}

// Browsers let any page send a form here, and a name that an attacker's DNS
// points at 127.0.0.1 would let its pages read the replies too. Programs
// send no Origin and name this computer as the host.
TEST(HttpServer, RefusesForeignHostsAndCrossSiteRequests) {
  ApiWorld w;
  // Adds no Host of its own, so that a case can leave it out, repeat it or send it empty.
  auto options = [](std::string_view headers) {
    return fmt::format("GET /api/doc/get_options HTTP/1.1\r\n{}Connection: close\r\n\r\n", headers);
  };
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1\r\n", 200},
      {fmt::format("Host: 127.0.0.1:{}\r\n", w.port), 200},
      {"Host: localhost:1224\r\n", 200},
      {"Host: LocalHost\r\n", 200},
      {"", 200},
      {"Host: 127.0.0.1\r\nOrigin: http://localhost:3000\r\nSec-Fetch-Site: same-site\r\n", 200},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: none\r\n", 200},
      {"Host: evil.example\r\n", 403},
      {"Host: evil.example:1224\r\n", 403},
      {"Host: 127.0.0.1.evil.example\r\n", 403},
      {"Host: localhost.evil.example\r\n", 403},
      {"Host: 127.0.0.1:80x\r\n", 403},
      {"Host: \r\n", 403},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 403},
      {"Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n", 403},
      {"Host: 127.0.0.1\r\nOrigin: null\r\n", 403},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1.evil.example\r\n", 403},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", 403},
  };
  // The port in Host need not be the one listened on, as localhost:1224 shows, but it must be a
  // number: 80x is refused. An Origin on this computer passes with another port too, while names
  // that merely begin with a local one do not.
  for (const auto& c : cases) EXPECT_EQ(w.send(options(c.headers)).status, c.status) << c.headers;

  // A cross-site form post never reaches the route.
  std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nx\r\n--b--\r\n";
  auto r = w.send(
      fmt::format("POST /api/doc/upload HTTP/1.1\r\nHost: 127.0.0.1:1224\r\nOrigin: https://evil.example\r\n"
                  "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  form.size(), form));
  EXPECT_EQ(r.status, 403);
  // The status alone would not show that the upload had no effect; the empty job list does.
  EXPECT_TRUE(w.jobs->list("local").empty());

  // The account web page sends the browser to the pairing callback by design.
  auto pair = [&](std::string_view host) {
    // The request has no pairing state, so the page it gets can only report a failure. Its status
    // 200 means just that the request reached the route.
    return w.send(
        fmt::format("GET /api/auth/pair?key=x HTTP/1.1\r\nHost: {}\r\nSec-Fetch-Site: cross-site\r\n"
                    "Connection: close\r\n\r\n",
                    host));
  };
  EXPECT_EQ(pair("127.0.0.1:1224").status, 200);
  // The exception for this route covers the cross-site header only; a foreign Host is still
  // refused.
  EXPECT_EQ(pair("evil.example").status, 403);
}

// A restart or an update starts the new program while the old one still
// holds the port, or while its last connections linger in TIME_WAIT.
TEST(HttpServer, TakesOverThePortOfTheProgramBefore) {
  // The program before, listening as this program does.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);
  // A connection the old program closed first lingers on its side.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int served = ::accept(holder, nullptr, nullptr);
  ::close(served);
  char byte;
  // Receiving 0 proves that the serving side closed first. The client must not close before this,
  // because TIME_WAIT stays with the side that closes first, and it has to be on the port to be
  // taken over.
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  ::close(client);

  ApiWorld w;
  logging::Capture log("kelsa_ocr_lib=info");
  // Declared after the world and the log, so it is destroyed before them: the jthread asks for a
  // stop and joins while both still exist. If serve ignored the token, the test would hang here at
  // its end.
  std::jthread server([state = w.state, port](std::stop_token stop) { EXPECT_TRUE(http::serve(state, port, stop)); });
  // The holder keeps listening for this half second, so the first attempt to bind meets a taken
  // port and serve has to try again until the holder is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::close(holder);
  EXPECT_TRUE(eventually([&] { return log.contains("Umi 兼容 HTTP API 已启动 port=" + std::to_string(port)); }));
  EXPECT_EQ(send_one(port, get("/api/doc/get_options")).status, 200);
}

TEST(HttpServer, ServeLogsItsStartAndReturnsTheBindError) {
  ApiWorld w;
  logging::Capture log("kelsa_ocr_lib=info");
  // The port is taken by the world's own server.
  kelsa::Status served = http::serve(w.state, w.port);
  ASSERT_FALSE(served);
  // This port is never given up, so serve must stop trying at some point and return the bind error
  // with its errno intact.
  EXPECT_EQ(served.error().os_error(), EADDRINUSE);
  EXPECT_EQ(served.error().message(), text::os_error(EADDRINUSE));
  EXPECT_FALSE(log.contains("Umi 兼容 HTTP API 已启动"));

  // Port 0 lets the system choose; listener.port() then gives the real number.
  auto bound = http::Listener::bind_loopback(0);
  ASSERT_TRUE(bound) << bound.error().message();
  http::Listener& listener = *bound;
  // Not reachable through any other interface of this machine.
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(::getifaddrs(&ifs), 0);
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before its
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    // A copy, so that the port can be set without changing the list that freeifaddrs releases.
    sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(addr.sin_addr.s_addr) >> 24) == 127) continue;
    addr.sin_port = htons(listener.port());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i->ifa_name;
    ::close(fd);
  }
  ::freeifaddrs(ifs);

  // The port is read before the listener is moved from. The block below then destroys the new
  // owner at once, which frees the port for serve.
  uint16_t port = listener.port();
  { http::Listener release = std::move(listener); }
  std::jthread server([state = w.state, port](std::stop_token stop) { EXPECT_TRUE(http::serve(state, port, stop)); });
  EXPECT_TRUE(eventually([&] { return log.contains("Umi 兼容 HTTP API 已启动 port=" + std::to_string(port)); }));
  EXPECT_EQ(send_one(port, get("/api/doc/get_options")).status, 200);
}

TEST(HttpServer, StartUpLogsAPortItCannotBind) {
  ApiWorld w;
  testing_support::TempDir app("kelsa-http-startup");
  logging::Capture log("kelsa_ocr_lib=info");
  // The leading plus is part of the test: the port has to be read as the plain number, which the
  // log line below repeats without the sign.
  env::set("KELSA_OCR_API_PORT", "+" + std::to_string(w.port));
  startup::HeadlessHost host(app.path);
  auto outcome = startup::setup(host, startup::app_dir(host), startup::Options{.start_runner = false});
  // The environment is shared by the whole process, so the taken port is not left in it. Setup
  // must have read the variable by now.
  env::set("KELSA_OCR_API_PORT", "0");
  // The program starts; the API only logs why it is off.
  ASSERT_TRUE(outcome.ok());
  // The warning may come after setup has returned, so it is waited for and not checked once.
  EXPECT_TRUE(eventually([&] {
    return log.contains(
        fmt::format(" WARN kelsa_ocr_lib: HTTP API 未启动 error={} port={}", text::os_error(EADDRINUSE), w.port));
  }));
  (*outcome)->sidecar->shutdown();
}

}  // namespace
