/*
 * Builds replies and writes them to a connection, with the body taken from memory or from an open
 * file. The content-length is worked out at the moment of writing, so a reply's own headers need
 * not carry it.
 */
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "http/server.hpp"
#include "http/server_internal.hpp"
#include "base/http_status.hpp"

namespace http {

namespace {

std::string status_line(int status) {
  std::string_view reason = http_status::reason_phrase(status);
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason.empty() ? "Unknown" : reason);
}

}  // namespace

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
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

bool write_response(Conn& conn, const Response& res, bool close, std::chrono::milliseconds limit, bool say_kept) {
  auto deadline = Clock::now() + limit;
  // A file takes precedence: when one is set, `body` is neither counted nor sent.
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
  // The head goes first, flagged when file bytes are to follow, and a failed head stops the file
  // from being sent. Both share one deadline, so a slow head leaves less time for the file.
  return conn.write_all(head, {}, deadline, length > 0) && conn.send_file(res.file->fd(), length, deadline);
}

}  // namespace http
