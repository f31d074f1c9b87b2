// The ocr-page:// scheme: web content names one rendered page of a job by URL,
// ocr-page://localhost/<job id>/<page from 1>, and gets its JPEG or a 404 text.
// Pure and headless: the window only copies the request path in and the
// response out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace page_scheme {

struct PageRequest {
  std::string job_id;
  uint32_t page = 0;  // from 1
  bool operator==(const PageRequest&) const = default;
};

// The job id and page named by a request path (without its query), or none
// for any path that does not name exactly one job and one page.
std::optional<PageRequest> parse_request(std::string_view path);

struct Response {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

Response page_found(std::string jpeg);
Response not_found();

// Gives the directory of a job the scheme may serve, or none when there is no
// such job (or it belongs to another owner).
using JobDirLookup = std::function<std::optional<std::filesystem::path>(const std::string& job_id)>;

// The whole answer to one request path. Any failure (malformed path, unknown
// job, page not rendered, unreadable file) is the one 404 answer.
Response serve(std::string_view path, const JobDirLookup& job_dir);

}  // namespace page_scheme
