// Exporting to a file the user chose. One finished job: Word (written here),
// text, Markdown, JSON lines and CSV (content from the OCR engine, written
// here) and the searchable PDF (written by the engine from the page images
// and line boxes). A whole book: Markdown, JSON and Word written here, EPUB
// and the two PDF kinds by the engine; one job as an e-book likewise.
//
// The namespace is `exports` because `export` is a C++ keyword.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/books/books.hpp"
#include "store/jobs/jobs.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace sidecar {
class Sidecar;
}  // namespace sidecar

namespace exports {

enum class ExportFormat { Txt, TxtPlain, Md, Jsonl, Csv, Docx, PdfLayered };

// Exact, case-sensitive match of the seven format texts; nothing else.
std::optional<ExportFormat> parse_format(std::string_view text);
std::string_view format_text(ExportFormat format);
std::string_view extension(ExportFormat format);

// Which job or book goes out, in which format, to which file: the page's
// words as they came, checked here.
struct Request {
  std::string id;
  std::string format;
  std::string path;
};

// The reply of every export command.
struct ExportResult {
  std::string path;
  std::string filename;
  uint64_t bytes = 0;
  json::Ordered to_json() const;
  bool operator==(const ExportResult&) const = default;
};

// The line boxes of one page for the searchable PDF: {h, text, w, x, y} for
// every line with a `bbox` object and a non-blank text (kept untrimmed);
// coordinates that are not numbers read as 0. An empty array for anything
// but an array of lines.
json::Value line_boxes(const json::Value& lines);

// The failure of an engine export: the engine's, its message with a hint
// when the engine lacks its Tibetan font, else the bridge's own.
kelsa::Error export_error(const kelsa::Error& error);

// Shared by the job and book exports.
// The path's last component, as the page sees a file name: none for an empty
// path, a root, or a path ending in "..".
std::optional<std::string> final_component(std::string_view path);
// Creates the path's parent folder and its ancestors, if it names one.
// Fails (Os) with "无法创建导出目录：{}".
kelsa::Status create_parent(std::string_view path);
// Refuses, before anything is rendered, a target that cannot be written: a
// folder (or an empty path) at `path`, or a folder no file can be made in
// (read-only, full). Fails (Os) with "无法写入文件：{}", as a failed write
// would; for a pipe, a device or a socket at `path` (Refused), "无法写入文件：
// {path} 是{kind}，不是普通文件".
kelsa::Status check_target(std::string_view path);
// Replaces `path` with `bytes` through a temporary file beside it, removed
// again when a step fails: a failed write (a full disk) leaves the file that
// was there, or none. Fails (Os) with "无法写入文件：{}".
kelsa::Status write_file(std::string_view path, std::string_view bytes);
// `text` without the characters a plain text file cannot hold: those XML 1.0
// cannot carry (NUL and the other C0 controls but tab, LF and CR; U+FFFE,
// U+FFFF), as the Word document drops them.
std::string plain_text(std::string_view text);
// The size of the file at `path`, 0 when it cannot be read.
uint64_t file_size_or_zero(std::string_view path);

// The body of `export_job`: what was written, or the failure whose message
// is the page's text (the job store's refusal as the store made it).
kelsa::Result<ExportResult> export_job(jobs::JobStore& job_store, sidecar::Sidecar& sidecar, const Request& request);

// ---- Books and e-books ------------------------------------------------------

// The text of a book's Word document: "{name}\n\n{trimmed text}" per job (the
// name alone for a blank text), the pieces joined by a blank line.
std::string joined_book_text(const std::vector<jobs::JobRecord>& jobs);
// The book's Markdown: "# {title}\n", then "\n## {name}\n\n{trimmed text}\n" per job.
std::string book_markdown(const books::BookRecord& book, const std::vector<jobs::JobRecord>& jobs);
// The book's JSON: {files: [{id, name, pageCount, text}], mode, title}, pretty.
std::string book_json(const books::BookRecord& book, const std::vector<jobs::JobRecord>& jobs);

// Writes the collected jobs of a book in `format` ("md", "docx", "json" here;
// "epub" and the PDF kinds through the engine's "export.book").
kelsa::Result<ExportResult> write_book_export(const std::vector<jobs::JobRecord>& jobs, const books::BookRecord& book,
                                              std::string_view format, std::string_view path, sidecar::Sidecar& sidecar,
                                              const std::filesystem::path& books_root,
                                              const std::filesystem::path& jobs_root);

// The body of `export_book`: checks the book, collects its jobs (all done,
// or as they are with `partial`), then write_book_export. The book store's
// refusals pass up as it throws them (a kelsa::Raised).
kelsa::Result<ExportResult> export_book(books::BookStore& book_store, jobs::JobStore& job_store,
                                        sidecar::Sidecar& sidecar, const Request& request, bool partial);
// The body of `export_job_ebook`: one finished job as an EPUB or PDF e-book,
// titled `title` when it is not blank, else by the job's name.
kelsa::Result<ExportResult> export_job_ebook(jobs::JobStore& job_store, sidecar::Sidecar& sidecar,
                                             const Request& request, const std::optional<std::string>& title);

}  // namespace exports
