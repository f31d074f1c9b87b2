// Exporting one finished job to a file the user chose: Word (written here),
// text, Markdown, JSON lines and CSV (content from the OCR engine, written
// here) and the searchable PDF (written by the engine from the page images
// and line boxes). Also the reply and file helpers the book exports share.
//
// The namespace is `exports` because `export` is a C++ keyword.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "json.hpp"

struct AppState;
namespace sidecar { class SidecarError; }

namespace exports {

enum class ExportFormat { Txt, TxtPlain, Md, Jsonl, Csv, Docx, PdfLayered };

// Exact, case-sensitive match of the seven format texts; nothing else.
std::optional<ExportFormat> parse_format(std::string_view text);
std::string_view format_text(ExportFormat format);
std::string_view extension(ExportFormat format);

// The reply of every export command.
struct ExportResult {
  std::string path;
  std::string filename;
  uint64_t bytes = 0;
  json::Ordered to_json() const;
  bool operator==(const ExportResult&) const = default;
};

// A refused or failed export; what() is the text the page shows.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The line boxes of one page for the searchable PDF: {h, text, w, x, y} for
// every line with a `bbox` object and a non-blank text (kept untrimmed);
// coordinates that are not numbers read as 0. An empty array for anything
// but an array of lines.
json::Value line_boxes(const json::Value& lines);

// The text of a failed engine export: the engine's message with a hint when
// the engine lacks its Tibetan font, else the bridge's own text.
std::string export_error(const sidecar::SidecarError& error);

// Shared by the job and book exports.
// The path's last component, as the page sees a file name: none for an empty
// path, a root, or a path ending in "..".
std::optional<std::string> final_component(std::string_view path);
// Creates the path's parent folder and its ancestors, if it names one.
// Throws ExportError "无法创建导出目录：{}".
void create_parent(std::string_view path);
// Creates or truncates `path` and writes `bytes`. Throws ExportError "无法写入文件：{}".
void write_file(std::string_view path, std::string_view bytes);
// The size of the file at `path`, 0 when it cannot be read.
uint64_t file_size_or_zero(std::string_view path);

// The body of `export_job`. Throws ExportError with the page's text.
ExportResult export_job(const AppState& state, const commands::ExportArgs& args);

// The `export_job` command.
host::CommandReply export_job_command(const commands::Context& context, const commands::Args& args);

}  // namespace exports
