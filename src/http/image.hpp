// POST /api/ocr: one image, sent as base64 text, recognised at once by the
// engine ("layout.auto", then "ocr.page") and answered with its text lines.
// No job is made and nothing is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace http::image {

struct OcrRequest {
  std::string base64;
  json::Value options;  // null when absent
  std::optional<std::string> image;
};

// The typed reading of the body: every member optional, others ignored, a
// member given twice or of the wrong type refused (ErrorKind::Invalid) with a
// description.
kelsa::Result<OcrRequest> read_request(std::string_view body);

inline constexpr std::string_view kMissingImage = "缺少 base64 参数";
inline constexpr std::string_view kBadBase64 = "base64 解码失败";

// The image bytes, or ErrorKind::Invalid with kMissingImage or kBadBase64.
kelsa::Result<std::string> decode_image(const OcrRequest& request);

Response ocr(const ApiState& state, const OcrRequest& request);

// The option description of GET /api/ocr/get_options.
json::Value get_options();

}  // namespace http::image
