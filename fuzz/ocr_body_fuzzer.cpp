// The body of POST /api/ocr: the strict JSON reader the router checks it
// with, the typed reading of its members and the image's base64 decoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/image.hpp"
#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    json::Value value = json::parse(input);
    (void)json::compact(value);
  } catch (const json::Error&) {
  }
  auto request = http::image::read_request(input);
  if (request) (void)http::image::decode_image(*request);
  return 0;
}
