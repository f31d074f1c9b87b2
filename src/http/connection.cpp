#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/log.hpp"
#include "base/text.hpp"
#include "http/server.hpp"
#include "http/server_internal.hpp"

namespace http {

namespace {

// A cut body is read past (so the peer sees the reply rather than a reset) up
// to this much beyond what is kept.
constexpr uint64_t kDrainLimit = kBodyReadCap - kBodyLimit;

// How the reading of a request's body went.
enum class BodyStep {
  Read,
  // A chunked body whose encoding is broken.
  Malformed,
  // Longer than the server reads (kBodyReadCap): refused before any more of
  // it is read.
  TooLarge,
  // The peer went or stalled: the connection ends without a reply.
  Lost,
};

// Reads a chunked body: up to kBodyLimit bytes kept, the rest read past up
// to kBodyReadCap, where a chunk that would pass it is not read.
BodyStep read_chunked(Conn& conn, Request& req) {
  uint64_t total = 0;
  for (;;) {
    auto line = conn.read_line();
    if (!line) return BodyStep::Malformed;
    std::string_view size_text = *line;
    if (size_t semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    size_text = trim_ows(size_text);
    if (size_text.empty() || size_text.size() > 15) return BodyStep::Malformed;
    uint64_t size = 0;
    for (char c : size_text) {
      int d = text::hex_digit_value(c);
      if (d < 0) return BodyStep::Malformed;
      size = size * 16 + static_cast<uint64_t>(d);
    }
    if (size == 0) break;
    total += size;
    if (total > kBodyReadCap) return BodyStep::TooLarge;
    uint64_t room = req.body.size() < kBodyLimit ? kBodyLimit - req.body.size() : 0;
    uint64_t keep = std::min(size, room);
    if (!conn.read_exact(keep, &req.body)) return BodyStep::Malformed;
    if (size > keep) {
      req.body_truncated = true;
      if (!conn.read_exact(size - keep, nullptr)) return BodyStep::Malformed;
    }
    auto crlf = conn.read_line();
    if (!crlf || !crlf->empty()) return BodyStep::Malformed;
  }
  // Trailers, up to the blank line.
  for (;;) {
    auto line = conn.read_line();
    if (!line) return BodyStep::Malformed;
    if (line->empty()) return BodyStep::Read;
  }
}

// Replies are sent without blocking (each wait is a poll against the
// reply's deadline), and sendfile() needs a non-blocking socket for that.
void set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A connection given up in the middle of a reply is reset rather than
// closed, so that the kernel drops what it still holds for the client
// instead of trying to deliver it to a client that does not read.
void reset_on_close(int fd) {
  linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

uint16_t local_port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return 0;
  return ntohs(addr.sin_port);
}

// Whether the connection stays open after this request: the default of its
// HTTP version, or what its Connection header asks.
bool wants_keep_alive(const Request& req) {
  bool keep_alive = !req.http10;
  if (auto c = req.header("connection")) {
    std::string v = text::ascii_lower(*c);
    if (v.find("close") != std::string::npos)
      keep_alive = false;
    else if (v.find("keep-alive") != std::string::npos)
      keep_alive = true;
  }
  return keep_alive;
}

// How the reading of a request's body went.
struct BodyRead {
  BodyStep step = BodyStep::Read;
  // The bytes of the body not kept, read past after the reply.
  uint64_t drain = 0;
  // A body declared too large was refused without being invited: the
  // connection ends with the reply.
  bool refused_unsent = false;
};

// Reads the body as `framing` delimits it into `req`, up to kBodyLimit (the
// request marked as cut past it), answering an "Expect: 100-continue" first.
BodyRead read_body(Conn& conn, Request& req, const Framing& framing, std::chrono::milliseconds io_timeout) {
  // A stated length the server would never read through is refused before
  // anything: the client may be waiting to be told.
  if (!framing.chunked && framing.length > kBodyReadCap) return {BodyStep::TooLarge};
  bool has_body = framing.chunked || framing.length > 0;
  bool expects_continue = false;
  if (has_body) {
    auto expect = req.header("expect");
    expects_continue = expect && text::ascii_iequals(*expect, "100-continue");
  }
  if (expects_continue && !framing.chunked && framing.length > kBodyLimit) {
    // Declared too large: refused without inviting the body, which the
    // client then never sends (and whatever a client sends regardless is
    // read past).
    req.body_truncated = true;
    return {BodyStep::Read, framing.length, true};
  }
  if (expects_continue && !conn.write_all("HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + io_timeout)) {
    return {BodyStep::Lost};
  }
  if (framing.chunked) return {read_chunked(conn, req)};
  uint64_t keep = std::min<uint64_t>(framing.length, kBodyLimit);
  req.body.reserve(static_cast<size_t>(keep));
  if (!conn.read_exact(keep, &req.body)) return {BodyStep::Lost};
  if (framing.length > keep) req.body_truncated = true;
  return {BodyStep::Read, framing.length - keep};
}

// The route's response, with `on_busy` told while it works; a route that
// throws answers 500, a fault in the route told in the log.
Response answer(const Handler& handler, Request& req, const std::function<void(bool)>& on_busy) {
  Response res;
  if (on_busy) on_busy(true);
  try {
    res = handler(req);
  } catch (const std::exception& e) {
    logging::error("kelsa_ocr_lib::http", "请求处理异常结束", {{"error", e.what()}, {"path", req.path}});
    res = Response::text(500, "internal error");
  }
  if (on_busy) on_busy(false);
  return res;
}

}  // namespace

void serve_connection(int fd, const Handler& handler, const ServerLimits& limits,
                      const std::function<void(bool)>& on_busy) {
  set_non_blocking(fd);
  uint16_t local_port = local_port_of(fd);
  Conn conn(fd, limits.io_timeout);
  auto refuse = [&](const Refusal& r) {
    write_response(conn, Response::text(r.status, r.text), true, limits.io_timeout);
  };
  for (;;) {
    bool too_long = false;
    auto head = conn.read_head(Clock::now() + limits.head_timeout, too_long);
    if (!head) {
      if (too_long) refuse(Refusal{431, "request header fields too large"});
      return;
    }
    auto parsed = parse_head(*head);
    if (auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(*refusal);
    Request& req = std::get<Request>(parsed);
    req.local_port = local_port;
    bool keep_alive = wants_keep_alive(req);

    auto framing = body_framing(req);
    if (auto* refusal = std::get_if<Refusal>(&framing)) return refuse(*refusal);
    BodyRead body = read_body(conn, req, std::get<Framing>(framing), limits.io_timeout);
    switch (body.step) {
      case BodyStep::Read: break;
      case BodyStep::Malformed: return refuse(Refusal{400, "malformed chunked body"});
      case BodyStep::TooLarge: return refuse(Refusal{413, std::string(kBodyTooLarge)});
      case BodyStep::Lost: return;
    }
    if (body.refused_unsent || body.drain > kDrainLimit) keep_alive = false;

    Response res = answer(handler, req, on_busy);
    if (!write_response(conn, res, !keep_alive, limits.io_timeout, req.http10)) {
      reset_on_close(fd);
      return;
    }
    if (!keep_alive) {
      // Read past what the peer still sends, so that closing does not reset
      // the connection before the reply is read.
      ::shutdown(fd, SHUT_WR);
      if (body.drain > 0 && body.drain <= kDrainLimit) conn.read_exact(body.drain, nullptr);
      return;
    }
    if (body.drain > 0 && !conn.read_exact(body.drain, nullptr)) return;
  }
}

}  // namespace http
