// The body of POST /api/ocr as the route reads it: the typed members and
// the image's base64 text. Kept apart from the route so that the fuzzer can
// take it without the engine.
#include <algorithm>
#include <cstdint>

#include "http/image.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/text.hpp"

namespace http::image {

namespace {

std::string strip_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // An invalid byte counts as one byte that is not white space.
    char32_t cp = 0;
    size_t len = text::decode_utf8(s, i, cp);
    if (len == 0 || !text::is_white_space(cp)) out.append(s.substr(i, std::max<size_t>(len, 1)));
    i += std::max<size_t>(len, 1);
  }
  return out;
}

}  // namespace

namespace {

constexpr json::Field<OcrRequest> kRequestFields[] = {
    {"base64", false, [](json::Reader& r, OcrRequest& q) { q.base64 = r.read_string(); }},
    {"options", false, [](json::Reader& r, OcrRequest& q) { q.options = r.read_any(); }},
    {"image", false, [](json::Reader& r, OcrRequest& q) { q.image = json::read_optional_string(r); }},
};

}  // namespace

kelsa::Result<OcrRequest> read_request(std::string_view body) {
  OcrRequest request;
  try {
    json::Reader r(body);
    json::read_fields(r, request, kRequestFields, "struct OcrRequest");
    r.finish();
  } catch (const json::Error& e) {
    return kelsa::Error(kelsa::ErrorKind::Invalid, e.what());
  }
  return request;
}

kelsa::Result<std::string> decode_image(const OcrRequest& request) {
  std::string_view source;
  if (!request.base64.empty()) {
    source = request.base64;
  } else if (request.image) {
    source = *request.image;
  } else {
    return kelsa::Error(kelsa::ErrorKind::Invalid, std::string(kMissingImage));
  }
  // A data URL keeps only its payload (up to a second comma, if any).
  if (size_t comma = source.find(','); comma != std::string_view::npos) {
    source.remove_prefix(comma + 1);
    source = source.substr(0, source.find(','));
  }
  auto bytes = text::base64_decode(strip_white_space(source));
  if (!bytes) return kelsa::Error(kelsa::ErrorKind::Invalid, std::string(kBadBase64));
  return std::move(*bytes);
}

}  // namespace http::image
