/*
 * Exports a finished job, a whole book, or one job as an e-book to a path given by the caller. The
 * entry points check what is to be exported, and before any content is made they create the parent
 * folder and probe the target. Word files and a book's Markdown and JSON are built in this
 * process; a job's text formats come back from the engine as a string and are written here; PDFs
 * and EPUBs are written by the engine straight to the path. The reported size is therefore either
 * the count of bytes written or the file size read back from disk. Failures travel as returned
 * kelsa::Error values, and the first one ends the export.
 */
#include "export/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "export/docx.hpp"
#include "base/files.hpp"
#include "store/jobs/jobs.hpp"
#include "store/jobs/job_paths.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"

namespace exports {

namespace fs = std::filesystem;

namespace {

// Counts only the wait for the engine's reply, so an export queued behind another call does not
// use up its time while waiting for its turn.
constexpr std::chrono::seconds kEngineTimeout{600};
constexpr std::string_view kLocalOwner = "local";

// One row ties a format to its spelling in requests, which is also what the engine receives for
// text formats, and to the file extension used when a name has to be made up.
struct FormatInfo {
  ExportFormat format;
  std::string_view text;
  std::string_view extension;
};

// A new ExportFormat needs a row here, or parse_format cannot return it. Two rows share the
// extension "txt", so an extension does not identify a format.
constexpr FormatInfo kFormats[] = {
    {ExportFormat::Txt, "txt", "txt"},
    {ExportFormat::TxtPlain, "txtPlain", "txt"},
    {ExportFormat::Md, "md", "md"},
    {ExportFormat::Jsonl, "jsonl", "jsonl"},
    {ExportFormat::Csv, "csv", "csv"},
    {ExportFormat::Docx, "docx", "docx"},
    {ExportFormat::PdfLayered, "pdfLayered", "pdf"},
};

// The first row stands in for a value without a row, so the returned reference is valid for any
// input.
const FormatInfo& info(ExportFormat format) {
  for (const FormatInfo& f : kFormats) {
    if (f.format == format) return f;
  }
  return kFormats[0];
}

// Integers and floating-point numbers both come back as double; a missing key, a null or a string
// such as "12" gives 0.
double number_or_zero(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

}  // namespace

std::optional<ExportFormat> parse_format(std::string_view text) {
  for (const FormatInfo& f : kFormats) {
    if (f.text == text) return f.format;
  }
  return std::nullopt;
}

std::string_view format_text(ExportFormat format) { return info(format).text; }
std::string_view extension(ExportFormat format) { return info(format).extension; }

json::Ordered ExportResult::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["path"] = path;
  out["filename"] = filename;
  out["bytes"] = bytes;
  return out;
}

// Skipped lines leave no gap, so a box's position in the result need not be its line's position in
// the input.
json::Value line_boxes(const json::Value& lines) {
  json::Value boxes = json::Value::array();
  if (!lines.is_array()) return boxes;
  for (const json::Value& line : lines) {
    if (!line.is_object()) continue;
    auto bbox = line.find("bbox");
    if (bbox == line.end()) continue;
    std::string line_text;
    // A text that is missing or not a string leaves line_text empty, and the blank test below then
    // drops the line.
    if (auto t = line.find("text"); t != line.end() && t->is_string()) line_text = t->get<std::string>();
    if (text::is_blank(line_text)) continue;
    json::Value box = json::Value::object();
    // A bbox of another type, such as null or an array, still yields a box with four zeros, so the
    // line's text reaches the engine.
    const bool shaped = bbox->is_object();
    box["x"] = shaped ? number_or_zero(*bbox, "x") : 0.0;
    box["y"] = shaped ? number_or_zero(*bbox, "y") : 0.0;
    box["w"] = shaped ? number_or_zero(*bbox, "w") : 0.0;
    box["h"] = shaped ? number_or_zero(*bbox, "h") : 0.0;
    box["text"] = std::move(line_text);
    boxes.push_back(std::move(box));
  }
  return boxes;
}

// Only the message grows: kind, code and failure are carried over, so a caller testing them sees
// the same error with or without the hint.
kelsa::Error export_error(const kelsa::Error& error) {
  if (sidecar::is_engine_code(error, "EXPORT_FONT_MISSING")) {
    return kelsa::Error::with_code(error.kind(), error.code(),
                                   error.message() + "（需要安装藏文字体后才能生成可搜索 PDF）")
        .with_failure(error.failure());
  }
  return error;
}

std::optional<std::string> final_component(std::string_view path) {
  // Components as the page's platform counts them: empty ones and "." are
  // not components, so "a/b/" and "a/b/." both end in "b".
  std::string_view last;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    // Without a further slash, end is the path's length, so this steps past it and ends the loop.
    i = end + 1;
  }
  // The exports then make up a file name from a title or job name; that name is only reported, and
  // the path itself stays as given.
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

// A bare name such as "out.txt" has no parent and succeeds at once, and folders that already exist
// are no error. Folders made here stay even when the export fails later.
kelsa::Status create_parent(std::string_view path) {
  const fs::path parent = fs::path(std::string(path)).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法创建导出目录：{}", text::os_error(ec.value())),
                        ec.value());
  }
  return {};
}

namespace {

// Shared by the probe and the real write, so the user reads the same wording whichever of them
// meets the problem.
kelsa::Error cannot_write(int err) {
  return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法写入文件：{}", text::os_error(err)), err);
}

// A file name beside `target`, in its folder so that a rename onto it stays
// in one file system; hidden, and new for each use. The target's name is cut
// so that a name near the system's limit still leaves room.
fs::path temp_beside(const fs::path& target) {
  // For "/out/a.docx" this gives "/out/.a.docx.", twelve characters of a fresh UUID, then ".tmp".
  // A bare target name has an empty parent, so the result is relative to the same current folder.
  return target.parent_path() /
         files::fit_name("." + target.filename().string(), fmt::format(".{}.tmp", text::uuid_v4_hex().substr(0, 12)));
}

}  // namespace

// Finds an unwritable target before the engine spends minutes on the content. An existing file at
// the path is neither opened nor changed. The parent folder must exist already, because the probe
// is created in it.
kelsa::Status check_target(std::string_view path) {
  // create_parent accepts an empty path, so this is where one is stopped.
  if (path.empty()) return cannot_write(ENOENT);
  const fs::path target{std::string(path)};
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder. A failing stat is not a refusal,
  // since a target that does not exist yet is the normal case; the probe decides then.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return cannot_write(EISDIR);
  // The write renames a new file over the target: a pipe or a device there
  // would be replaced by a regular file, and the export answer ok.
  if (std::string_view kind = files::special_file_kind(target); !kind.empty()) {
    return kelsa::Error(kelsa::ErrorKind::Refused,
                        fmt::format("无法写入文件：{} 是{}，不是普通文件", text::lossy_utf8(target.string()), kind));
  }
  // Only making a file there tells: as root, permission bits do not stop a
  // write, while a read-only mount or a full disk does.
  const fs::path probe = temp_beside(target);
  // O_EXCL makes the open fail if the name is taken, so the unlink below removes a file created
  // here and not somebody else's.
  files::Fd created(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (created.fd < 0) return cannot_write(errno);
  ::unlink(probe.c_str());
  return {};
}

// The bytes go to a temporary file beside the target that then takes its place, so the new content
// does not grow piece by piece under the target's name. A non-zero result is the errno for the
// message.
kelsa::Status write_file(std::string_view path, std::string_view bytes) {
  const fs::path target{std::string(path)};
  if (int err = files::replace_atomically(target, temp_beside(target), bytes, {.mode = 0666})) {
    return cannot_write(err);
  }
  return {};
}

// Removes characters XML cannot carry but keeps undecodable bytes, where the Word writer puts
// U+FFFD instead. For the bytes 61 01 62 FF the result is 61 62 FF: 01 decodes but is no XML
// character, while FF does not decode.
std::string plain_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = text::decode_utf8(text, i, cp);
    if (n == 0) {  // not UTF-8: kept as it is, as the job's text holds it
      out += text[i++];
      continue;
    }
    if (docx::is_xml_char(cp)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// Zero can also mean an empty file, so the result does not show whether the file exists. It serves
// the exports where the engine wrote the file and no byte count is at hand here.
uint64_t file_size_or_zero(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

namespace {

// The local job, or the job store's refusal.
kelsa::Result<jobs::JobRecord> local_job(jobs::JobStore& job_store, const std::string& id) {
  // The store reports a refusal by throwing; it becomes a returned error here so that callers have
  // one way to handle failure. Exceptions of other types pass through.
  try {
    return job_store.get(id, kLocalOwner);
  } catch (const kelsa::Raised& e) {
    return e.error();
  }
}

// The local job, when it has ended well and has pages to export.
kelsa::Result<jobs::JobRecord> exportable_job(jobs::JobStore& job_store, const std::string& id) {
  // On success the job is Done and has at least one page. The state is tested first, so an
  // unfinished job without pages is reported as not done rather than as having nothing to export.
  kelsa::Result<jobs::JobRecord> job = local_job(job_store, id);
  if (!job) return job;
  if (job->state != jobs::JobState::Done) return kelsa::Error(kelsa::ErrorKind::NotDone, "任务尚未成功结束，无法导出");
  if (job->pages.empty()) return kelsa::Error(kelsa::ErrorKind::NotFound, "任务没有可导出的页面");
  return job;
}

// What the engine's searchable PDF is made of, page by page.
struct LayeredPages {
  // The three arrays run in parallel: entry i of each describes the same page, so they must grow
  // together.
  json::Value images = json::Value::array();
  json::Value texts = json::Value::array();
  json::Value boxes = json::Value::array();
};

kelsa::Result<LayeredPages> layered_pages(const fs::path& job_dir, const jobs::JobRecord& job) {
  LayeredPages out;
  for (const jobs::PageResult& page : job.pages) {
    const fs::path image = job_paths::page_file(job_dir, page.index);
    std::error_code ec;
    // An error while looking at the file lands in ec and counts as a missing image. One missing
    // page refuses the whole PDF, as skipping it would lose that page.
    if (!fs::is_regular_file(image, ec)) {
      return kelsa::Error(kelsa::ErrorKind::NotFound,
                          fmt::format("缺少第 {} 页的页面图片，无法生成双层 PDF", page.index));
    }
    out.images.push_back(text::lossy_utf8(image.string()));
    out.texts.push_back(page.text);
    // A page without usable lines adds an empty array, not nothing, which keeps the three lists
    // aligned.
    out.boxes.push_back(line_boxes(page.lines));
  }
  return out;
}

// The bytes written.
kelsa::Result<uint64_t> write_layered_pdf(sidecar::Sidecar& sidecar, LayeredPages pages, const std::string& path) {
  // The engine creates the file at "output" itself. Its reply is used only to tell success from
  // failure, and the size is then read from disk.
  json::Value params = json::Value::object();
  params["boxes"] = std::move(pages.boxes);
  params["images"] = std::move(pages.images);
  params["output"] = path;
  params["texts"] = std::move(pages.texts);
  sidecar::CallResult reply = sidecar.call_with_timeout("export.pdf", params, kEngineTimeout);
  if (!reply) return export_error(reply.error());
  return file_size_or_zero(path);
}

// Writes `bytes` to `path`; how many.
kelsa::Result<uint64_t> write_bytes(std::string_view path, std::string_view bytes) {
  if (kelsa::Status written = write_file(path, bytes); !written) return written.error();
  return bytes.size();
}

// Writes the Word package of `job_text`; a text past the ZIP format's bounds
// is the export's refusal, in the package's words.
kelsa::Result<uint64_t> write_docx(const std::string& job_text, const std::string& path) {
  // The package is complete in memory before the path is written, so a refusal here leaves an
  // existing target as it was.
  const kelsa::Result<std::string> bytes = docx::build_docx(job_text);
  if (!bytes) return bytes.error();
  return write_bytes(path, *bytes);
}

// A text format made by the engine from the job's pages; the bytes written.
kelsa::Result<uint64_t> write_text_export(sidecar::Sidecar& sidecar, const jobs::JobRecord& job, ExportFormat format,
                                          const std::string& path) {
  json::Value pages = json::Value::array();
  for (const jobs::PageResult& page : job.pages) {
    json::Value p = json::Value::object();
    p["index"] = page.index;
    p["lines"] = page.lines;
    p["text"] = page.text;
    pages.push_back(std::move(p));
  }
  json::Value params = json::Value::object();
  // The spelling from kFormats keeps "txt" and "txtPlain" apart for the engine, although both are
  // saved with the same extension.
  params["format"] = std::string(format_text(format));
  params["name"] = job.name;
  params["pages"] = std::move(pages);
  sidecar::CallResult reply = sidecar.call_with_timeout("export.text", params, kEngineTimeout);
  if (!reply) return export_error(reply.error());
  const json::Value& value = reply.value();
  // The object test comes first in both statements, so a null or an array reply ends as
  // BadResponse instead of being searched for a key. An empty string is accepted and writes an
  // empty file.
  auto content = value.is_object() ? value.find("content") : value.end();
  if (!value.is_object() || content == value.end() || !content->is_string()) {
    return kelsa::Error(kelsa::ErrorKind::BadResponse, "导出引擎未返回内容");
  }
  return write_bytes(path, content->get_ref<const std::string&>());
}

// The job's pages in `format` at `path`; the bytes written.
kelsa::Result<uint64_t> write_job(sidecar::Sidecar& sidecar, const jobs::JobRecord& job, ExportFormat format,
                                  LayeredPages layered, const std::string& path) {
  // The text formats are listed instead of using a default, so a compiler that checks switches
  // over enums can point out a new format nobody has placed. `layered` holds pages only for
  // PdfLayered.
  switch (format) {
    case ExportFormat::PdfLayered: return write_layered_pdf(sidecar, std::move(layered), path);
    case ExportFormat::Docx: return write_docx(job.text, path);
    case ExportFormat::Txt:
    case ExportFormat::TxtPlain:
    case ExportFormat::Md:
    case ExportFormat::Jsonl:
    case ExportFormat::Csv: break;
  }
  return write_text_export(sidecar, job, format, path);
}

kelsa::Error unsupported_format(std::string_view format) {
  return kelsa::Error(kelsa::ErrorKind::Invalid, fmt::format("暂不支持导出格式：{}", format));
}

}  // namespace

// The order matters: format, job and page images are checked while the disk is still untouched, so
// those refusals leave no new folder behind. Only then are the folder made, the target probed and
// the content produced.
kelsa::Result<ExportResult> export_job(jobs::JobStore& job_store, sidecar::Sidecar& sidecar, const Request& request) {
  const std::optional<ExportFormat> format = parse_format(request.format);
  if (!format) return unsupported_format(request.format);
  const kelsa::Result<jobs::JobRecord> job = exportable_job(job_store, request.id);
  if (!job) return job.error();

  ExportResult result;
  result.path = request.path;
  // For a path ending in "..", a job named "scan" exported as pdfLayered would be reported as
  // "scan.pdf".
  result.filename = final_component(request.path).value_or(fmt::format("{}.{}", job->name, extension(*format)));

  // The searchable PDF needs every page image; find a missing one before
  // anything is created or the engine is asked.
  LayeredPages layered;
  if (*format == ExportFormat::PdfLayered) {
    kelsa::Result<LayeredPages> pages = layered_pages(job_store.job_dir(job->id), *job);
    if (!pages) return pages.error();
    layered = std::move(pages).value();
  }

  // The folder has to come first, because check_target creates its probe file inside it.
  if (kelsa::Status made = create_parent(request.path); !made) return made.error();
  if (kelsa::Status writable = check_target(request.path); !writable) return writable.error();
  kelsa::Result<uint64_t> bytes = write_job(sidecar, *job, *format, std::move(layered), request.path);
  if (!bytes) return bytes.error();
  result.bytes = *bytes;
  return result;
}

// ---- Books and e-books ------------------------------------------------------

namespace {

// The formats the engine writes for a book or an e-book; the engine receives
// the text as sent, either spelling of the PDF kinds.
bool is_engine_book_format(std::string_view format) {
  return format == "epub" || format == "pdfLayered" || format == "pdf-layered" || format == "pdfReflow" ||
         format == "pdf-reflow";
}

// An absent value becomes JSON null, so the key is still sent to the engine.
json::Value optional_value(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

// Job "A" with the text "x" followed by a job "B" with a blank text gives "A\n\nx\n\nB": a blank
// body adds no separator of its own. In the Word file each "\n\n" shows as one empty paragraph.
std::string joined_book_text(const std::vector<jobs::JobRecord>& jobs) {
  std::string out;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (i) out += "\n\n";
    out += jobs[i].name;
    std::string_view body = text::trim(jobs[i].text);
    if (!body.empty()) {
      out += "\n\n";
      out += body;
    }
  }
  return out;
}

// A book "T" with one job "A" holding "x" gives "# T\n\n## A\n\nx\n". The filter runs over the
// finished text, so titles and job names pass through it as well as the bodies.
std::string book_markdown(const books::BookRecord& book, const std::vector<jobs::JobRecord>& jobs) {
  std::string out = fmt::format("# {}\n", book.title);
  for (const jobs::JobRecord& job : jobs) {
    out += fmt::format("\n## {}\n\n{}\n", job.name, text::trim(job.text));
  }
  return plain_text(out);
}

// Job texts go in untrimmed here, unlike in the Markdown and Word forms.
std::string book_json(const books::BookRecord& book, const std::vector<jobs::JobRecord>& jobs) {
  json::Value files = json::Value::array();
  for (const jobs::JobRecord& job : jobs) {
    // Each inner pair starts with a string, which makes nlohmann JSON build an object from the
    // list instead of an array of arrays.
    files.push_back({{"id", job.id}, {"name", job.name}, {"pageCount", job.total_pages}, {"text", job.text}});
  }
  return json::pretty(json::Value{
      {"files", std::move(files)}, {"mode", std::string(jobs::to_string(book.mode))}, {"title", book.title}});
}

namespace {

// The book in one of the formats written here ("md", "json", "docx").
kelsa::Result<std::string> program_book_bytes(const std::vector<jobs::JobRecord>& jobs, const books::BookRecord& book,
                                              std::string_view format) {
  // Whatever is neither "md" nor "json" becomes a Word file, so the caller must have settled that
  // the format is one of the three.
  if (format == "md") return book_markdown(book, jobs);
  if (format == "json") return book_json(book, jobs);
  return docx::build_docx(joined_book_text(jobs));
}

}  // namespace

// Takes the jobs as already collected and does not look at their state; export_book decides
// whether unfinished ones may be included. Their order in the vector is the order of the files in
// the result.
kelsa::Result<ExportResult> write_book_export(const std::vector<jobs::JobRecord>& jobs, const books::BookRecord& book,
                                              std::string_view format, std::string_view path, sidecar::Sidecar& sidecar,
                                              const fs::path& books_root, const fs::path& jobs_root) {
  if (kelsa::Status made = create_parent(path); !made) return made.error();
  ExportResult result;
  result.path = std::string(path);
  result.filename = final_component(path).value_or(fmt::format("{}.{}", book.title, format));

  // Splits the formats into those built here and those left to the engine. A text in neither group
  // is refused before the target is probed or the engine is called.
  const bool program_format = format == "md" || format == "docx" || format == "json";
  if (!program_format && !is_engine_book_format(format)) return unsupported_format(format);
  if (kelsa::Status writable = check_target(path); !writable) return writable.error();
  if (program_format) {
    const kelsa::Result<std::string> bytes = program_book_bytes(jobs, book, format);
    if (!bytes) return bytes.error();
    kelsa::Result<uint64_t> written = write_bytes(path, *bytes);
    if (!written) return written.error();
    result.bytes = *written;
    return result;
  }

  json::Value files = json::Value::array();
  for (const jobs::JobRecord& job : jobs) files.push_back(books::engine_file(job, jobs_root));
  // Stays null unless the book names a cover and its file is there, so a lost cover image does not
  // stop the export.
  json::Value cover;
  if (book.cover) {
    const fs::path file = books_root / book.id / *book.cover;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) cover = text::lossy_utf8(file.string());
  }
  json::Value params = {
      {"author", optional_value(book.author)},
      {"cover", std::move(cover)},
      {"files", std::move(files)},
      {"format", std::string(format)},
      // Names the e-book for readers, the same at every export of the book.
      {"id", book.id},
      {"language", optional_value(book.language)},
      {"output", std::string(path)},
      {"publishedAt", optional_value(book.published_at)},
      {"publisher", optional_value(book.publisher)},
      {"title", book.title},
      {"toc", book.toc ? books::toc_value(*book.toc) : json::Value()},
  };
  sidecar::CallResult reply = sidecar.call_with_timeout("export.book", params, kEngineTimeout);
  if (!reply) return reply.error();
  // The engine wrote the file, so its size has to be read from disk; 0 here means it was empty or
  // could not be read.
  result.bytes = file_size_or_zero(path);
  return result;
}

// Refuses a missing, archived or empty book before loading any job. `partial` lets unfinished jobs
// in but not lost ones: with jobs a, b, c and b still running, the export stops at b with NotDone
// when it is false, and takes all three when it is true, b with the text its record holds.
kelsa::Result<ExportResult> export_book(books::BookStore& book_store, jobs::JobStore& job_store,
                                        sidecar::Sidecar& sidecar, const Request& request, bool partial) {
  std::optional<books::BookRecord> book = book_store.record(request.id);
  if (!book) return kelsa::Error(kelsa::ErrorKind::NotFound, std::string(books::kNotFoundText));
  if (book->archived_at) return kelsa::Error(kelsa::ErrorKind::Refused, "书籍已归档，暂不可导出");
  if (book->job_ids.empty()) return kelsa::Error(kelsa::ErrorKind::NotFound, "书中没有文件");
  std::vector<jobs::JobRecord> collected;
  for (const std::string& id : book->job_ids) {
    kelsa::Result<jobs::JobRecord> job = local_job(job_store, id);
    // The store's own error is replaced by one about the book, since the user asked for a book and
    // not for this job.
    if (!job) return kelsa::Error(kelsa::ErrorKind::NotFound, "书中有文件已丢失，无法导出");
    if (job->state != jobs::JobState::Done && !partial) {
      return kelsa::Error(kelsa::ErrorKind::NotDone, "全书文件尚未全部完成，无法导出");
    }
    // Appending in job_ids order keeps the book's own order of files.
    collected.push_back(std::move(job).value());
  }
  return write_book_export(collected, *book, request.format, request.path, sidecar, book_store.root(),
                           job_store.root());
}

// Sends one job as a book of a single file through the same engine method as write_book_export,
// but with only the four parameters that a job can supply. Formats built in this process, such as
// "md", are refused here.
kelsa::Result<ExportResult> export_job_ebook(jobs::JobStore& job_store, sidecar::Sidecar& sidecar,
                                             const Request& request, const std::optional<std::string>& title) {
  const kelsa::Result<jobs::JobRecord> job = local_job(job_store, request.id);
  if (!job) return job.error();
  if (job->state != jobs::JobState::Done) {
    return kelsa::Error(kelsa::ErrorKind::NotDone, "识别尚未完成，不能生成电子书");
  }
  // Spaces around the format are dropped before the test, and the trimmed text is what the engine
  // receives and what a made-up file name ends with.
  const std::string format(text::trim(request.format));
  if (!is_engine_book_format(format)) {
    return kelsa::Error(kelsa::ErrorKind::Invalid, fmt::format("电子书不支持格式：{}", format));
  }
  if (kelsa::Status made = create_parent(request.path); !made) return made.error();
  if (kelsa::Status writable = check_target(request.path); !writable) return writable.error();

  // A title of "  T " becomes "T"; a missing or blank one gives way to the job's name, so the
  // e-book is not titled with mere spaces.
  const std::string shown_title = title && !text::is_blank(*title) ? std::string(text::trim(*title)) : job->name;
  json::Value params = {
      {"files", json::Value::array({books::engine_file(*job, job_store.root())})},
      {"format", format},
      {"output", request.path},
      {"title", shown_title},
  };
  sidecar::CallResult reply = sidecar.call_with_timeout("export.book", params, kEngineTimeout);
  if (!reply) return reply.error();

  ExportResult result;
  result.path = request.path;
  result.filename = final_component(request.path).value_or(fmt::format("{}.{}", shown_title, format));
  result.bytes = file_size_or_zero(request.path);
  return result;
}

}  // namespace exports
