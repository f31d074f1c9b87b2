#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "text.hpp"

namespace http {

namespace {

// The request line and headers together.
constexpr size_t kHeadLimit = 64 * 1024;
// A cut body is read past (so the peer sees the reply rather than a reset) up
// to this much; a longer one ends the connection.
constexpr uint64_t kDrainLimit = 256ull * 1024 * 1024;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Buffered reading from a connected socket.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}

  // Fills the buffer with more bytes; false at end of input or on error.
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // The head up to and including its blank line; none at end of input;
  // `too_long` when no blank line came within the limit.
  std::optional<std::string> read_head(bool& too_long) {
    too_long = false;
    size_t scanned = 0;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
      if (end != std::string::npos && end + 4 <= kHeadLimit) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (buf_.size() >= kHeadLimit) {
        too_long = true;
        return std::nullopt;
      }
      scanned = buf_.size();
      if (!fill()) return std::nullopt;
    }
  }

  // Exactly n bytes appended to `out` (or dropped when out is null).
  bool read_exact(uint64_t n, std::string* out) {
    while (n > 0) {
      if (buf_.empty() && !fill()) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
      if (out) out->append(buf_, 0, take);
      buf_.erase(0, take);
      n -= take;
    }
    return true;
  }

  std::optional<std::string> read_line() {
    for (;;) {
      size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      if (buf_.size() > kHeadLimit || !fill()) return std::nullopt;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  std::string buf_;
};

struct Framing {
  bool chunked = false;
  uint64_t length = 0;
};

// Reads a chunked body: up to kBodyLimit bytes kept, the rest read past (up
// to kDrainLimit). False when the encoding is broken or the input ends.
bool read_chunked(Conn& conn, Request& req) {
  uint64_t total = 0;
  for (;;) {
    auto line = conn.read_line();
    if (!line) return false;
    std::string_view size_text = *line;
    if (size_t semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    size_text = trim_ows(size_text);
    if (size_text.empty() || size_text.size() > 15) return false;
    uint64_t size = 0;
    for (char c : size_text) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      size = size * 16 + static_cast<uint64_t>(d);
    }
    if (size == 0) break;
    total += size;
    if (total > kBodyLimit + kDrainLimit) return false;
    uint64_t room = req.body.size() < kBodyLimit ? kBodyLimit - req.body.size() : 0;
    uint64_t keep = std::min(size, room);
    if (!conn.read_exact(keep, &req.body)) return false;
    if (size > keep) {
      req.body_truncated = true;
      if (!conn.read_exact(size - keep, nullptr)) return false;
    }
    auto crlf = conn.read_line();
    if (!crlf || !crlf->empty()) return false;
  }
  // Trailers, up to the blank line.
  for (;;) {
    auto line = conn.read_line();
    if (!line) return false;
    if (line->empty()) return true;
  }
}

// "form-data; name="file"; filename="C:\\x\\a.pdf"": quoted values are taken
// as they stand up to the closing quote, since browsers send backslashes in
// file names unescaped (and a quote in a name as %22).
bool read_disposition(std::string_view value, Part& part) {
  size_t semi = value.find(';');
  if (!iequals(trim_ows(value.substr(0, semi)), "form-data")) return false;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!(rest = trim_ows(rest)).empty()) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key = lower(trim_ows(rest.substr(0, eq)));
    rest = trim_ows(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return false;
      val = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
      rest = trim_ows(rest);
      if (!rest.empty() && rest.front() != ';') return false;
    } else {
      size_t next = rest.find(';');
      val = std::string(trim_ows(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    if (!rest.empty()) rest.remove_prefix(1);
    if (key == "name") part.name = std::move(val);
    else if (key == "filename") part.filename = std::move(val);
  }
  return true;
}

std::string status_line(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
}

bool write_response(Conn& conn, const Response& res, bool close) {
  std::string out = status_line(res.status);
  for (const auto& h : res.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  out += fmt::format("content-length: {}\r\n", res.body.size());
  if (close) out += "connection: close\r\n";
  out += "\r\n";
  out += res.body;
  return conn.write_all(out);
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response Response::with_body(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

std::optional<std::string> MediaType::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<MediaType> parse_media_type(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string_view essence = trim_ows(value.substr(0, semi));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) {
    return std::nullopt;
  }
  mt.essence = lower(essence);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!rest.empty()) {
    rest = trim_ows(rest);
    if (rest.empty()) break;
    if (rest.front() == ';') {
      rest.remove_prefix(1);
      continue;
    }
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = lower(trim_ows(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          val += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          val += rest[i];
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i);
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      val = std::string(trim_ows(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (!is_token(name)) return std::nullopt;
    mt.params.emplace_back(std::move(name), std::move(val));
  }
  return mt;
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), delimiter_("--" + boundary) {}

MultipartReader::Step MultipartReader::next(Part& part) {
  part = Part{};
  if (finished_) return Step::End;
  if (!started_) {
    // The first delimiter: at the very start, or after a preamble line.
    size_t at = body_.rfind(delimiter_, 0) == 0 ? 0 : body_.find("\r\n" + delimiter_);
    if (at == std::string_view::npos) return Step::BadForm;
    pos_ = at == 0 ? delimiter_.size() : at + 2 + delimiter_.size();
    started_ = true;
  }
  // After a delimiter: "--" ends the form, otherwise the rest of the line.
  if (body_.substr(pos_, 2) == "--") {
    finished_ = true;
    return Step::End;
  }
  size_t eol = body_.find("\r\n", pos_);
  if (eol == std::string_view::npos || !trim_ows(body_.substr(pos_, eol - pos_)).empty()) return Step::BadForm;
  pos_ = eol + 2;

  // Part headers up to the blank line.
  for (;;) {
    size_t end = body_.find("\r\n", pos_);
    if (end == std::string_view::npos) return Step::BadForm;
    std::string_view line = body_.substr(pos_, end - pos_);
    pos_ = end + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return Step::BadForm;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "content-disposition")) {
      if (!read_disposition(value, part)) return Step::BadForm;
    } else if (iequals(name, "content-type")) {
      part.content_type = std::string(value);
    }
  }

  size_t end = body_.find("\r\n" + delimiter_, pos_);
  if (end == std::string_view::npos) return Step::BadPartBody;
  part.body.assign(body_.substr(pos_, end - pos_));
  pos_ = end + 2 + delimiter_.size();
  return Step::Part;
}

std::variant<Listener, std::string> Listener::bind_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return text::os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return text::os_error(err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return Listener(fd, ntohs(addr.sin_port));
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

void Listener::serve_forever(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  for (;;) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors or a connection reset before it was taken: wait a
      // little and go on.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread([conn, shared] {
        serve_connection(conn, *shared);
        ::close(conn);
      }).detach();
    } catch (const std::system_error&) {
      ::close(conn);
    }
  }
}

void serve_connection(int fd, const Handler& handler) {
  Conn conn(fd);
  for (;;) {
    bool too_long = false;
    auto head = conn.read_head(too_long);
    if (!head) {
      if (too_long) write_response(conn, Response::text(431, "request header fields too large"), true);
      return;
    }
    auto bad = [&](int status, std::string_view why) { write_response(conn, Response::text(status, std::string(why)), true); };

    std::string_view rest = *head;
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return bad(400, "malformed request line");
    Request req;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(req.method) || req.target.empty() || req.target.front() != '/') return bad(400, "malformed request line");
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad(505, "HTTP version not supported");
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);

    while (!rest.empty()) {
      size_t end = rest.find("\r\n");
      std::string_view h = rest.substr(0, end);
      rest.remove_prefix(end + 2);
      if (h.empty()) break;
      size_t colon = h.find(':');
      if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) return bad(400, "malformed header");
      req.headers.push_back({std::string(h.substr(0, colon)), std::string(trim_ows(h.substr(colon + 1)))});
    }

    bool keep_alive = version == "HTTP/1.1";
    if (auto c = req.header("connection")) {
      std::string v = lower(*c);
      if (v.find("close") != std::string::npos) keep_alive = false;
      else if (v.find("keep-alive") != std::string::npos) keep_alive = true;
    }

    Framing framing;
    if (auto te = req.header("transfer-encoding")) {
      std::string v = lower(trim_ows(*te));
      if (v.size() < 7 || v.compare(v.size() - 7, 7, "chunked") != 0) return bad(400, "unsupported transfer encoding");
      framing.chunked = true;
    } else {
      std::optional<uint64_t> length;
      for (const auto& h : req.headers) {
        if (!iequals(h.name, "content-length")) continue;
        if (h.value.empty() || h.value.size() > 18 || h.value.find_first_not_of("0123456789") != std::string::npos) {
          return bad(400, "invalid content-length");
        }
        uint64_t n = std::stoull(h.value);
        if (length && *length != n) return bad(400, "invalid content-length");
        length = n;
      }
      framing.length = length.value_or(0);
    }

    bool has_body = framing.chunked || framing.length > 0;
    if (has_body) {
      if (auto expect = req.header("expect"); expect && iequals(*expect, "100-continue")) {
        if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
    }
    uint64_t drain = 0;
    if (framing.chunked) {
      if (!read_chunked(conn, req)) return bad(400, "malformed chunked body");
    } else {
      uint64_t keep = std::min<uint64_t>(framing.length, kBodyLimit);
      req.body.reserve(static_cast<size_t>(keep));
      if (!conn.read_exact(keep, &req.body)) return;
      if (framing.length > keep) {
        req.body_truncated = true;
        drain = framing.length - keep;
      }
    }

    Response res;
    try {
      res = handler(req);
    } catch (const std::exception& e) {
      res = Response::text(500, "internal error");
    }
    if (drain > kDrainLimit) keep_alive = false;
    if (!write_response(conn, res, !keep_alive)) return;
    if (!keep_alive) {
      // Read past what the peer still sends, so that closing does not reset
      // the connection before the reply is read.
      ::shutdown(fd, SHUT_WR);
      if (drain > 0 && drain <= kDrainLimit) conn.read_exact(drain, nullptr);
      return;
    }
    if (drain > 0 && !conn.read_exact(drain, nullptr)) return;
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace http
