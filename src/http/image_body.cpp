// The body of POST /api/ocr as the route reads it: the typed members and
// the image's base64 text. Kept apart from the route so that the fuzzer can
// take it without the engine.
#include <cstdint>

#include "http/image.hpp"
#include "json.hpp"
#include "text.hpp"

namespace http::image {

namespace {

// One code point at s[i] (its length in `len`); invalid bytes count as one
// non-blank byte.
char32_t code_point(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return v;
}

std::string strip_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = code_point(s, i, len);
    if (!text::is_white_space(cp)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::variant<OcrRequest, std::string> read_request(std::string_view body) {
  OcrRequest request;
  try {
    json::Reader r(body);
    r.begin_object("struct OcrRequest");
    bool seen_base64 = false, seen_options = false, seen_image = false;
    std::string key;
    while (r.next_member(key)) {
      if (key == "base64") {
        if (seen_base64) r.fail("duplicate field `base64`");
        seen_base64 = true;
        if (r.peek() != json::Token::String) r.fail_type("a string");
        request.base64 = r.read_string();
      } else if (key == "options") {
        if (seen_options) r.fail("duplicate field `options`");
        seen_options = true;
        request.options = r.read_any();
      } else if (key == "image") {
        if (seen_image) r.fail("duplicate field `image`");
        seen_image = true;
        if (r.peek() == json::Token::Null) {
          r.read_null();
        } else if (r.peek() == json::Token::String) {
          request.image = r.read_string();
        } else {
          r.fail_type("a string");
        }
      } else {
        r.skip_value();
      }
    }
    r.finish();
  } catch (const json::Error& e) {
    return std::string(e.what());
  }
  return request;
}

std::optional<std::string> decode_base64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a letter after "="
      v[k] = sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
    // Canonical: the bits that padding leaves unused are zero.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return std::nullopt;
  }
  return out;
}

std::variant<std::string, std::string_view> decode_image(const OcrRequest& request) {
  std::string_view source;
  if (!request.base64.empty()) {
    source = request.base64;
  } else if (request.image) {
    source = *request.image;
  } else {
    return kMissingImage;
  }
  // A data URL keeps only its payload (up to a second comma, if any).
  if (size_t comma = source.find(','); comma != std::string_view::npos) {
    source.remove_prefix(comma + 1);
    source = source.substr(0, source.find(','));
  }
  auto bytes = decode_base64(strip_white_space(source));
  if (!bytes) return kBadBase64;
  return std::move(*bytes);
}

}  // namespace http::image
