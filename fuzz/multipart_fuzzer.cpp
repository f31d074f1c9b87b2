// Multipart forms: the first line of the input is the request's
// Content-Type value (its boundary parameter), the rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  auto type = http::parse_media_type(input.substr(0, lf));
  if (!type) return 0;
  auto boundary = type->param("boundary");
  if (!boundary || boundary->empty()) return 0;
  http::MultipartReader reader(input.substr(lf + 1), *boundary);
  http::Part part;
  for (int parts = 0; parts < 1000; ++parts) {
    auto step = reader.next(part);
    if (step != http::MultipartReader::Step::Part) break;
    if (part.content_type) (void)http::parse_media_type(*part.content_type);
  }
  return 0;
}
