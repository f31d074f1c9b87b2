#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "http/server.hpp"
#include "http/server_internal.hpp"

namespace http {

namespace {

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

}  // namespace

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

}  // namespace http
