// POST /api/doc/download and GET /api/doc/download/{key}: a done job's
// results written as files and served by a key. Each key has a snapshot
// folder of its own in the job's "export" folder: it is written beside the
// jobs' folders and moved into place whole, under the job store's guard
// against removal, so a link never serves another request's files or a
// half-written one, and a job removed meanwhile never gets its folder back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "http/doc.hpp"
#include "store/jobs/jobs.hpp"
#include "store/jobs/job_paths.hpp"
#include "engine/sidecar.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "export/export.hpp"
#include "export/zip.hpp"

namespace http::doc {

namespace fs = std::filesystem;

namespace {

const std::string& no_such_job() {
  static const std::string text = jobs::errors::not_found().message();
  return text;
}
constexpr std::string_view kNoSuchLink = "下载链接不存在或已过期";

// The folder a download is made in, beside the jobs' folders (on their file
// system, so that it moves into its job's folder by a rename); removed with
// what it holds unless it was moved into place.
class Staging {
 public:
  explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
  ~Staging() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void moved() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

constexpr std::string_view kStagingPrefix = ".download-";

// Staging folders are removed by the request that made them; only a
// program that ended in the middle of a download leaves one. The first
// download of each run removes those (any made in the last hour are
// spared, should a download of this run be under way after all).
void remove_abandoned_staging(const fs::path& jobs_root) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    for (auto it = fs::directory_iterator(jobs_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->path().filename().string().rfind(kStagingPrefix, 0) != 0) continue;
      if (fs::last_write_time(it->path(), entry_ec) > cutoff || entry_ec) continue;
      fs::remove_all(it->path(), entry_ec);
    }
  });
}

// Removes the snapshot folders of links that were forgotten, unless their
// job went first (and took them along).
void remove_snapshots(const ApiState& state, const std::vector<DownloadKeys::Link>& links) {
  for (const auto& link : links) {
    state.jobs->with_folder(link.job_id, [&](const fs::path&) {
      std::error_code ec;
      fs::remove_all(link.file.parent_path(), ec);
    });
  }
}

// Forgets the links of jobs removed elsewhere (the desktop, the retention
// sweep), whose folders went with them.
void forget_links_of_gone_jobs(const ApiState& state) {
  for (const std::string& id : state.downloads->job_ids()) {
    if (job_is_gone(state, id)) state.downloads->forget_job(id);
  }
}

kelsa::Error no_export_folder(int errnum) {
  return {kelsa::ErrorKind::Os, fmt::format("无法创建导出目录：{}", text::os_error(errnum)), errnum};
}

// Moves the finished snapshot into the job's "export" folder as `key`: the
// snapshot's new place, or the reply's text (NotFound when the job is gone).
kelsa::Result<fs::path> move_into_job(const ApiState& state, const std::string& job_id, Staging& staging,
                                      const std::string& key) {
  kelsa::Result<fs::path> outcome = fs::path();
  bool present = state.jobs->with_folder(job_id, [&](const fs::path& job_dir) {
    fs::path export_dir = job_paths::export_dir(job_dir);
    // mkdir, not create_directories: a job folder that is missing stays so.
    if (::mkdir(export_dir.c_str(), 0755) != 0 && errno != EEXIST) {
      outcome = no_export_folder(errno);
      return;
    }
    struct stat st;
    if (::stat(export_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      outcome = no_export_folder(EEXIST);
      return;
    }
    fs::path snapshot = export_dir / key;
    if (::rename(staging.path().c_str(), snapshot.c_str()) != 0) {
      outcome = no_export_folder(errno);
      return;
    }
    staging.moved();
    outcome = snapshot;
  });
  if (!present) return kelsa::Error(kelsa::ErrorKind::NotFound, no_such_job());
  return outcome;
}


std::string page_sections(const jobs::JobRecord& job) {
  std::string out;
  for (size_t i = 0; i < job.pages.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += fmt::format("[Page {}]\n{}", job.pages[i].index, job.pages[i].text);
  }
  return out;
}

std::string csv(const jobs::JobRecord& job) {
  std::string out = "page,text\n";
  for (size_t i = 0; i < job.pages.size(); ++i) {
    if (i > 0) out += "\n";
    std::string quoted;
    for (char c : job.pages[i].text) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    out += fmt::format("{},\"{}\"", job.pages[i].index, quoted);
  }
  return out;
}

std::string jsonl(const jobs::JobRecord& job) {
  std::string out;
  for (size_t i = 0; i < job.pages.size(); ++i) {
    if (i > 0) out += "\n";
    out += json::compact(
        json::Value{{"lines", job.pages[i].lines}, {"page", job.pages[i].index}, {"text", job.pages[i].text}});
  }
  return out;
}

// The id of the job a request names; none when it names none.
const std::string* requested_id(const json::Value& body) {
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string() ||
      body["id"].get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &body["id"].get_ref<const std::string&>();
}

// The formats asked for, in order ("txtPlain" when none), each once: a
// second copy would be a second ZIP entry of the same name, which unzip
// stops to ask about.
std::vector<std::string> requested_formats(const json::Value& body) {
  std::vector<std::string> formats;
  if (body.contains("file_types") && body["file_types"].is_array()) {
    for (const auto& f : body["file_types"]) {
      if (f.is_string() && std::find(formats.begin(), formats.end(), f.get<std::string>()) == formats.end()) {
        formats.push_back(f.get<std::string>());
      }
    }
  }
  if (formats.empty()) formats.push_back("txtPlain");
  return formats;
}

// The names of a download's files: the job's name without its extension,
// and the extensions of the formats that share one. The two texts, and the
// two PDFs, share an extension: when both of a pair are asked for, the
// second of each gets a name of its own. Each file's name is the stem cut
// to fit with its extension (files::fit_name): an upload's name may take
// all the bytes a file name has.
struct FileNames {
  std::string stem;
  std::string plain_ext;
  std::string layered_ext;
};

FileNames file_names(const jobs::JobRecord& job, const std::vector<std::string>& formats) {
  auto wanted = [&](std::string_view f) { return std::find(formats.begin(), formats.end(), f) != formats.end(); };
  return {file_stem(job.name), wanted("txt") ? ".plain.txt" : ".txt", wanted("pdfOneLayer") ? ".layered.pdf" : ".pdf"};
}

struct TextFile {
  std::string content;
  std::string ext;
};

// The content of a text format and the extension of its file; none for a
// format that is not a text.
std::optional<TextFile> text_file(const jobs::JobRecord& job, std::string_view format, const FileNames& names) {
  if (format == "txt") return TextFile{page_sections(job), ".txt"};
  if (format == "txtPlain") return TextFile{job.text, names.plain_ext};
  if (format == "md") return TextFile{job.text, ".md"};
  if (format == "csv") return TextFile{csv(job), ".csv"};
  if (format == "jsonl") return TextFile{jsonl(job), ".jsonl"};
  return std::nullopt;
}

bool is_pdf(std::string_view format) { return format == "pdfLayered" || format == "pdfOneLayer"; }

// Has the engine write the job's pages, with their text as an invisible
// layer, into `pdf`; the reply's text on failure.
kelsa::Status write_pdf(const ApiState& state, const jobs::JobRecord& job, const fs::path& pdf) {
  // The job's own folder, by the id the store has just vouched for.
  fs::path job_dir = state.jobs->job_dir(job.id);
  json::Value images = json::Value::array(), texts = json::Value::array(), boxes = json::Value::array();
  for (const auto& page : job.pages) {
    fs::path image = job_paths::page_file(job_dir, page.index);
    std::error_code ec;
    if (!fs::is_regular_file(image, ec)) return kelsa::Error(kelsa::ErrorKind::NotFound, "页面图片缺失，无法生成 PDF");
    images.push_back(image.string());
    texts.push_back(page.text);
    boxes.push_back(exports::line_boxes(page.lines));
  }
  auto r = state.sidecar->call_with_timeout("export.pdf",
                                            {{"boxes", std::move(boxes)},
                                             {"images", std::move(images)},
                                             {"output", pdf.string()},
                                             {"texts", std::move(texts)}},
                                            std::chrono::seconds(600), state.stop);
  if (!r) return kelsa::Error(kelsa::ErrorKind::Failed, r.error().message());
  return {};
}

// Writes a file of each format into `dir`, in order: the files written, or
// the reply's text of the first format that failed or is not known. A text
// that cannot be written fails the download: a link whose ZIP silently
// lacked a file asked for would be worse than none.
kelsa::Result<std::vector<fs::path>> write_formats(const ApiState& state, const jobs::JobRecord& job,
                                                   const std::vector<std::string>& formats, const fs::path& dir) {
  const FileNames names = file_names(job, formats);
  std::vector<fs::path> written;
  for (const std::string& format : formats) {
    if (std::optional<TextFile> text = text_file(job, format, names)) {
      fs::path file = dir / files::fit_name(names.stem, text->ext);
      if (int err = files::write_file(file, text->content, 0644)) {
        return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法写入文件：{}", text::os_error(err)), err);
      }
      written.push_back(file);
    } else if (is_pdf(format)) {
      fs::path pdf = dir / files::fit_name(names.stem, format == "pdfLayered" ? names.layered_ext : ".pdf");
      if (kelsa::Status made = write_pdf(state, job, pdf); !made) return made.error();
      written.push_back(pdf);
    } else {
      return kelsa::Error(kelsa::ErrorKind::Invalid, fmt::format("暂不支持导出格式：{}", format));
    }
  }
  return written;
}

// The one file a link serves: the only file written, or a ZIP archive of
// them all at `zip_path` (which then alone remains); the reply's text when
// the archive cannot be written.
kelsa::Result<fs::path> single_download(const std::vector<fs::path>& files, const fs::path& zip_path) {
  if (files.size() == 1) return files.front();
  if (std::error_code ec = zip::write_zip(zip_path, files)) {
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("打包失败：{}", text::os_error(ec.value())), ec.value());
  }
  for (const auto& file : files) {
    std::error_code ec;
    fs::remove(file, ec);
  }
  return zip_path;
}

}  // namespace

std::string file_stem(std::string_view name) {
  // The last component, as a path reads it: trailing "/" and "/." ignored.
  for (;;) {
    if (!name.empty() && name.back() == '/') {
      name.remove_suffix(1);
    } else if (name.size() >= 2 && name.substr(name.size() - 2) == "/.") {
      name.remove_suffix(2);
    } else {
      break;
    }
  }
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "ocr";
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::string ascii_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    // A UTF-8 sequence (or a stray byte) becomes one "_".
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > 1 && (i + len > name.size() || !text::is_valid_utf8(name.substr(i, len)))) len = 1;
    bool plain = len == 1 && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    out += plain ? static_cast<char>(c) : '_';
    i += len;
  }
  return out;
}

std::string attachment_disposition(std::string_view name) {
  // An upload's name need not be UTF-8, and `filename*` declares it is.
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii_name(name),
                     percent_encode(text::lossy_utf8(name)));
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Response download(const ApiState& state, const json::Value& body, std::string_view origin) {
  const std::string* id = requested_id(body);
  if (!id) return failed_reply("缺少 id 参数");
  jobs::JobRecord job;
  try {
    job = state.jobs->get(*id, state.owner);
  } catch (const kelsa::Raised& e) {
    return failed_reply(e.what());
  }
  if (job.state != jobs::JobState::Done) return failed_reply("任务尚未成功结束");

  // The files are made beside the jobs' folders, in a folder of this
  // request's own.
  const std::string key = text::uuid_v4_hex();
  remove_abandoned_staging(state.jobs->root());
  Staging staging(state.jobs->root() / (std::string(kStagingPrefix) + key));
  if (::mkdir(staging.path().c_str(), 0755) != 0) return failed_reply(no_export_folder(errno).message());

  kelsa::Result<std::vector<fs::path>> written = write_formats(state, job, requested_formats(body), staging.path());
  if (!written) return failed_reply(written.error().message());
  kelsa::Result<fs::path> deliver = single_download(*written,
                                                    staging.path() / files::fit_name(file_stem(job.name), ".zip"));
  if (!deliver) return failed_reply(deliver.error().message());
  std::string name = deliver->filename().string();

  kelsa::Result<fs::path> snapshot = move_into_job(state, job.id, staging, key);
  if (!snapshot) return failed_reply(snapshot.error().message());
  remove_snapshots(state, state.downloads->add(key, {job.id, *snapshot / name, name}));
  forget_links_of_gone_jobs(state);
  // A whole URL: clients written for the peer API fetch the link as it stands.
  return json_reply({{"code", kCodeOk}, {"data", fmt::format("{}/api/doc/download/{}", origin, key)}, {"name", name}});
}

Response download_file(const ApiState& state, const std::string& key) {
  auto link = state.downloads->find(key);
  if (!link) return Response::text(404, std::string(kNoSuchLink));
  // A link outlives nothing of its job: removed elsewhere, it is forgotten now.
  if (job_is_gone(state, link->job_id)) {
    state.downloads->forget_job(link->job_id);
    return Response::text(404, std::string(kNoSuchLink));
  }
  int fd = ::open(link->file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    // Pushed out by a newer link meanwhile.
    if (!state.downloads->find(key)) return Response::text(404, std::string(kNoSuchLink));
    return Response::text(404, fmt::format("文件读取失败：{}", text::os_error(err)));
  }
  // The snapshot is never written again, so its size now is its size.
  Response r;
  r.status = 200;
  r.headers.push_back({"content-type", "application/octet-stream"});
  r.headers.push_back({"content-disposition", attachment_disposition(link->name)});
  r.file = std::make_shared<FileBody>(fd, static_cast<uint64_t>(st.st_size));
  return r;
}

void remove_unlinked_snapshots(const ApiState& state) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(state.jobs->root(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string id = it->path().filename().string();
    // Hidden entries are no jobs: the staging folders go their own way.
    if (id.empty() || id.front() == '.') continue;
    state.jobs->with_folder(id, [&](const fs::path& job_dir) {
      std::error_code list_ec;
      const fs::path export_dir = job_paths::export_dir(job_dir);
      for (auto snapshot = fs::directory_iterator(export_dir, list_ec);
           !list_ec && snapshot != fs::directory_iterator(); snapshot.increment(list_ec)) {
        if (state.downloads->find(snapshot->path().filename().string())) continue;
        std::error_code remove_ec;
        fs::remove_all(snapshot->path(), remove_ec);
      }
    });
  }
}

// ---------------------------------------------------------------------------
// The links

}  // namespace http::doc

namespace http {

std::vector<DownloadKeys::Link> DownloadKeys::add(const std::string& key, Link link) {
  std::lock_guard lock(mutex_);
  std::vector<Link> out;
  auto drop = [&](std::list<std::pair<std::string, Link>>::iterator it) {
    by_key_.erase(it->first);
    out.push_back(std::move(it->second));
    order_.erase(it);
  };
  size_t of_job = 0;
  for (const auto& [k, l] : order_) of_job += l.job_id == link.job_id ? 1 : 0;
  for (auto it = order_.begin(); of_job >= per_job_ && it != order_.end();) {
    auto next = std::next(it);
    if (it->second.job_id == link.job_id) {
      drop(it);
      --of_job;
    }
    it = next;
  }
  while (!order_.empty() && order_.size() >= total_) drop(order_.begin());
  order_.emplace_back(key, std::move(link));
  by_key_[key] = std::prev(order_.end());
  return out;
}

std::optional<DownloadKeys::Link> DownloadKeys::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  return it->second->second;
}

std::vector<DownloadKeys::Link> DownloadKeys::forget_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  std::vector<Link> out;
  for (auto it = order_.begin(); it != order_.end();) {
    auto next = std::next(it);
    if (it->second.job_id == job_id) {
      by_key_.erase(it->first);
      out.push_back(std::move(it->second));
      order_.erase(it);
    }
    it = next;
  }
  return out;
}

std::vector<std::string> DownloadKeys::job_ids() const {
  std::lock_guard lock(mutex_);
  std::set<std::string, std::less<>> ids;
  for (const auto& [key, link] : order_) ids.insert(link.job_id);
  return {ids.begin(), ids.end()};
}

size_t DownloadKeys::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace http
