// What the server's files share between themselves and server.hpp does not
// show: the clock of its time-outs, the grammar of heads and forms, the
// buffered socket of a connection and the writing of a reply to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.hpp"

namespace http {

using Clock = std::chrono::steady_clock;

inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

inline bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// The next line of `rest` without its line end (CRLF or a bare LF), taken
// off `rest`; the whole of `rest` when it holds no line end.
inline std::string_view take_line(std::string_view& rest) {
  size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Buffered reading from a connected socket, each wait bounded by a deadline.
class Conn {
 public:
  Conn(int fd, std::chrono::milliseconds io_timeout) : fd_(fd), io_timeout_(io_timeout) {}

  // Appends what the peer sends next; false at end of input, on an error,
  // or when nothing came before the deadline.
  bool fill(Clock::time_point deadline);
  // fill() with the I/O time-out from now: for bodies, which may be long
  // but must keep moving.
  bool fill_some() { return fill(Clock::now() + io_timeout_); }

  // The next head up to and including its empty line; none at end of input
  // or past the deadline; `too_long` when no empty line came within the
  // limit. Empty lines before the request line are dropped.
  std::optional<std::string> read_head(Clock::time_point deadline, bool& too_long);

  // Exactly n bytes appended to `out` (or dropped when out is null).
  bool read_exact(uint64_t n, std::string* out);

  // One line of a chunked body, without its line end (CRLF or a bare LF).
  std::optional<std::string> read_line();

  // Sends all of `first` and then `second` before `deadline`, both in one
  // call while they fit (a head and its body, neither copied next to the
  // other); `more` tells the socket that more follows at once (a file).
  bool write_all(std::string_view first, std::string_view second, Clock::time_point deadline, bool more = false);
  bool write_all(std::string_view data, Clock::time_point deadline) { return write_all(data, {}, deadline); }

  // Sends the first `size` bytes of the open file `file` before `deadline`,
  // without reading them into memory. False as well when the file holds
  // fewer bytes: the length announced cannot be kept.
  bool send_file(int file, uint64_t size, Clock::time_point deadline);

 private:
  bool wait_writable(Clock::time_point deadline);

  int fd_;
  std::chrono::milliseconds io_timeout_;
  std::string buf_;
};

// `close`: the connection ends after this reply; `say_kept`: an HTTP/1.0
// client that asked to keep it is told that it is kept. The whole reply must
// be sent within `limit`, counted from now: progress does not extend it, so
// a client that takes a little at a time cannot hold the connection longer.
// The body is sent from where it lies (the response, or its file), never
// copied next to the head.
bool write_response(Conn& conn, const Response& res, bool close, std::chrono::milliseconds limit,
                    bool say_kept = false);

}  // namespace http
