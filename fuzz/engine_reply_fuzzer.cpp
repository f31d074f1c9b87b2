// What the program reads from the engine worker's standard output: the
// output taken line by line as the bridge takes it, blank and stray lines
// passed over (and excerpted for the log), a line that is not UTF-8
// refused, and every other line read as a reply and its result written
// back out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/engine_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end == std::string_view::npos ? output.size() : end + 1);
    output.remove_prefix(line.size());
    if (text::is_blank(line)) continue;
    if (sidecar::is_stray(line)) {
      (void)sidecar::excerpt(line);
      continue;
    }
    if (!text::is_valid_utf8(line)) continue;
    auto reply = sidecar::read_reply(line);
    if (!reply) {
      (void)reply.error().message();
      continue;
    }
    if (reply->outcome) (void)json::compact(*reply->outcome);
  }
  return 0;
}
