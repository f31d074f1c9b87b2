// The book store: the records on disk and in memory, their edits and the
// jobs attached to them.
#include "store/books/books.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "store/jobs/job_paths.hpp"
#include "base/text.hpp"
#include "store/books/book_internal.hpp"

namespace books {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kelsa_ocr_lib::books";

}  // namespace

// ---------------------------------------------------------------------------
// Files

namespace {


uint32_t next_version(uint32_t version) {
  uint32_t base = std::max<uint32_t>(version, 1);
  return base == UINT32_MAX ? base : base + 1;
}

void stamp(BookRecord& r) {
  r.version = next_version(r.version);
  r.updated_at = jobs::now_iso();
}

}  // namespace

// ---------------------------------------------------------------------------
// The store

BookStore::BookStore(fs::path root) : root_(std::move(root)), root_id_(files::file_id(root_)) {}

// The program works in its folder by path, and the path may lead elsewhere
// by now: to nothing, or to the folder of another program started on a new
// folder of that name.
void BookStore::refuse_if_moved() const {
  if (!root_id_ || files::file_id(root_) != root_id_) throw kelsa::Raised(errors::folder_moved(root_));
}

std::shared_ptr<BookStore> BookStore::open(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw kelsa::Raised(errors::from_errno(ec.value()));
  std::shared_ptr<BookStore> store(new BookStore(root));
  store->load_existing();
  return store;
}

namespace {

constexpr std::string_view kAsideExtension = ".corrupt";

// The jobs a book.json names when it cannot be read as a record: every text
// beginning with "job_" in it. `complete` once the record's list of jobs was
// found whole; a file cut off inside it leaves unknown which jobs it held.
struct NamedJobs {
  std::vector<std::string> ids;
  bool complete = false;
};

NamedJobs named_jobs(std::string_view bytes) {
  NamedJobs out;
  int depth = 0;
  std::optional<int> list_depth;  // where the list of jobs opened
  bool after_key = false;  // the last text was the member name "jobIds"
  bool expect_list = false;  // ... and a colon followed it
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char ch = bytes[i];
    if (ch == '"') {
      size_t end = i + 1;
      while (end < bytes.size() && bytes[end] != '"') end += bytes[end] == '\\' ? 2 : 1;
      if (end >= bytes.size()) break;  // cut off inside a text
      std::string_view text = bytes.substr(i + 1, end - i - 1);
      if (text.starts_with("job_") && text.find('\\') == std::string_view::npos) out.ids.emplace_back(text);
      after_key = depth == 1 && text == "jobIds";
      expect_list = false;
      i = end;
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (ch == ':' && after_key) {
      after_key = false;
      expect_list = true;
      continue;
    }
    const bool opens_list = expect_list && ch == '[';
    after_key = expect_list = false;
    if (ch == '[' || ch == '{') {
      if (opens_list && !list_depth) list_depth = depth;
      ++depth;
    } else if (ch == ']' || ch == '}') {
      --depth;
      if (list_depth && depth == *list_depth) out.complete = true;
    }
  }
  return out;
}

// Why a book.json read as JSON is still no book of this folder; none when it is one.
std::optional<std::string> record_fault(const BookRecord& record, std::string_view folder) {
  if (!is_book_id(record.id) || record.id != folder) {
    return fmt::format("记录的 id “{}” 与目录名 “{}” 不一致", text::lossy_utf8(record.id), folder);
  }
  if (text::is_blank(record.title)) return std::string("书名为空");
  return std::nullopt;
}

// A free name beside `dir` for setting it aside: "<name>.corrupt", numbered
// when taken (a folder set aside before may hold an older copy).
fs::path aside_name(const fs::path& dir) {
  std::error_code ec;
  fs::path first = dir.parent_path() / (dir.filename().string() + std::string(kAsideExtension));
  if (!fs::exists(fs::symlink_status(first, ec))) return first;
  for (int n = 2;; ++n) {
    fs::path next = dir.parent_path() / fmt::format("{}-{}{}", dir.filename().string(), n, kAsideExtension);
    if (!fs::exists(fs::symlink_status(next, ec))) return next;
  }
}

bool is_set_aside(std::string_view name) {
  return name.starts_with("book_") && name.size() > kAsideExtension.size() + 5 && name.ends_with(kAsideExtension);
}

}  // namespace

void BookStore::keep_jobs_of_damaged(const std::vector<std::string>& ids, bool complete) {
  set_aside_jobs_.insert(ids.begin(), ids.end());
  if (!complete) keep_every_job_ = true;
}

void BookStore::load_existing() {
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) throw kelsa::Raised(errors::from_errno(errno));
  std::map<std::string, BookRecord, std::less<>> loaded;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) throw kelsa::Raised(errors::from_errno(err));
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::optional<BookRecord> record = load_folder(name)) loaded.emplace(name, std::move(*record));
  }
  std::lock_guard lock(mutex_);
  books_ = std::move(loaded);
}

std::optional<BookRecord> BookStore::load_folder(const std::string& name) {
  const fs::path file = root_ / name / "book.json";
  struct stat st;
  const bool has_record = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!has_record) return std::nullopt;
  if (is_set_aside(name)) {
    keep_set_aside(file);
    return std::nullopt;
  }
  if (!is_book_id(name)) return std::nullopt;
  return read_book(name, file);
}

// Set aside at an earlier opening and told then: its jobs stay kept from the
// expiry sweep for as long as the folder is there.
void BookStore::keep_set_aside(const fs::path& file) {
  std::string bytes;
  if (files::read_file(file, bytes) != 0) {
    keep_every_job_ = true;
    return;
  }
  NamedJobs named = named_jobs(bytes);
  keep_jobs_of_damaged(named.ids, named.complete);
}

std::optional<BookRecord> BookStore::read_book(const std::string& name, const fs::path& file) {
  const fs::path book_dir = file.parent_path();
  std::string bytes;
  if (int err = files::read_file(file, bytes)) {
    // Out of reach rather than damaged: it keeps its name, and while it
    // cannot be read no job may go, since it may list any of them.
    logging::warn(kLogTarget, "跳过损坏的书籍索引", {{"dir", text::lossy_utf8(book_dir.string())}});
    keep_every_job_ = true;
    damage_notices_.push_back(fmt::format("书籍索引 {} 无法读取（{}），该书未载入；在它能读取之前，过期任务一律保留",
                                          text::lossy_utf8(file.string()), text::os_error(err)));
    return std::nullopt;
  }
  try {
    BookRecord record = read_record(bytes);
    std::optional<std::string> wrong = record_fault(record, name);
    if (!wrong) return record;
    set_aside_damaged(book_dir, *wrong, record.job_ids, true);
  } catch (const json::Error& e) {
    NamedJobs named = named_jobs(bytes);
    set_aside_damaged(book_dir, e.what(), named.ids, named.complete);
  }
  return std::nullopt;
}

// The book is set aside whole (its cover with it), not left where the next
// change of a book could never reach it; the jobs it listed are still the
// user's and stay kept from the expiry sweep.
void BookStore::set_aside_damaged(const fs::path& book_dir, const std::string& fault,
                                  const std::vector<std::string>& ids, bool complete) {
  const fs::path file = book_dir / "book.json";
  logging::warn(kLogTarget, "跳过损坏的书籍索引", {{"dir", text::lossy_utf8(book_dir.string())}});
  keep_jobs_of_damaged(ids, complete);
  std::string notice = fmt::format("书籍索引 {} 已损坏（{}），该书未载入", text::lossy_utf8(file.string()), fault);
  fs::path aside = aside_name(book_dir);
  if (::rename(book_dir.c_str(), aside.c_str()) == 0) {
    notice += fmt::format("；损坏的索引已移到 {}", text::lossy_utf8((aside / "book.json").string()));
  } else {
    notice += fmt::format("；无法移开这个文件夹（{}），索引仍在原处", text::os_error(errno));
  }
  notice += complete ? "，书中的文件任务不会因过期被清理"
                     : "，其中列有哪些文件任务无法读出：在移走它之前，过期任务一律保留";
  damage_notices_.push_back(std::move(notice));
}

void BookStore::persist(const BookRecord& record) const {
  refuse_if_moved();
  fs::path dir = book_dir(record.id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw kelsa::Raised(errors::from_errno(ec.value()));
  const std::string bytes = to_document(record);
  fs::path tmp = dir / fmt::format(".book-{}.tmp", record.id);
  if (int err = files::replace_atomically(dir / "book.json", tmp, bytes, {.remove_temp_on_failure = false})) {
    throw kelsa::Raised(errors::from_errno(err));
  }
}

std::optional<BookRecord> BookStore::record(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = books_.find(id);
  if (it == books_.end()) return std::nullopt;
  return it->second;
}

std::optional<PublicBook> BookStore::get(std::string_view id, const jobs::JobStore& jobs,
                                         std::string_view owner) const {
  std::lock_guard lock(mutex_);
  auto it = books_.find(id);
  if (it == books_.end()) return std::nullopt;
  return public_book(it->second, jobs.list(owner));
}

std::vector<jobs::JobRecord> BookStore::load_jobs(std::string_view id, const jobs::JobStore& jobs,
                                                  std::string_view owner) const {
  std::optional<BookRecord> copy = record(id);
  if (!copy) throw kelsa::Raised(errors::not_found());
  std::vector<jobs::JobRecord> out;
  out.reserve(copy->job_ids.size());
  for (const auto& job_id : copy->job_ids) {
    try {
      out.push_back(jobs.get(job_id, owner));
    } catch (const kelsa::Raised&) {
      // Cleared or another owner's job: the book shows it as missing.
    }
  }
  return out;
}

void BookStore::write_or_take_back(BookRecord& held, BookRecord before) const {
  try {
    persist(held);
  } catch (...) {
    held = std::move(before);
    throw;
  }
}

void BookStore::mutate(std::string_view id, const Change& change) {
  std::lock_guard lock(mutex_);
  auto it = books_.find(id);
  if (it == books_.end()) throw kelsa::Raised(errors::not_found());
  BookRecord before = it->second;
  change(it->second);
  stamp(it->second);
  write_or_take_back(it->second, std::move(before));
}

PublicBook BookStore::create(std::string_view title, jobs::OcrMode mode) {
  BookRecord r;
  r.title = checked_title(title);
  std::string now = jobs::now_iso();
  r.id = new_book_id();
  r.mode = mode;
  r.created_at = now;
  r.updated_at = now;
  r.version = 1;
  // Not yet in the map, so nobody else can write it: written before the lock.
  persist(r);
  PublicBook reply = public_book(r, {});
  {
    std::lock_guard lock(mutex_);
    books_.emplace(r.id, std::move(r));
  }
  return reply;
}

void BookStore::rename(std::string_view id, std::string_view title) {
  std::string t = checked_title(title);
  mutate(id, [&](BookRecord& r) { r.title = t; });
}

void BookStore::update_catalog(std::string_view id, const Catalog& catalog) {
  Catalog c = checked_catalog(catalog);
  mutate(id, [&](BookRecord& r) {
    r.author = c.author;
    r.publisher = c.publisher;
    r.published_at = c.published_at;
    r.language = c.language;
  });
}

void BookStore::save_toc(std::string_view id, const std::optional<std::vector<TocNode>>& toc) {
  auto checked = checked_toc(toc);
  mutate(id, [&](BookRecord& r) { r.toc = checked; });
}

void BookStore::set_archived(std::string_view id, bool archived) {
  mutate(id, [&](BookRecord& r) {
    if (archived) {
      r.archived_at = jobs::now_iso();
    } else {
      r.archived_at.reset();
    }
  });
}

void BookStore::remove(std::string_view id) {
  {
    std::lock_guard lock(mutex_);
    if (books_.find(id) == books_.end()) throw kelsa::Raised(errors::not_found());
    refuse_if_moved();
  }
  {
    std::lock_guard lock(mutex_);
    auto it = books_.find(id);
    if (it != books_.end()) books_.erase(it);
  }
  // Only a stored book's id reaches here, so the folder lies inside the root.
  fs::path dir = book_dir(id);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  fs::remove_all(dir, ec);
  if (ec) throw kelsa::Raised(errors::from_errno(ec.value()));
}

std::vector<PublicBook> BookStore::list(bool include_archived, const jobs::JobStore& jobs,
                                        std::string_view owner) const {
  std::vector<PublicBook> out;
  {
    std::lock_guard lock(mutex_);
    std::vector<jobs::JobSummary> summaries = jobs.list(owner);
    JobIndex index = index_jobs(summaries);
    out.reserve(books_.size());
    for (const auto& [id, record] : books_) {
      if (!include_archived && record.archived_at) continue;
      out.push_back(public_book_from_index(record, index));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PublicBook& a, const PublicBook& b) { return a.updated_at > b.updated_at; });
  return out;
}

void BookStore::attach(std::string_view id, const std::vector<std::string>& job_ids, const jobs::JobStore& jobs,
                       std::string_view owner) {
  if (job_ids.empty()) throw kelsa::Raised(errors::failed("至少选择一个文件任务"));
  // The job store's lock is taken and released here, before the books lock.
  std::vector<jobs::JobSummary> summaries = jobs.list(owner);
  std::unordered_map<std::string_view, jobs::OcrMode> modes;
  for (const auto& s : summaries) modes.emplace(s.id, s.mode);

  jobs::OcrMode book_mode;
  {
    std::lock_guard lock(mutex_);
    auto it = books_.find(id);
    if (it == books_.end()) throw kelsa::Raised(errors::not_found());
    book_mode = it->second.mode;
  }
  for (const auto& job_id : job_ids) {
    auto m = modes.find(job_id);
    if (m == modes.end()) throw kelsa::Raised(errors::failed("文件任务不存在或不可挂载"));
    if (m->second != book_mode) throw kelsa::Raised(errors::failed("文件入口与书籍类型不一致"));
  }

  std::lock_guard lock(mutex_);
  std::unordered_set<std::string_view> elsewhere;
  for (const auto& [other_id, record] : books_) {
    if (other_id == id) continue;
    for (const auto& j : record.job_ids) elsewhere.insert(j);
  }
  for (const auto& job_id : job_ids) {
    if (elsewhere.contains(job_id)) throw kelsa::Raised(errors::failed("该文件已在其他书中"));
  }
  auto it = books_.find(id);
  if (it == books_.end()) throw kelsa::Raised(errors::not_found());
  BookRecord& r = it->second;
  BookRecord before = r;
  bool appended = false;
  for (const auto& job_id : job_ids) {
    if (std::find(r.job_ids.begin(), r.job_ids.end(), job_id) != r.job_ids.end()) continue;
    r.job_ids.push_back(job_id);
    appended = true;
  }
  if (!appended) return;
  stamp(r);
  write_or_take_back(r, std::move(before));
}

void BookStore::detach(std::string_view id, std::string_view job_id) {
  mutate(id, [&](BookRecord& r) { std::erase(r.job_ids, job_id); });
}

void BookStore::reorder(std::string_view id, const std::vector<std::string>& job_ids) {
  std::lock_guard lock(mutex_);
  auto it = books_.find(id);
  if (it == books_.end()) throw kelsa::Raised(errors::not_found());
  BookRecord& r = it->second;
  std::set<std::string_view> current(r.job_ids.begin(), r.job_ids.end());
  std::set<std::string_view> requested(job_ids.begin(), job_ids.end());
  if (job_ids.size() != current.size() || requested != current) {
    throw kelsa::Raised(errors::failed("文件顺序不完整或有重复"));
  }
  BookRecord before = r;
  r.job_ids = job_ids;
  stamp(r);
  write_or_take_back(r, std::move(before));
}

bool BookStore::lists_job(std::string_view job_id) const {
  // Set while opening and never changed after: a damaged book's jobs.
  if (keep_every_job_ || set_aside_jobs_.contains(job_id)) return true;
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : books_) {
    if (std::find(record.job_ids.begin(), record.job_ids.end(), job_id) != record.job_ids.end()) return true;
  }
  return false;
}

kelsa::Status BookStore::detach_everywhere(std::string_view job_id) {
  std::vector<std::string> holders;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : books_) {
      if (std::find(record.job_ids.begin(), record.job_ids.end(), job_id) != record.job_ids.end()) {
        holders.push_back(id);
      }
    }
  }
  for (const auto& id : holders) {
    try {
      detach(id, job_id);
    } catch (const kelsa::Raised& e) {
      const kelsa::Error& error = e.error();
      // A book deleted meanwhile no longer lists the job: nothing is left to do there.
      if (error.kind() == kelsa::ErrorKind::NotFound) continue;
      return kelsa::Error(error.kind() == kelsa::ErrorKind::Os ? kelsa::ErrorKind::Failed : kelsa::ErrorKind::Refused,
                          error.message());
    }
  }
  return {};
}

}  // namespace books
