// A small HTTP/1.1 server over POSIX sockets for the local API.
//
// Each connection is served by a thread of its own from a pool as large as
// the connection cap, requests of a connection one after another: an engine
// call behind a route may take minutes, and a smaller pool would leave the
// cheap routes (results, options) waiting behind it. What a client may hold
// is bounded instead: a request head must arrive within a time-out (so
// an idle kept-alive connection ends too), a body or a reply that makes no
// progress ends its connection, and only so many connections are served at
// once. A route at work is never timed: once its request is read it may
// wait for the engine as long as it needs.
//
// Request bodies are held in memory whole, up to kBodyLimit; a larger body
// is cut there and marked, so that each route decides how to refuse it; one
// longer than the server reads at all (kBodyReadCap) is refused by the
// server, 413. A reply may instead name an open file, sent from the file as
// it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace http {

// The request-body limit of every route (2 MiB).
inline constexpr size_t kBodyLimit = 2 * 1024 * 1024;
// The most of one body the server reads: what it keeps, then up to 256 MiB
// more read past so that a client still sending sees the reply rather than a
// reset. A body stated or sent longer is refused with kBodyTooLarge at once.
inline constexpr uint64_t kBodyReadCap = kBodyLimit + 256ull * 1024 * 1024;
// The text of a 413, from the server or from a route.
inline constexpr std::string_view kBodyTooLarge = "length limit exceeded";

struct Header {
  std::string name;
  std::string value;
};

// What a client may hold of the server.
struct ServerLimits {
  // From the moment the server waits for a request (the connection was
  // accepted, or the previous reply was sent) until its head has arrived.
  std::chrono::milliseconds head_timeout{30000};
  // The longest wait for any progress while a body is read, and the longest
  // a whole reply may take to send: a client that takes its reply a little
  // at a time must not hold its connection (and the reply) for longer.
  std::chrono::milliseconds io_timeout{30000};
  // Connections open at once. When all are taken, the one that has waited
  // longest for its client is closed to make room; when every one is busy
  // in a route, the newcomer is answered 503 and closed.
  size_t max_connections = 128;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;  // before "?", not decoded
  std::string query;  // after "?", not decoded; empty without one
  std::vector<Header> headers;
  std::string body;
  // The body was longer than kBodyLimit; `body` holds its first kBodyLimit
  // bytes (none when it was declared longer and never invited).
  bool body_truncated = false;
  // The port the request came in on (0 when not on a TCP socket).
  uint16_t local_port = 0;
  bool http10 = false;

  // The first header of that name (compared without case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A reply body sent straight from an open file, so that a large file is
// never held in memory.
class FileBody {
 public:
  // Takes `fd`, open for reading: `size` bytes from its start are sent.
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body sent is this file's, and `body` is not used.
  std::shared_ptr<const FileBody> file;

  static Response with_body(int status, std::string content_type, std::string body);
  static Response text(int status, std::string body);  // text/plain; charset=utf-8
  static Response empty(int status);
};

using Handler = std::function<Response(Request&)>;

// "Content-Type: a/b; x=y" -> {"a/b" lower-cased, parameters with lower-cased names}.
struct MediaType {
  std::string essence;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> param(std::string_view name) const;
};
std::optional<MediaType> parse_media_type(std::string_view value);

// One part of a multipart/form-data body.
struct Part {
  std::optional<std::string> name;
  // The `filename` parameter as the client meant it (its escapes undone), or
  // `filename*` when that is the only one.
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string body;
};

// Reads the parts of a multipart body one after another. A part whose end is
// missing (a cut body) is reported as such, so that the caller can tell a
// broken part body from a form that cannot be read up to its next part.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary);

  enum class Step { Part, End, BadForm, BadPartBody };
  // On Part, `part` holds the next part whole; on BadPartBody its headers only.
  Step next(Part& part);

 private:
  std::string_view body_;
  std::string delimiter_;  // "--" + boundary
  size_t pos_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

// A request head that cannot be served, and the status that says why.
struct Refusal {
  int status;
  std::string text;
};

// Where the head of the next request ends in `buffer` (just past its empty
// line), when it is all there. Lines may end in CRLF or a bare LF.
std::optional<size_t> find_head_end(std::string_view buffer);
// The request line and header fields of one head (as find_head_end cut it,
// empty lines before the request line already dropped).
std::variant<Request, Refusal> parse_head(std::string_view head);

struct Framing {
  bool chunked = false;
  uint64_t length = 0;
};
// How the request's body is delimited: chunked (the only transfer coding
// taken), or a Content-Length (0 without one).
std::variant<Framing, Refusal> body_framing(const Request& request);

// A listening socket on 127.0.0.1.
class Listener {
 public:
  // Binds 127.0.0.1:port (0: any free port), with SO_REUSEADDR so that the
  // connections of a program that held the port before, lingering in
  // TIME_WAIT, do not keep it; the system's error on failure.
  static kelsa::Result<Listener> bind_loopback(uint16_t port);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  ~Listener();

  uint16_t port() const { return port_; }

  // Accepts connections until `stop` is requested, each served on a thread
  // of the server's pool within the limits. A failed accept or connection
  // never ends the loop. At the stop the listening socket is closed (the
  // port is free at once), every open connection is shut down, and the call
  // returns once each connection's thread has ended; a route at work is
  // waited for.
  void serve(Handler handler, ServerLimits limits, std::stop_token stop);

 private:
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Serves one accepted connection until the peer closes it, asks to, or
// overruns a time-out. `on_busy(true)` is called before a route runs and
// `on_busy(false)` once it has answered.
void serve_connection(int fd, const Handler& handler, const ServerLimits& limits = {},
                      const std::function<void(bool)>& on_busy = {});

}  // namespace http
