/*
 * Finds where a request's head ends, splits it into request line and headers, and decides from
 * those headers how the body is delimited. Malformed input comes back as a refusal with its HTTP
 * status. The head must be parsed first, since the framing is read from the parsed headers.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/text.hpp"
#include "http/server.hpp"
#include "http/server_internal.hpp"

namespace http {

// The first match wins, and the view points into this request, so it must not outlive it.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Gives the offset just past the blank line, with or without carriage returns: "A\r\n\r\nB" and
// "A\n\nB" give 5 and 3, the place of the B. None means that more input is needed.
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
  // A missing first blank is carried over as npos, so the next check covers both; a third blank is
  // refused too.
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
  // "/a?b=1" splits into "/a" and "b=1"; without a question mark the path is the whole target.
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
    // Repeated headers are all kept, in order, which body_framing() needs to notice conflicts.
    req.headers.push_back({std::string(h.substr(0, colon)), std::string(trim_ows(h.substr(colon + 1)))});
  }
  req.http10 = version == "HTTP/1.0";
  return req;
}

// A transfer coding is looked at first, and then any content-length is ignored.
std::variant<Framing, Refusal> body_framing(const Request& req) {
  Framing framing;
  std::string codings;
  bool has_coding = false;
  for (const auto& h : req.headers) {
    if (!text::ascii_iequals(h.name, "transfer-encoding")) continue;
    // Joined with a comma, two "chunked" headers become "chunked,chunked" and are refused below.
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
    // At most 18 digits always fit in 64 bits, so the conversion below cannot throw.
    if (h.value.empty() || h.value.size() > 18 || h.value.find_first_not_of("0123456789") != std::string::npos) {
      return Refusal{400, "invalid content-length"};
    }
    uint64_t n = std::stoull(h.value);
    // Repeats are accepted when their values agree, as 5 and 05 do.
    if (length && *length != n) return Refusal{400, "invalid content-length"};
    length = n;
  }
  framing.length = length.value_or(0);
  return framing;
}

}  // namespace http
