/*
 * Answers a request path with the bytes of one page image. serve() runs the steps in order:
 * parse_request() splits the path into job id and page, the caller's lookup turns the id into a
 * directory, and the file is read from there. Each step gives none on failure, which ends the
 * request with not_found() before the next step runs.
 */
#include "commands/page_scheme.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "store/jobs/job_paths.hpp"
#include "base/text.hpp"

namespace page_scheme {
namespace {

bool has_control_character(std::string_view utf8) {
  // U+0000..U+001F and U+007F are single bytes; U+0080..U+009F are C2 80..C2 9F.
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // In valid UTF-8 the byte C2 only ever starts a character, so no full decoding is needed: C2
    // 85 is refused, C2 A0 passes.
    if (b == 0xc2 && i + 1 < utf8.size()) {
      auto n = static_cast<unsigned char>(utf8[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// An optional "+" then ASCII digits only; the value within 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
    // 4294967295 passes, 4294967296 is refused at its last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  std::string bytes;
  if (files::read_file(path, bytes, {.regular_only = true}) != 0) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<PageRequest> parse_request(std::string_view path) {
  // Decoded before splitting, so an escaped slash counts as a real one: "/a%2Fb/3" yields the id
  // "a/b", which is refused below.
  std::string decoded = text::lossy_utf8(text::percent_decode(path));
  std::string_view rest = decoded;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(0, slash);
  std::string_view page_text = rest.substr(slash + 1);
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  // Keeps the id a single path component, so that it cannot lead into another directory; ".." is
  // refused anywhere, even in "a..b".
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos || has_control_character(id)) {
    return std::nullopt;
  }
  auto page = parse_u32(page_text);
  if (!page || *page == 0) return std::nullopt;
  return PageRequest{std::string(id), *page};
}


Response page_found(std::string jpeg) {
  return Response{
      200,
      {{"Content-Type", "image/jpeg"}, {"Cache-Control", "max-age=600"}, {"Access-Control-Allow-Origin", "*"}},
      std::move(jpeg)};
}

Response not_found() { return Response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "page not found"}; }

Response serve(std::string_view path, const JobDirLookup& job_dir) {
  auto request = parse_request(path);
  if (!request) return not_found();
  auto dir = job_dir(request->job_id);
  if (!dir) return not_found();
  auto bytes = read_regular_file(job_paths::page_file(*dir, request->page));
  if (!bytes) return not_found();
  return page_found(std::move(*bytes));
}

}  // namespace page_scheme
