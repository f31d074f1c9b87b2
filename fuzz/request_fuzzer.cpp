// Request heads and whole connections: the bytes go through the head parser
// and the framing rules, then through the connection loop (pipelining,
// chunked bodies, cut bodies, 100-continue) over a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/server.hpp"

namespace {

void parse_alone(std::string_view input) {
  auto end = http::find_head_end(input);
  if (!end) return;
  auto parsed = http::parse_head(input.substr(0, *end));
  if (auto* request = std::get_if<http::Request>(&parsed)) {
    (void)http::body_framing(*request);
    (void)request->header("content-type");
  }
}

void serve_over_socket_pair(std::string_view input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // The whole input first, then its end: the server never waits for more.
  if (::send(fds[0], input.data(), input.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(input.size())) {
    ::shutdown(fds[0], SHUT_WR);
    http::ServerLimits limits;
    limits.head_timeout = std::chrono::milliseconds(100);
    limits.io_timeout = std::chrono::milliseconds(100);
    http::serve_connection(
        fds[1],
        [](http::Request& req) {
          return http::Response::text(200, req.body_truncated ? "cut" : req.body.substr(0, 16));
        },
        limits);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  parse_alone(input);
  serve_over_socket_pair(input);
  return 0;
}
