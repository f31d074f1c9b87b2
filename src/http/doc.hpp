// The document routes: another program hands in a PDF or an image, which
// becomes an ordinary queued job of the shared store; it follows the job's
// progress, fetches its results as files and removes it again.
#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"
#include "base/json.hpp"

namespace http::doc {

inline constexpr std::string_view kLogTarget = "kelsa_ocr_lib::http::doc";
// The multipart error text the upload's messages carry.
inline constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";

// POST /api/doc/upload (multipart form with the parts "file" and "json").
Response upload(const ApiState& state, const Request& request);
// POST /api/doc/result.
Response result(const ApiState& state, const json::Value& body);
// GET /api/doc/clear/{id}.
Response clear(const ApiState& state, const std::string& id);

// POST /api/doc/download: the chosen files of a done job in its "export"
// folder, answered with a download link under `origin` ("http://host:port",
// as the client reached this server).
Response download(const ApiState& state, const json::Value& body, std::string_view origin);
// GET /api/doc/download/{key}: the registered file as an attachment, or 404.
Response download_file(const ApiState& state, const std::string& key);
// Removes the snapshot folders in the jobs' "export" folders that no link of
// `state` names. Run as the API starts, before any request: links live in
// memory, so the snapshots of an earlier run can never be fetched again
// (8 PDF downloads of a 60-page job left 67 MB for each run).
void remove_unlinked_snapshots(const ApiState& state);

// The file stem of a job's name: its last path component without the
// extension; "ocr" when there is no last component.
std::string file_stem(std::string_view name);
// Every byte outside ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);
// The name as plain printable ASCII, for clients that read only the plain
// `filename` parameter: every other character, and the quote and backslash
// that a quoted parameter would need escaped, becomes "_".
std::string ascii_name(std::string_view name);
// The whole of GET /api/doc/download/{key}'s Content-Disposition.
std::string attachment_disposition(std::string_view name);

// True when the store has no job of that id (any more): removed through
// the API, the desktop or the retention sweep.
bool job_is_gone(const ApiState& state, const std::string& id);

// The option description of GET /api/doc/get_options.
json::Value get_options();

// The job name of an uploaded file: its last path component ("/" or "\"),
// without control characters.
std::string job_name(const std::optional<std::string>& filename);

// The reply to an upload cut at the body limit.
inline constexpr std::string_view kUploadTooLarge = "文件过大：上传内容不能超过 2 MiB，较大的文档请逐页转为图片上传";

}  // namespace http::doc
