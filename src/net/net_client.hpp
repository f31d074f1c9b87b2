// A small HTTPS client for the program's few outside requests (the desktop
// login, the update manifest and package), over libcurl.
//
// One call is one exchange with an overall deadline. Redirects are never
// followed by the library: a caller that wants them gives a policy that sees
// each target first. The body can be streamed piece by piece to a callback
// that may stop the transfer. Only http and https are spoken; certificates
// are always checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace net {

// An HTTP exchange that did not complete: why, and whether the reply's
// status and headers had arrived by then (callers word the two cases
// differently).
struct ExchangeFailure {
  // Invalid: the address or a redirect's target does not parse; Refused: the
  // caller's redirect policy turned a target down; Timeout: the deadline
  // passed; TooLarge: the body would have passed Request::max_body; Failed:
  // anything else (the connection, TLS, the transfer, a stop asked for).
  kelsa::ErrorKind kind = kelsa::ErrorKind::Failed;
  std::string message;
  bool after_headers = false;
  int status = 0;  // the reply's status once its headers had arrived
};

struct Reply {
  int status = 0;
  std::optional<uint64_t> content_length;
  std::string body;  // empty when the body was streamed to on_piece
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The whole exchange, redirects included: connecting, headers and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Asked for each redirect (3xx with a target) with the absolute target and
  // the number of redirects followed so far; an error refuses it and fails
  // the exchange before its headers, with its message. None: redirects are
  // answered as they are.
  std::function<kelsa::Status(const std::string& target, int followed)> redirect;
  // Called once the final reply's headers are in, before any body piece; an
  // error stops the exchange (reported as after_headers, with its message).
  std::function<kelsa::Status(const Reply& head)> on_headers;
  // Called with each body piece; an error stops the exchange. None: the body
  // is collected into Reply::body.
  std::function<kelsa::Status(std::string_view piece)> on_piece;
  // The most a collected body may hold (0: no cap); a stated length or a
  // body past it stops the exchange as an ExchangeFailure of kind TooLarge.
  uint64_t max_body = 0;
};

// Runs one exchange: the reply (any status), or the failure.
kelsa::Result<Reply, ExchangeFailure> perform(const Request& request);

// A parsed absolute URL (libcurl's parser); an Invalid error, in libcurl's
// words, when it does not parse.
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;  // only when written in the URL, not the scheme's default
  bool has_user = false;
  bool has_password = false;
  std::string path;  // as written, dot segments kept
  std::string decoded_path;  // percent-decoded
};
kelsa::Result<Url> parse_url(std::string_view text);

}  // namespace net
