#include "http/doc.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "store/jobs/jobs.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "engine/runner.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"

namespace http::doc {

namespace fs = std::filesystem;

namespace {

// UTF-16 to UTF-8; none on an unpaired surrogate or an odd length.
std::optional<std::string> from_utf16(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  auto unit = [&](size_t i) -> char32_t {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    text::append_utf8(out, u);
  }
  return out;
}

// The text of the "json" part: a byte-order mark decides first, then the
// part's charset; UTF-8 otherwise. Unreadable bytes give the empty text.
std::string part_text(const Part& part) {
  std::string_view bytes = part.body;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
    bytes.remove_prefix(3);
  else if (bytes.substr(0, 2) == "\xFF\xFE")
    return from_utf16(bytes.substr(2), false).value_or("");
  else if (bytes.substr(0, 2) == "\xFE\xFF")
    return from_utf16(bytes.substr(2), true).value_or("");
  else if (part.content_type) {
    if (auto mt = parse_media_type(*part.content_type)) {
      std::string charset = text::ascii_lower(mt->param("charset").value_or(""));
      if (charset == "utf-16le") return from_utf16(bytes, false).value_or("");
      if (charset == "utf-16be" || charset == "utf-16") return from_utf16(bytes, true).value_or("");
      if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" || charset == "us-ascii") {
        return text::latin1_to_utf8(bytes);
      }
    }
  }
  return text::is_valid_utf8(bytes) ? std::string(bytes) : std::string();
}

jobs::OcrMode mode_of(const json::Value& options) {
  if (!options.is_object()) return jobs::OcrMode::Tibetan;
  auto it = options.find("ocr.language");
  if (it != options.end() && (*it == "books" || *it == "paddle")) return jobs::OcrMode::Books;
  return jobs::OcrMode::Tibetan;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A page that has its outcome: one that is queued or running has nothing
// to hand out yet.
bool is_finished(jobs::JobState state) {
  return state == jobs::JobState::Done || state == jobs::JobState::Failed || state == jobs::JobState::Cancelled;
}

// Past this many jobs with read marks, the marks of jobs removed elsewhere
// (the desktop, the retention sweep) are let go.
constexpr size_t kMarkedJobs = 256;

std::string_view result_state(jobs::JobState state) {
  switch (state) {
    case jobs::JobState::Queued: return "waiting";
    case jobs::JobState::Running: return "running";
    case jobs::JobState::Done: return "success";
    case jobs::JobState::Failed:
    case jobs::JobState::Cancelled: return "failure";
  }
  return "failure";
}

// The boundary of a multipart/form-data request; none for any other request.
std::optional<std::string> form_boundary(const Request& request) {
  auto ct = request.header("content-type");
  auto mt = ct ? parse_media_type(*ct) : std::nullopt;
  if (!mt || mt->essence != "multipart/form-data") return std::nullopt;
  auto boundary = mt->param("boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

// A place among the API's jobs, given back, with the job made or without,
// however the upload ends.
struct Reservation {
  ApiJobQuota* quota;
  std::optional<std::string> job;
  ~Reservation() {
    if (quota) quota->settle(std::move(job));
  }
};

// Saves a file part under a name of its own in the uploads folder: its
// path, or the reply's text. A part cut short (the body ran past the limit)
// cannot be read.
kelsa::Result<fs::path> save_file_part(const ApiState& state, const Part& part, bool cut_short) {
  if (kelsa::Status made = create_folder(state.uploads_dir); !made) {
    const kelsa::Error& e = made.error();
    return kelsa::Error(e.kind(), fmt::format("无法创建上传目录：{}", e.message()), e.os_error());
  }
  if (cut_short) return kelsa::Error(kelsa::ErrorKind::Invalid, fmt::format("读取文件失败：{}", kMultipartError));
  fs::path path = state.uploads_dir / fmt::format("upload-{}", text::uuid_v4_hex());
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(part.body.data(), static_cast<std::streamsize>(part.body.size()));
  if (out) out.close();
  if (!out) {
    int err = errno != 0 ? errno : EIO;
    remove_quietly(path);
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("保存文件失败：{}", text::os_error(err)), err);
  }
  return path;
}

// The options of a "json" part: none when it is blank, null when it is not
// JSON.
std::optional<json::Value> part_options(const Part& part) {
  std::string text = part_text(part);
  if (text::is_blank(text)) return std::nullopt;
  try {
    return json::parse(text);
  } catch (const json::Error&) {
    return json::Value(nullptr);
  }
}

// What an upload's form holds: the file of its last "file" part, saved, and
// that part's job name; the options of its last "json" part.
struct UploadForm {
  std::optional<fs::path> saved;
  std::string name;
  json::Value options;
};

// Reads the form and saves its file: the form, or the reply's text. A file
// part replaced by a later one, or saved by a form that then fails, is
// removed at once rather than left behind.
kelsa::Result<UploadForm> read_form(const ApiState& state, const Request& request, std::string_view boundary) {
  UploadForm form;
  auto fail = [&](kelsa::Error error) {
    if (form.saved) remove_quietly(*form.saved);
    return error;
  };
  auto bad_form = [] {
    return kelsa::Error(kelsa::ErrorKind::Invalid, fmt::format("解析上传内容失败：{}", kMultipartError));
  };
  MultipartReader reader(request.body, boundary);
  for (;;) {
    Part part;
    auto step = reader.next(part);
    if (step == MultipartReader::Step::End) break;
    // A form cut at the body limit breaks wherever the cut falls: say why.
    if (step != MultipartReader::Step::Part && request.body_truncated) {
      return fail(kelsa::Error(kelsa::ErrorKind::Refused, std::string(kUploadTooLarge)));
    }
    if (step == MultipartReader::Step::BadForm) return fail(bad_form());
    bool is_file = part.name && *part.name == "file";
    bool cut_short = step == MultipartReader::Step::BadPartBody;
    if (cut_short && !is_file) return fail(bad_form());
    if (is_file) {
      kelsa::Result<fs::path> path = save_file_part(state, part, cut_short);
      if (!path) return fail(path.error());
      if (form.saved) remove_quietly(*form.saved);
      form.saved = std::move(path).value();
      form.name = job_name(part.filename);
    } else if (part.name && *part.name == "json") {
      if (std::optional<json::Value> options = part_options(part)) form.options = std::move(*options);
    }
  }
  return form;
}

// The finished pages of the job (by position) that no poll has handed out
// yet, from now on counted as handed out.
std::vector<size_t> take_unread(const ApiState& state, const jobs::JobRecord& job) {
  std::vector<bool> finished(job.pages.size());
  for (size_t i = 0; i < job.pages.size(); ++i) finished[i] = is_finished(job.pages[i].state);
  state.read_marks->prune(kMarkedJobs, [&](const std::string& marked) { return job_is_gone(state, marked); });
  return state.read_marks->take(job.id, finished);
}

// The chosen pages as /api/doc/result lists them.
json::Value page_entries(const jobs::JobRecord& job, const std::vector<size_t>& chosen) {
  json::Value pages = json::Value::array();
  for (size_t i : chosen) {
    const auto& page = job.pages[i];
    pages.push_back({{"error", page.error ? json::Value(*page.error) : json::Value()},
                     {"lines", page.lines},
                     {"page", page.index},
                     {"state", jobs::to_string(page.state)},
                     {"text", page.text}});
  }
  return pages;
}

jobs::JobKind kind_of(const std::string& name) {
  std::string lowered = text::ascii_lower(name);
  bool pdf = lowered.size() >= 4 && lowered.compare(lowered.size() - 4, 4, ".pdf") == 0;
  return pdf ? jobs::JobKind::Pdf : jobs::JobKind::Image;
}

}  // namespace

bool job_is_gone(const ApiState& state, const std::string& id) {
  try {
    state.jobs->summary(id, state.owner);
    return false;
  } catch (const kelsa::Raised& e) {
    return e.error().kind() == kelsa::ErrorKind::NotFound;
  }
}

std::string job_name(const std::optional<std::string>& filename) {
  std::string_view name = filename ? std::string_view(*filename) : std::string_view("upload");
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  // Control characters (C0, DEL, and C1: U+0080 to U+009F, C2 80..9F in
  // UTF-8) come only from broken or forged forms and would end up in file
  // names and the window.
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out += name[i];
  }
  return out;
}

Response upload(const ApiState& state, const Request& request) {
  std::optional<std::string> boundary = form_boundary(request);
  if (!boundary) return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");

  // The cap on API jobs is checked before anything is read or written.
  Reservation reservation{state.api_jobs.get(), std::nullopt};
  if (reservation.quota && !reservation.quota->reserve(*state.jobs, state.owner)) {
    reservation.quota = nullptr;
    return failed_reply(
        fmt::format("接口任务过多：已有 {} 个任务在排队或识别，请等待完成或清除后再上传", state.api_jobs->max()));
  }

  kelsa::Result<UploadForm> form = read_form(state, request, *boundary);
  if (!form) return failed_reply(form.error().message());
  if (!form->saved) return failed_reply("缺少 file 字段");

  auto submitter = runner::Runner::new_with_settings(state.jobs, state.sidecar, state.owner, {}, nullptr);
  kelsa::Result<jobs::JobRecord> record = submitter->submit(*form->saved, form->name, kind_of(form->name),
                                                            mode_of(form->options));
  remove_quietly(*form->saved);
  if (!record) return failed_reply(record.error().message());
  reservation.job = record->id;
  return code_reply(kCodeOk, record->id);
}

Response result(const ApiState& state, const json::Value& body) {
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string() ||
      body["id"].get_ref<const std::string&>().empty()) {
    return failed_reply("缺少 id 参数");
  }
  const std::string& id = body["id"].get_ref<const std::string&>();
  bool is_data = body.contains("is_data") && body["is_data"] == true;
  bool as_text = body.contains("format") && body["format"] == "text";
  // The peer's default: only what an earlier poll has not handed out.
  bool unread_only = !(body.contains("is_unread") && body["is_unread"] == false);

  jobs::JobRecord job;
  try {
    job = state.jobs->get(id, state.owner);
  } catch (const kelsa::Raised& e) {
    return failed_reply(e.what());
  }
  json::Value reply{{"code", kCodeOk},
                    {"processed_count", job.done_pages},
                    {"pages_count", job.total_pages},
                    {"is_done", job.state == jobs::JobState::Done || job.state == jobs::JobState::Failed ||
                                    job.state == jobs::JobState::Cancelled},
                    {"state", result_state(job.state)}};
  if (job.state == jobs::JobState::Failed && job.error) reply["message"] = *job.error;
  if (!is_data) {
    reply["data"] = json::Value::array();
    return json_reply(reply);
  }
  std::vector<size_t> chosen;
  if (unread_only) {
    chosen = take_unread(state, job);
  } else {
    for (size_t i = 0; i < job.pages.size(); ++i) chosen.push_back(i);
  }
  if (!as_text) {
    reply["data"] = page_entries(job, chosen);
  } else if (!unread_only || (!chosen.empty() && chosen.size() == job.pages.size())) {
    // All the pages at once: the job's text as stored, which a whole-text
    // correction may have changed; else the text of the pages given.
    reply["data"] = job.text;
  } else {
    std::vector<jobs::PageResult> given;
    given.reserve(chosen.size());
    for (size_t i : chosen) given.push_back(job.pages[i]);
    reply["data"] = jobs::job_text(given);
  }
  return json_reply(reply);
}

Response clear(const ApiState& state, const std::string& id) {
  bool running = false;
  try {
    running = state.jobs->summary(id, state.owner).state == jobs::JobState::Running;
  } catch (const kelsa::Raised& e) {
    // No such job: the removal below answers so.
    if (e.error().kind() != kelsa::ErrorKind::NotFound) return failed_reply(e.what());
  }
  if (running) {
    try {
      state.jobs->cancel(id, state.owner);
    } catch (const kelsa::Raised& e) {
      // Gone meanwhile, or cancelled in memory while its write failed: the
      // removal below decides, and its answer is the client's.
      if (e.error().kind() != kelsa::ErrorKind::NotFound) {
        logging::warn(kLogTarget, "API 取消任务失败", {{"error", e.error().message()}, {"id", id}});
      }
    }
    // Only an engine call serving this job is interrupted: another client's
    // image or export must not fail because this job was cleared.
    bool stopped = state.sidecar->abort_if_tagged(id);
    logging::info(kLogTarget, "API 取消任务，中断当前识别", {{"id", id}, {"stopped", stopped}});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // What the API keeps of the job goes with it; the links' snapshot
  // folders went with its folder.
  auto forget = [&] {
    state.downloads->forget_job(id);
    state.read_marks->forget(id);
  };
  try {
    state.jobs->remove(id, state.owner);
  } catch (const kelsa::Raised& e) {
    const kelsa::ErrorKind kind = e.error().kind();
    if (kind == kelsa::ErrorKind::NotFound || kind == kelsa::ErrorKind::Os) forget();
    return failed_reply(e.what());
  }
  forget();
  return code_reply(kCodeOk, "");
}

}  // namespace http::doc

namespace http {

std::vector<size_t> ReadMarks::take(const std::string& job_id, const std::vector<bool>& finished) {
  std::lock_guard lock(mutex_);
  std::vector<bool>& read = read_[job_id];
  if (read.size() < finished.size()) read.resize(finished.size(), false);
  std::vector<size_t> out;
  for (size_t i = 0; i < finished.size(); ++i) {
    if (finished[i] && !read[i]) {
      read[i] = true;
      out.push_back(i);
    }
  }
  return out;
}

void ReadMarks::forget(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (auto it = read_.find(job_id); it != read_.end()) read_.erase(it);
}

void ReadMarks::prune(size_t keep, const std::function<bool(const std::string&)>& gone) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    if (read_.size() <= keep) return;
    for (const auto& [id, marks] : read_) ids.push_back(id);
  }
  // Asked outside the lock: the job store has a lock of its own.
  for (const auto& id : ids) {
    if (gone(id)) forget(id);
  }
}

size_t ReadMarks::size() const {
  std::lock_guard lock(mutex_);
  return read_.size();
}

}  // namespace http

namespace http::doc {

json::Value get_options() {
  return {
      {"ocr.language", enum_option("语言/模型库", "tibetan", {{"tibetan", "藏文 / Tibetan"}, {"vl", "多语言 / 混排"}})},
      {"tbpu.parser",
       enum_option("排版解析方案", "multi_para",
                   {{"multi_para", "多栏-按自然段换行"}, {"multi_line", "多栏-总是换行"}, {"none", "不做处理"}})},
  };
}

}  // namespace http::doc
