// A small HTTP/1.1 server over POSIX sockets for the local API.
//
// One thread per connection, requests of a connection one after another,
// no time-outs: an engine call behind a route may take minutes, and a fixed
// pool would leave the cheap routes (results, options) waiting behind it.
// Bodies are held in memory whole, up to kBodyLimit; a larger body is cut
// there and marked, so that each route decides how to refuse it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace http {

// The request-body limit of every route (2 MiB).
inline constexpr size_t kBodyLimit = 2 * 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before "?", not decoded
  std::string query;   // after "?", not decoded; empty without one
  std::vector<Header> headers;
  std::string body;
  // The body was longer than kBodyLimit; `body` holds its first kBodyLimit bytes.
  bool body_truncated = false;

  // The first header of that name (compared without case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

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
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string body;
};

// Reads the parts of a multipart body one after another. A part whose end is
// missing (a cut body) is reported as such, so that the caller can tell a
// broken part body from a form that cannot be read up to its next part.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string boundary);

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

// A listening socket on 127.0.0.1.
class Listener {
 public:
  // Binds 127.0.0.1:port (0: any free port); the system error text on failure.
  static std::variant<Listener, std::string> bind_loopback(uint16_t port);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  ~Listener();

  uint16_t port() const { return port_; }

  // Accepts connections for ever, each served on a thread of its own. A
  // failed accept or connection never ends the loop.
  [[noreturn]] void serve_forever(Handler handler);

 private:
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Serves one accepted connection until the peer closes it or asks to.
void serve_connection(int fd, const Handler& handler);

std::string_view reason_phrase(int status);

}  // namespace http
