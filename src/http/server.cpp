#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/executor.hpp"
#include "http/status.hpp"
#include "base/text.hpp"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// The request line and headers together.
constexpr size_t kHeadLimit = 64 * 1024;
// A cut body is read past (so the peer sees the reply rather than a reset) up
// to this much; a longer one ends the connection.
constexpr uint64_t kDrainLimit = 256ull * 1024 * 1024;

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

// The next line of `rest` without its line end (CRLF or a bare LF), taken
// off `rest`; the whole of `rest` when it holds no line end.
std::string_view take_line(std::string_view& rest) {
  size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Buffered reading from a connected socket, each wait bounded by a deadline.
class Conn {
 public:
  Conn(int fd, std::chrono::milliseconds io_timeout) : fd_(fd), io_timeout_(io_timeout) {}

  // Appends what the peer sends next; false at end of input, on an error,
  // or when nothing came before the deadline.
  bool fill(Clock::time_point deadline) {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      int wait = remaining_ms(deadline);
      if (wait == 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, wait);
      if (ready == 0) return false;
      if (ready < 0 && errno != EINTR) return false;
    }
  }
  // fill() with the I/O time-out from now: for bodies, which may be long
  // but must keep moving.
  bool fill_some() { return fill(Clock::now() + io_timeout_); }

  // The next head up to and including its empty line; none at end of input
  // or past the deadline; `too_long` when no empty line came within the
  // limit. Empty lines before the request line are dropped.
  std::optional<std::string> read_head(Clock::time_point deadline, bool& too_long) {
    too_long = false;
    // Bytes already searched for the end, so that a head sent a byte at a
    // time is not searched over and over.
    size_t scanned = 0;
    for (;;) {
      size_t blank = 0;
      while (blank < buf_.size() &&
             (buf_[blank] == '\n' || (buf_[blank] == '\r' && blank + 1 < buf_.size() && buf_[blank + 1] == '\n'))) {
        blank += buf_[blank] == '\r' ? 2 : 1;
      }
      if (blank > 0) {
        buf_.erase(0, blank);
        scanned = 0;
      }
      if (auto end = find_head_end(std::string_view(buf_).substr(scanned)); end && scanned + *end <= kHeadLimit) {
        std::string head = buf_.substr(0, scanned + *end);
        buf_.erase(0, scanned + *end);
        return head;
      }
      if (buf_.size() >= kHeadLimit) {
        too_long = true;
        return std::nullopt;
      }
      // An end not yet complete starts at most two bytes back ("\n\r").
      scanned = buf_.size() >= 2 ? buf_.size() - 2 : 0;
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Exactly n bytes appended to `out` (or dropped when out is null).
  bool read_exact(uint64_t n, std::string* out) {
    while (n > 0) {
      if (buf_.empty() && !fill_some()) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
      if (out) out->append(buf_, 0, take);
      buf_.erase(0, take);
      n -= take;
    }
    return true;
  }

  // One line of a chunked body, without its line end (CRLF or a bare LF).
  std::optional<std::string> read_line() {
    for (;;) {
      size_t end = buf_.find('\n');
      if (end != std::string::npos) {
        std::string_view rest = buf_;
        std::string line(take_line(rest));
        buf_.erase(0, end + 1);
        return line;
      }
      if (buf_.size() > kHeadLimit || !fill_some()) return std::nullopt;
    }
  }

  // Sends all of `first` and then `second` before `deadline`, both in one
  // call while they fit (a head and its body, neither copied next to the
  // other); `more` tells the socket that more follows at once (a file).
  bool write_all(std::string_view first, std::string_view second, Clock::time_point deadline, bool more = false) {
    while (!first.empty() || !second.empty()) {
      iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                        {const_cast<char*>(second.data()), second.size()}};
      msghdr msg{};
      msg.msg_iov = first.empty() ? parts + 1 : parts;
      msg.msg_iovlen = first.empty() ? 1 : 2;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_writable(deadline)) return false;
        continue;
      }
      auto sent = static_cast<size_t>(n);
      size_t from_first = std::min(sent, first.size());
      first.remove_prefix(from_first);
      second.remove_prefix(sent - from_first);
    }
    return true;
  }
  bool write_all(std::string_view data, Clock::time_point deadline) { return write_all(data, {}, deadline); }

  // Sends the first `size` bytes of the open file `file` before `deadline`,
  // without reading them into memory. False as well when the file holds
  // fewer bytes: the length announced cannot be kept.
  bool send_file(int file, uint64_t size, Clock::time_point deadline) {
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < size) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - static_cast<uint64_t>(offset), 1u << 30));
      ssize_t n = ::sendfile(fd_, file, &offset, chunk);
      if (n > 0) continue;
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_writable(deadline)) return false;
    }
    return true;
  }

 private:
  bool wait_writable(Clock::time_point deadline) {
    for (;;) {
      int wait = remaining_ms(deadline);
      if (wait == 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, wait);
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  int fd_;
  std::chrono::milliseconds io_timeout_;
  std::string buf_;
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
      int d = text::hex_digit_value(c);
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

// A file name as form-data writes it: browsers and curl send a quote, a line
// feed and a carriage return as %22, %0A and %0D, and nothing else encoded
// (so a "%" of the name itself stays as it is).
std::string decode_form_filename(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = text::hex_digit_value(value[i + 1]), lo = text::hex_digit_value(value[i + 2]);
      int byte = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
      if (byte == '"' || byte == '\n' || byte == '\r') {
        out += static_cast<char>(byte);
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

// The extended parameter form, charset'language'percent-encoded-value, in
// UTF-8 or ISO-8859-1; none for another charset or a text that is not UTF-8.
std::optional<std::string> decode_ext_value(std::string_view value) {
  size_t q1 = value.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = text::ascii_lower(value.substr(0, q1));
  std::string bytes = text::percent_decode(value.substr(q2 + 1));
  if (charset == "utf-8") {
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }
  if (charset == "iso-8859-1") return text::latin1_to_utf8(bytes);
  return std::nullopt;
}

// "form-data; name="file"; filename="C:\x\a.pdf"". In a quoted value a
// backslash escapes a following quote or backslash (as Python's libraries
// and curl write them); any other backslash is kept, since browsers send the
// backslashes of Windows paths as they are.
bool read_disposition(std::string_view value, Part& part) {
  size_t semi = value.find(';');
  if (!text::ascii_iequals(trim_ows(value.substr(0, semi)), "form-data")) return false;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  std::optional<std::string> extended;
  while (!(rest = trim_ows(rest)).empty()) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key = text::ascii_lower(trim_ows(rest.substr(0, eq)));
    rest = trim_ows(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\')) ++i;
        val += rest[i];
      }
      if (i >= rest.size()) return false;
      rest.remove_prefix(i + 1);
      rest = trim_ows(rest);
      if (!rest.empty() && rest.front() != ';') return false;
    } else {
      size_t next = rest.find(';');
      val = std::string(trim_ows(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    if (!rest.empty()) rest.remove_prefix(1);
    if (key == "name")
      part.name = std::move(val);
    else if (key == "filename")
      part.filename = decode_form_filename(val);
    else if (key == "filename*")
      extended = decode_ext_value(val);
  }
  if (!part.filename && extended) part.filename = std::move(extended);
  return true;
}

std::string status_line(int status) {
  std::string_view reason = reason_phrase(status);
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason.empty() ? "Unknown" : reason);
}

// `close`: the connection ends after this reply; `say_kept`: an HTTP/1.0
// client that asked to keep it is told that it is kept. The whole reply must
// be sent within `limit`, counted from now: progress does not extend it, so
// a client that takes a little at a time cannot hold the connection longer.
// The body is sent from where it lies (the response, or its file), never
// copied next to the head.
bool write_response(Conn& conn, const Response& res, bool close, std::chrono::milliseconds limit,
                    bool say_kept = false) {
  auto deadline = Clock::now() + limit;
  uint64_t length = res.file ? res.file->size() : res.body.size();
  std::string head = status_line(res.status);
  for (const auto& h : res.headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
  head += fmt::format("content-length: {}\r\n", length);
  if (close)
    head += "connection: close\r\n";
  else if (say_kept)
    head += "connection: keep-alive\r\n";
  head += "\r\n";
  if (!res.file) return conn.write_all(head, res.body, deadline);
  return conn.write_all(head, {}, deadline, length > 0) && conn.send_file(res.file->fd(), length, deadline);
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

// The connections being served. One that waits for its client (for a head,
// a body, or to take a reply) may be closed to make room for a newcomer;
// one whose route is at work may not.
class ConnectionTable {
 public:
  explicit ConnectionTable(size_t max) : max_(max) {}

  // A place for a newly accepted connection; none when every place is
  // taken by a connection at work.
  std::optional<uint64_t> admit(int fd) {
    std::lock_guard lock(mutex_);
    if (slots_.size() >= max_ && !evict_longest_waiting()) return std::nullopt;
    uint64_t id = next_id_++;
    slots_.emplace(id, Slot{fd, true, Clock::now()});
    return id;
  }

  void set_waiting(uint64_t id, bool waiting) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    it->second.waiting = waiting;
    it->second.since = Clock::now();
  }

  // Called before the connection's descriptor is closed, so that an
  // eviction never shuts down a descriptor number already reused.
  void leave(uint64_t id) {
    std::lock_guard lock(mutex_);
    slots_.erase(id);
  }

  // The server stops: every connection's thread sees the end of input (or a
  // failed send) and closes it.
  void shut_down_all() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, slot] : slots_) ::shutdown(slot.fd, SHUT_RDWR);
  }

 private:
  struct Slot {
    int fd;
    bool waiting;
    Clock::time_point since;
  };

  bool evict_longest_waiting() {
    auto victim = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.waiting && (victim == slots_.end() || it->second.since < victim->second.since)) victim = it;
    }
    if (victim == slots_.end()) return false;
    // Its thread sees the end of input (or a failed send), then closes it.
    ::shutdown(victim->second.fd, SHUT_RDWR);
    slots_.erase(victim);
    return true;
  }

  std::mutex mutex_;
  std::unordered_map<uint64_t, Slot> slots_;
  uint64_t next_id_ = 0;
  size_t max_;
};

// The reply to a connection over the limit: sent only if the socket takes it
// at once, since the accepting loop must not wait for anyone.
void refuse_busy(int fd) {
  constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 20\r\n"
      "connection: close\r\n\r\ntoo many connections";
  ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.name, name)) return std::string_view(h.value);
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
  mt.essence = text::ascii_lower(essence);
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
    std::string name = text::ascii_lower(trim_ows(rest.substr(0, eq)));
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

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), delimiter_(fmt::format("--{}", boundary)) {}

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
    if (text::ascii_iequals(name, "content-disposition")) {
      if (!read_disposition(value, part)) return Step::BadForm;
    } else if (text::ascii_iequals(name, "content-type")) {
      part.content_type = std::string(value);
    }
  }

  size_t end = body_.find("\r\n" + delimiter_, pos_);
  if (end == std::string_view::npos) return Step::BadPartBody;
  part.body.assign(body_.substr(pos_, end - pos_));
  pos_ = end + 2 + delimiter_.size();
  return Step::Part;
}

std::optional<size_t> find_head_end(std::string_view buffer) {
  for (size_t lf = buffer.find('\n'); lf != std::string_view::npos; lf = buffer.find('\n', lf + 1)) {
    if (lf + 1 < buffer.size() && buffer[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < buffer.size() && buffer[lf + 1] == '\r' && buffer[lf + 2] == '\n') return lf + 3;
  }
  return std::nullopt;
}

std::variant<Request, Refusal> parse_head(std::string_view head) {
  std::string_view rest = head;
  std::string_view line = take_line(rest);
  // A carriage return is only part of a line end: one anywhere else could
  // make another reader split the head differently.
  if (line.find('\r') != std::string_view::npos) return Refusal{400, "malformed request line"};
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refusal{400, "malformed request line"};
  }
  Request req;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(req.method) || req.target.empty() || req.target.front() != '/') {
    return Refusal{400, "malformed request line"};
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refusal{505, "HTTP version not supported"};
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);

  while (!rest.empty()) {
    std::string_view h = take_line(rest);
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || !is_token(h.substr(0, colon)) || h.find('\r') != std::string_view::npos) {
      return Refusal{400, "malformed header"};
    }
    req.headers.push_back({std::string(h.substr(0, colon)), std::string(trim_ows(h.substr(colon + 1)))});
  }
  req.http10 = version == "HTTP/1.0";
  return req;
}

std::variant<Framing, Refusal> body_framing(const Request& req) {
  Framing framing;
  std::string codings;
  bool has_coding = false;
  for (const auto& h : req.headers) {
    if (!text::ascii_iequals(h.name, "transfer-encoding")) continue;
    if (has_coding) codings += ",";
    codings += h.value;
    has_coding = true;
  }
  if (has_coding) {
    // Only "chunked" alone: a body in any other coding could not be read,
    // and one merely ending in the word would be framed wrongly.
    if (!text::ascii_iequals(trim_ows(codings), "chunked")) return Refusal{501, "unsupported transfer encoding"};
    framing.chunked = true;
    return framing;
  }
  std::optional<uint64_t> length;
  for (const auto& h : req.headers) {
    if (!text::ascii_iequals(h.name, "content-length")) continue;
    if (h.value.empty() || h.value.size() > 18 || h.value.find_first_not_of("0123456789") != std::string::npos) {
      return Refusal{400, "invalid content-length"};
    }
    uint64_t n = std::stoull(h.value);
    if (length && *length != n) return Refusal{400, "invalid content-length"};
    length = n;
  }
  framing.length = length.value_or(0);
  return framing;
}

kelsa::Result<Listener> Listener::bind_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kelsa::Error::from_errno(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return kelsa::Error::from_errno(err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return Listener(fd, ntohs(addr.sin_port));
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The stop of a server loop as a descriptor that poll() can wait on beside
// the listening socket.
class StopSignal {
 public:
  explicit StopSignal(const std::stop_token& stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    on_stop_.emplace(stop, [this] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    });
  }
  ~StopSignal() {
    on_stop_.reset();  // no write can come after the close
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace

void Listener::serve(Handler handler, ServerLimits limits, std::stop_token stop) {
  ConnectionTable table(limits.max_connections);
  // As many threads as connections may be open: each open connection has
  // one, however long its route waits.
  executor::Executor pool("kelsa-api-conn", limits.max_connections);
  StopSignal stopped(stop);
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);  // a connection gone before accept() must not block it
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
    // Without its descriptor (none could be made) the stop is looked at
    // every 100 ms instead.
    if (::poll(fds, 2, stopped.fd() >= 0 ? -1 : 100) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[1].revents != 0) break;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors or a connection reset before it was taken: wait a
      // little and go on.
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::optional<uint64_t> id = table.admit(conn);
    if (!id) {
      refuse_busy(conn);
      continue;
    }
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool taken = pool.submit([conn, &handler, &table, &limits, id = *id] {
      serve_connection(conn, handler, limits, [&](bool busy) { table.set_waiting(id, !busy); });
      table.leave(id);
      ::close(conn);
    });
    if (!taken) {
      table.leave(*id);
      ::close(conn);
    }
  }
  // The port is free before the connections end.
  ::close(fd_);
  fd_ = -1;
  table.shut_down_all();
  pool.shutdown();
}

namespace {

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
  // Malformed: a chunked body whose encoding is broken; Lost: the peer went
  // or stalled, and the connection ends without a reply.
  enum class Step { Read, Malformed, Lost };
  Step step = Step::Read;
  // The bytes of the body not kept, read past after the reply.
  uint64_t drain = 0;
  // A body declared too large was refused without being invited: the
  // connection ends with the reply.
  bool refused_unsent = false;
};

// Reads the body as `framing` delimits it into `req`, up to kBodyLimit (the
// request marked as cut past it), answering an "Expect: 100-continue" first.
BodyRead read_body(Conn& conn, Request& req, const Framing& framing, std::chrono::milliseconds io_timeout) {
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
    return {BodyRead::Step::Read, framing.length, true};
  }
  if (expects_continue && !conn.write_all("HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + io_timeout)) {
    return {BodyRead::Step::Lost};
  }
  if (framing.chunked) return {read_chunked(conn, req) ? BodyRead::Step::Read : BodyRead::Step::Malformed};
  uint64_t keep = std::min<uint64_t>(framing.length, kBodyLimit);
  req.body.reserve(static_cast<size_t>(keep));
  if (!conn.read_exact(keep, &req.body)) return {BodyRead::Step::Lost};
  if (framing.length > keep) req.body_truncated = true;
  return {BodyRead::Step::Read, framing.length - keep};
}

// The route's response, with `on_busy` told while it works; a route that
// throws answers 500.
Response answer(const Handler& handler, Request& req, const std::function<void(bool)>& on_busy) {
  Response res;
  if (on_busy) on_busy(true);
  try {
    res = handler(req);
  } catch (const std::exception& e) {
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
    if (body.step == BodyRead::Step::Malformed) return refuse(Refusal{400, "malformed chunked body"});
    if (body.step == BodyRead::Step::Lost) return;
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
