#include "jobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "env.hpp"
#include "files.hpp"
#include "log.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace jobs {

namespace {

constexpr std::string_view kTarget = "kelsa_ocr_lib::jobs";

constexpr std::string_view kStateNames[] = {"queued", "running", "done", "failed", "cancelled"};
constexpr std::string_view kKindNames[] = {"pdf", "image"};
constexpr std::string_view kModeNames[] = {"tibetan", "books"};

std::string display_path(const fs::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations

std::string_view to_string(JobState state) { return kStateNames[static_cast<int>(state)]; }
std::string_view to_string(JobKind kind) { return kKindNames[static_cast<int>(kind)]; }
std::string_view to_string(OcrMode mode) { return kModeNames[static_cast<int>(mode)]; }

std::optional<JobState> parse_job_state(std::string_view text) {
  for (int i = 0; i < 5; ++i) {
    if (text == kStateNames[i]) return static_cast<JobState>(i);
  }
  return std::nullopt;
}

std::optional<JobKind> parse_job_kind(std::string_view text) {
  if (text == "pdf") return JobKind::Pdf;
  if (text == "image") return JobKind::Image;
  return std::nullopt;
}

std::optional<OcrMode> parse_ocr_mode(std::string_view text) {
  if (text == "tibetan") return OcrMode::Tibetan;
  if (text == "books" || text == "paddle") return OcrMode::Books;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Records

JobSummary JobSummary::from(const JobRecord& record) {
  JobSummary s;
  s.id = record.id;
  s.name = record.name;
  s.kind = record.kind;
  s.mode = record.mode;
  s.state = record.state;
  s.total_pages = record.total_pages;
  s.done_pages = record.done_pages;
  s.progress = record.total_pages == 0
                   ? 0.0
                   : static_cast<double>(record.done_pages) / static_cast<double>(record.total_pages);
  s.created_at = record.created_at;
  s.updated_at = record.updated_at;
  s.error = record.error;
  return s;
}

static std::string display_text(StoreError::Kind kind, const std::string& detail) {
  switch (kind) {
    case StoreError::NotFound: return "任务不存在";
    case StoreError::OwnedByOther: return "任务属于其他用户";
    case StoreError::Running: return "任务正在运行，无法删除";
    case StoreError::Io: return fmt::format("存储错误：{}", detail);
    case StoreError::Corrupt: return fmt::format("任务记录损坏：{}", detail);
  }
  return detail;
}

StoreError::StoreError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), display_(display_text(kind_, detail_)) {}

StoreError StoreError::from_errno(int errnum) { return StoreError(Io, text::os_error(errnum)); }

// ---------------------------------------------------------------------------
// Clock and retention

int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::string iso_from_ms(int64_t ms) {
  if (ms < 0) ms = 0;
  int64_t secs = ms / 1000;
  int64_t days = secs / 86400;
  int64_t day_secs = secs % 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date, counting from
  // 0000-03-01 so that the leap day ends each 4/100/400-year cycle.
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, day_secs / 3600,
                     (day_secs % 3600) / 60, day_secs % 60);
}

std::string now_iso() { return iso_from_ms(now_ms()); }

std::optional<int64_t> parse_retention_hours(std::string_view raw) {
  std::string_view s = text::trim(raw);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse as a magnitude first so that "-9223372036854775808" is in range.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (negative) return std::nullopt;  // any in-range negative value means no retention
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (magnitude == 0) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<int64_t> retention_hours() {
  auto value = env::get("KELSA_OCR_JOB_TTL_HOURS");
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return parse_retention_hours(*value);
}

int64_t expiry_ms() {
  auto hours = retention_hours();
  if (!hours) return 0;
  constexpr int64_t kHour = 3600000;
  int64_t span = *hours > INT64_MAX / kHour ? INT64_MAX : *hours * kHour;
  int64_t now = now_ms();
  return span > INT64_MAX - now ? INT64_MAX : now + span;
}

// ---------------------------------------------------------------------------
// JSON forms

// Both JSON forms of a record and a page come from one builder: the document
// form keeps the declaration order of the fields (json::Ordered), the value
// form sorts its keys (json::Value).
template <class Json>
static Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class Json>
static Json page_json(const PageResult& page) {
  Json o = Json::object();
  o["index"] = page.index;
  o["state"] = std::string(to_string(page.state));
  o["text"] = page.text;
  o["lines"] = page.lines;
  o["error"] = optional_text<Json>(page.error);
  if (page.dimensions) {
    Json d = Json::object();
    d["width"] = page.dimensions->width;
    d["height"] = page.dimensions->height;
    o["dimensions"] = std::move(d);
  } else {
    o["dimensions"] = nullptr;
  }
  o["segmentation"] = page.segmentation ? Json(*page.segmentation) : Json(nullptr);
  return o;
}

template <class Json>
static Json record_json(const JobRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["owner"] = r.owner;
  o["accountFingerprint"] = optional_text<Json>(r.account_fingerprint);
  o["name"] = r.name;
  o["kind"] = std::string(to_string(r.kind));
  o["mode"] = std::string(to_string(r.mode));
  o["state"] = std::string(to_string(r.state));
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["totalPages"] = r.total_pages;
  o["donePages"] = r.done_pages;
  Json pages = Json::array();
  for (const auto& page : r.pages) pages.push_back(page_json<Json>(page));
  o["pages"] = std::move(pages);
  o["text"] = r.text;
  o["error"] = optional_text<Json>(r.error);
  o["expiresAt"] = r.expires_at;
  return o;
}

std::string to_document(const JobRecord& r) { return json::pretty(record_json<json::Ordered>(r)); }

json::Value to_value(const PageResult& page) { return page_json<json::Value>(page); }

json::Value to_value(const JobRecord& r) { return record_json<json::Value>(r); }

json::Ordered summary_ordered(const JobSummary& s) {
  json::Ordered o = json::Ordered::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["kind"] = std::string(to_string(s.kind));
  o["mode"] = std::string(to_string(s.mode));
  o["state"] = std::string(to_string(s.state));
  o["totalPages"] = s.total_pages;
  o["donePages"] = s.done_pages;
  o["progress"] = s.progress;
  o["createdAt"] = s.created_at;
  o["updatedAt"] = s.updated_at;
  o["error"] = optional_text<json::Ordered>(s.error);
  return o;
}

std::string summary_json(const JobSummary& summary) { return json::compact(summary_ordered(summary)); }

std::string summary_json(const std::vector<JobSummary>& summaries) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& s : summaries) arr.push_back(summary_ordered(s));
  return json::compact(arr);
}

// ---------------------------------------------------------------------------
// The strict record reader

OcrMode read_ocr_mode(json::Reader& r) {
  std::string s = json::read_variant(r);
  if (auto v = parse_ocr_mode(s)) return *v;
  json::unknown_variant(r, s, {"tibetan", "books", "paddle"});
}

namespace {

JobState read_state(json::Reader& r) {
  std::string s = json::read_variant(r);
  if (auto v = parse_job_state(s)) return *v;
  json::unknown_variant(r, s, {"queued", "running", "done", "failed", "cancelled"});
}

JobKind read_kind(json::Reader& r) {
  std::string s = json::read_variant(r);
  if (auto v = parse_job_kind(s)) return *v;
  json::unknown_variant(r, s, {"pdf", "image"});
}



constexpr std::string_view kDimensionMembers[] = {"width", "height"};

PageDimensions read_dimensions(json::Reader& r) {
  PageDimensions d;
  uint32_t seen = 0;
  r.begin_object("struct PageDimensions");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kDimensionMembers);
    if (i < 0) {
      r.skip_value();
      continue;
    }
    json::see_member(r, seen, i, kDimensionMembers[i]);
    (i == 0 ? d.width : d.height) = r.read_f64();
  }
  json::require_members(r, seen, 0b11, kDimensionMembers);
  return d;
}

constexpr std::string_view kPageMembers[] = {"index", "state", "text", "lines", "error", "dimensions", "segmentation"};
enum PageMember { P_Index, P_State, P_Text, P_Lines, P_Error, P_Dimensions, P_Segmentation };

PageResult read_page(json::Reader& r) {
  PageResult p;
  uint32_t seen = 0;
  r.begin_object("struct PageResult");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kPageMembers);
    if (i < 0) {
      r.skip_value();
      continue;
    }
    json::see_member(r, seen, i, kPageMembers[i]);
    switch (static_cast<PageMember>(i)) {
      case P_Index: p.index = r.read_u32(); break;
      case P_State: p.state = read_state(r); break;
      case P_Text: p.text = r.read_string(); break;
      case P_Lines: p.lines = r.read_any(); break;
      case P_Error: p.error = json::read_optional_string(r); break;
      case P_Dimensions:
        if (r.peek() == json::Token::Null) {
          r.read_null();
          p.dimensions.reset();
        } else {
          p.dimensions = read_dimensions(r);
        }
        break;
      case P_Segmentation:
        if (r.peek() == json::Token::Null) {
          r.read_null();
          p.segmentation.reset();
        } else {
          p.segmentation = r.read_any();
        }
        break;
    }
  }
  json::require_members(r, seen, (1u << P_Index) | (1u << P_State), kPageMembers);
  return p;
}

constexpr std::string_view kRecordMembers[] = {"id",        "owner",      "accountFingerprint", "name",
                                               "kind",      "mode",       "state",              "createdAt",
                                               "updatedAt", "totalPages", "donePages",          "pages",
                                               "text",      "error",      "expiresAt"};
enum RecordMember {
  R_Id, R_Owner, R_Account, R_Name, R_Kind, R_Mode, R_State, R_Created,
  R_Updated, R_Total, R_Done, R_Pages, R_Text, R_Error, R_Expires
};
constexpr uint32_t kRequiredRecordMembers = (1u << R_Id) | (1u << R_Owner) | (1u << R_Name) | (1u << R_Kind) |
                                            (1u << R_State) | (1u << R_Created) | (1u << R_Updated) |
                                            (1u << R_Total) | (1u << R_Done) | (1u << R_Expires);

}  // namespace

JobRecord read_record(std::string_view bytes) {
  json::Reader r(bytes, 127);
  JobRecord rec;
  uint32_t seen = 0;
  r.begin_object("struct JobRecord");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kRecordMembers);
    if (i < 0) {
      r.skip_value();
      continue;
    }
    json::see_member(r, seen, i, kRecordMembers[i]);
    switch (static_cast<RecordMember>(i)) {
      case R_Id: rec.id = r.read_string(); break;
      case R_Owner: rec.owner = r.read_string(); break;
      case R_Account: rec.account_fingerprint = json::read_optional_string(r); break;
      case R_Name: rec.name = r.read_string(); break;
      case R_Kind: rec.kind = read_kind(r); break;
      case R_Mode: rec.mode = read_ocr_mode(r); break;
      case R_State: rec.state = read_state(r); break;
      case R_Created: rec.created_at = r.read_string(); break;
      case R_Updated: rec.updated_at = r.read_string(); break;
      case R_Total: rec.total_pages = r.read_u32(); break;
      case R_Done: rec.done_pages = r.read_u32(); break;
      case R_Pages:
        r.begin_array();
        while (r.has_next_item()) rec.pages.push_back(read_page(r));
        break;
      case R_Text: rec.text = r.read_string(); break;
      case R_Error: rec.error = json::read_optional_string(r); break;
      case R_Expires: rec.expires_at = r.read_i64(); break;
    }
  }
  json::require_members(r, seen, kRequiredRecordMembers, kRecordMembers);
  r.finish();
  return rec;
}

// ---------------------------------------------------------------------------
// Job text

std::string job_text(const std::vector<PageResult>& pages) {
  std::string out;
  for (const auto& page : pages) {
    std::string_view t = text::trim(page.text);
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

void refresh_totals(JobRecord& record) {
  record.done_pages = static_cast<uint32_t>(
      std::count_if(record.pages.begin(), record.pages.end(), [](const PageResult& p) { return p.state == JobState::Done; }));
  record.text = job_text(record.pages);
}

// ---------------------------------------------------------------------------
// Files

namespace {

using files::Fd;

std::string encode_document(const JobRecord& record) {
  try {
    return to_document(record);
  } catch (const std::exception& e) {
    throw StoreError(StoreError::Corrupt, e.what());
  }
}

// Removes a folder and everything in it; the error number on failure, 0 on
// success. A folder that is already gone is a failure (ENOENT).
int remove_tree(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ec ? ec.value() : 0;
}

// Reads at most `limit` bytes of a file into `buf` (reused between files, so
// that reading thousands of records allocates and clears no new buffers);
// returns 0 or the error number.
int read_prefix(int dirfd, const char* relative, size_t limit, std::string& buf, size_t& total) {
  total = 0;
  Fd f(::openat(dirfd, relative, O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return errno;
  struct stat st;
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0 && buf.size() < std::min(limit, static_cast<size_t>(st.st_size) + 1)) {
    buf.resize(std::min(limit, static_cast<size_t>(st.st_size) + 1));
  }
  if (buf.empty()) buf.resize(4096);
  while (total < limit) {
    if (total == buf.size()) buf.resize(std::min(limit, buf.size() * 2));
    ssize_t n = ::read(f.fd, buf.data() + total, buf.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

void write_record(const fs::path& path, const JobRecord& record) {
  std::string bytes = encode_document(record);
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  if (int err = files::replace_atomically(path, tmp, bytes, {.remove_temp_on_failure = false, .sync_dir = false})) {
    throw StoreError::from_errno(err);
  }
}

// ---------------------------------------------------------------------------
// The store

JobStore::JobStore(fs::path root) : root_(std::move(root)) {}

std::shared_ptr<JobStore> JobStore::open_for_owner(const fs::path& root, std::string_view owner) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw StoreError(StoreError::Io, text::os_error(ec.value()));
  std::shared_ptr<JobStore> store(new JobStore(root));
  store->load_existing(owner);
  store->purge_stale_crops();
  return store;
}

namespace {

// Runs fn(i, scratch) for i in [0, n) on up to one thread per core; each
// thread has its own scratch buffer. Small batches stay on the caller's thread.
void parallel_for(size_t n, const std::function<void(size_t, std::string&)>& fn) {
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), n / 32 + 1);
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::string scratch;
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i, scratch);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// One job folder found by the listing, and what reading its job.json gave
// (nothing when it holds no regular file job.json).
struct Candidate {
  std::string name;
  std::variant<std::monostate, JobRecord, StoreError> outcome;
  // A folder that cannot be searched is skipped and reported, but it is not
  // damaged: it keeps its name.
  bool out_of_reach = false;
};

void read_candidate(int dirfd, Candidate& c, std::string& buf) {
  std::string relative = c.name + "/job.json";
  struct stat st;
  if (::fstatat(dirfd, relative.c_str(), &st, 0) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      c.outcome = StoreError::from_errno(errno);
      c.out_of_reach = true;
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  size_t size = 0;
  // At most one byte past the limit is read: enough to refuse a record that
  // is too large without reading all of it.
  if (int err = read_prefix(dirfd, relative.c_str(), kMaxRecordBytes + 1, buf, size)) {
    c.outcome = StoreError::from_errno(err);
    return;
  }
  std::string_view bytes(buf.data(), size);
  if (bytes.size() > kMaxRecordBytes) {
    c.outcome = StoreError(StoreError::Corrupt, "记录过大");
    return;
  }
  try {
    JobRecord record = read_record(bytes);
    if (record.id != c.name) {
      // Records are written to <root>/<id>: an id that is not its own folder's
      // name would send later writes (and the sweep's removal) elsewhere.
      c.outcome = StoreError(StoreError::Corrupt,
                             fmt::format("记录的 id “{}” 与目录名 “{}” 不一致", text::lossy_utf8(record.id), c.name));
      return;
    }
    c.outcome = std::move(record);
  } catch (const json::Error& e) {
    c.outcome = StoreError(StoreError::Corrupt, e.what());
  }
}

}  // namespace

void JobStore::load_existing(std::string_view owner) {
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) throw StoreError::from_errno(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  int dirfd = ::dirfd(dir);

  std::vector<Candidate> candidates;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) throw StoreError::from_errno(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir || !text::is_valid_utf8(name)) continue;
    candidates.push_back(Candidate{std::string(name), std::monostate{}});
  }

  // Reading and parsing dominate opening a large store; they touch nothing
  // shared, so they run on several threads. Everything with an effect (logs,
  // renames, write-backs) follows below in listing order.
  parallel_for(candidates.size(), [&](size_t i, std::string& buf) { read_candidate(dirfd, candidates[i], buf); });

  bool retention = retention_hours().has_value();
  std::map<std::string, JobRecord, std::less<>> loaded;
  for (auto& c : candidates) {
    fs::path dir_path = root_ / c.name;
    if (std::holds_alternative<std::monostate>(c.outcome)) continue;
    if (auto* error = std::get_if<StoreError>(&c.outcome)) {
      logging::warn(kTarget, "跳过损坏的任务记录", {{"error", error->display()}, {"dir", display_path(dir_path)}});
      if (c.out_of_reach) continue;
      fs::path quarantined = dir_path;
      quarantined.replace_extension("corrupt");
      if (quarantined != dir_path) (void)::rename(dir_path.c_str(), quarantined.c_str());
      continue;
    }
    JobRecord& record = std::get<JobRecord>(c.outcome);
    if (record.owner != owner) {
      logging::info(kTarget, "跳过其他本地 profile 的历史任务", {{"id", c.name}, {"owner", owner}});
      continue;
    }
    if (record.state == JobState::Running) {
      record.state = JobState::Queued;
      record.error = std::string(kInterruptedError);
    }
    if (!retention && record.expires_at != 0) {
      record.expires_at = 0;
      try {
        write_record(dir_path / "job.json", record);
      } catch (const StoreError& e) {
        logging::warn(kTarget, "无法写回过期时间", {{"error", e.display()}, {"id", c.name}});
      }
    }
    loaded.insert_or_assign(c.name, std::move(record));
  }

  size_t count = loaded.size();
  {
    std::lock_guard lock(mutex_);
    records_ = std::move(loaded);
  }
  logging::info(kTarget, "任务仓库已加载", {{"count", count}, {"root", display_path(root_)}});
}

void JobStore::purge_stale_crops() {
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(root_.c_str());
    if (!dir) return;
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  std::atomic<size_t> removed{0};
  parallel_for(names.size(), [&](size_t i, std::string&) {
    fs::path crops = root_ / names[i] / "crops";
    struct stat st;
    if (::stat(crops.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    fs::remove_all(crops, ec);
    if (!ec) ++removed;
  });
  if (removed > 0) logging::info(kTarget, "清理上次运行遗留的裁切图", {{"removed", removed.load()}});
}

void JobStore::persist(const JobRecord& record) const {
  fs::path dir = job_dir(record.id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw StoreError(StoreError::Io, text::os_error(ec.value()));
  std::string bytes = encode_document(record);
  fs::path tmp = dir / fmt::format(".job-{}.tmp", record.id);
  if (int err = files::replace_atomically(dir / "job.json", tmp, bytes, {.remove_temp_on_failure = false})) {
    throw StoreError::from_errno(err);
  }
}

JobRecord JobStore::get(std::string_view id, std::string_view owner) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) throw StoreError(StoreError::NotFound);
  if (it->second.owner != owner) throw StoreError(StoreError::OwnedByOther);
  return it->second;
}

std::vector<JobSummary> JobStore::list(std::string_view owner) const {
  std::lock_guard lock(mutex_);
  std::vector<JobSummary> out;
  for (const auto& [id, record] : records_) {
    if (record.owner == owner) out.push_back(JobSummary::from(record));
  }
  std::sort(out.begin(), out.end(), [](const JobSummary& a, const JobSummary& b) { return a.created_at > b.created_at; });
  return out;
}

size_t JobStore::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

JobRecord JobStore::create(JobRecord record) {
  std::error_code ec;
  fs::create_directories(job_dir(record.id), ec);
  if (ec) throw StoreError(StoreError::Io, text::os_error(ec.value()));
  // Written before it enters the map, so no reader sees a job without a file.
  persist(record);
  {
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(record.id, record);
  }
  wake();
  return record;
}

JobRecord JobStore::update(std::string_view id, const Change& change) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) throw StoreError(StoreError::NotFound);
  JobRecord& stored = it->second;
  change(stored);
  stored.updated_at = now_iso();
  JobRecord copy = stored;
  persist(copy);
  return copy;
}

JobRecord JobStore::cancel(std::string_view id, std::string_view owner) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) throw StoreError(StoreError::NotFound);
  JobRecord& stored = it->second;
  if (stored.owner != owner) throw StoreError(StoreError::OwnedByOther);
  if (stored.state != JobState::Queued && stored.state != JobState::Running) return stored;
  stored.state = JobState::Cancelled;
  stored.error.reset();
  stored.updated_at = now_iso();
  JobRecord copy = stored;
  persist(copy);
  return copy;
}

void JobStore::remove(std::string_view id, std::string_view owner) {
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) throw StoreError(StoreError::NotFound);
    if (it->second.owner != owner) throw StoreError(StoreError::OwnedByOther);
    if (it->second.state == JobState::Running) throw StoreError(StoreError::Running);
    records_.erase(it);
  }
  if (int err = remove_tree(job_dir(id))) throw StoreError::from_errno(err);
}

std::optional<JobRecord> JobStore::claim_next() {
  std::lock_guard lock(mutex_);
  JobRecord* oldest = nullptr;
  for (auto& [id, record] : records_) {
    if (record.state != JobState::Queued) continue;
    if (!oldest || record.created_at < oldest->created_at) oldest = &record;
  }
  if (!oldest) return std::nullopt;
  oldest->state = JobState::Running;
  oldest->updated_at = now_iso();
  JobRecord copy = *oldest;
  try {
    persist(copy);
  } catch (const StoreError& e) {
    logging::error(kTarget, "无法写入任务状态", {{"error", e.display()}});
    oldest->state = JobState::Queued;
    return std::nullopt;
  }
  return copy;
}

void JobStore::wake() {
  {
    std::lock_guard lock(wake_mutex_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

void JobStore::wait_for_work() {
  std::unique_lock lock(wake_mutex_);
  wake_cv_.wait(lock, [this] { return wake_pending_; });
  wake_pending_ = false;
}

bool JobStore::wait_for_work_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(wake_mutex_);
  if (!wake_cv_.wait_until(lock, deadline, [this] { return wake_pending_; })) return false;
  wake_pending_ = false;
  return true;
}

static bool expired(const JobRecord& r, int64_t now) {
  bool finished = r.state == JobState::Done || r.state == JobState::Failed || r.state == JobState::Cancelled;
  return finished && r.expires_at > 0 && r.expires_at <= now;
}

size_t JobStore::sweep_expired(int64_t now) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_) {
      if (expired(record, now)) ids.push_back(record.id);
    }
  }
  size_t removed = 0;
  for (const auto& id : ids) {
    {
      std::lock_guard lock(mutex_);
      auto it = records_.find(id);
      // Requeued or removed since the scan: no longer ours to sweep.
      if (it == records_.end() || !expired(it->second, now)) continue;
      records_.erase(it);
    }
    if (int err = remove_tree(job_dir(id))) {
      logging::warn(kTarget, "清理任务目录失败", {{"error", text::os_error(err)}, {"id", id}});
    } else {
      ++removed;
    }
  }
  return removed;
}

// ---------------------------------------------------------------------------
// Record edits

namespace {

void refuse_running(const JobRecord& r) {
  if (r.state == JobState::Running) throw StoreError(StoreError::Running);
}

PageResult* find_page(JobRecord& r, uint32_t index) {
  for (auto& p : r.pages) {
    if (p.index == index) return &p;
  }
  return nullptr;
}

bool is_text_block(const json::Value& element, std::string_view block_id) {
  if (!element.is_object()) return false;
  auto it = element.find("id");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == block_id;
}

bool has_block(const JobRecord& r, uint32_t index, std::string_view block_id) {
  for (const auto& p : r.pages) {
    if (p.index != index || !p.lines.is_array()) continue;
    for (const auto& element : p.lines) {
      if (is_text_block(element, block_id)) return true;
    }
  }
  return false;
}

// A page's text from its text blocks: each non-blank "text" taken whole,
// joined with an empty line.
std::string block_text(const json::Value& lines) {
  std::string out;
  bool first = true;
  for (const auto& element : lines) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    auto t = element.find("text");
    if (t == element.end() || !t->is_string()) continue;
    const std::string& s = t->get_ref<const std::string&>();
    if (text::is_blank(s)) continue;
    if (!first) out += "\n\n";
    out += s;
    first = false;
  }
  return out;
}

uint32_t done_count(const JobRecord& r) {
  return static_cast<uint32_t>(
      std::count_if(r.pages.begin(), r.pages.end(), [](const PageResult& p) { return p.state == JobState::Done; }));
}

}  // namespace

JobRecord JobStore::requeue(std::string_view id, std::string_view owner) {
  JobRecord snapshot = get(id, owner);
  refuse_running(snapshot);
  bool all_done = !snapshot.pages.empty() &&
                  std::all_of(snapshot.pages.begin(), snapshot.pages.end(),
                              [](const PageResult& p) { return p.state == JobState::Done; });
  JobRecord result = update(id, [&](JobRecord& r) {
    refuse_running(r);
    r.state = JobState::Queued;
    r.error.reset();
    for (auto& p : r.pages) {
      if (all_done || p.state != JobState::Done) {
        p.state = JobState::Queued;
        p.error.reset();
      }
    }
    r.done_pages = done_count(r);
  });
  wake();
  return result;
}

JobRecord JobStore::requeue_page(std::string_view id, std::string_view owner, uint32_t index) {
  JobRecord snapshot = get(id, owner);
  refuse_running(snapshot);
  if (!find_page(snapshot, index)) throw StoreError(StoreError::NotFound);
  JobRecord result = update(id, [&](JobRecord& r) {
    refuse_running(r);
    PageResult* page = find_page(r, index);
    if (!page) throw StoreError(StoreError::NotFound);
    r.state = JobState::Queued;
    r.error.reset();
    page->state = JobState::Queued;
    page->error.reset();
    r.done_pages = done_count(r);
  });
  wake();
  return result;
}

JobRecord JobStore::update_page_text(std::string_view id, std::string_view owner, uint32_t index, std::string new_text) {
  JobRecord snapshot = get(id, owner);
  refuse_running(snapshot);
  if (!find_page(snapshot, index)) throw StoreError(StoreError::NotFound);
  return update(id, [&](JobRecord& r) {
    refuse_running(r);
    PageResult* page = find_page(r, index);
    if (!page) throw StoreError(StoreError::NotFound);
    page->text = std::move(new_text);
    r.text = job_text(r.pages);
  });
}

JobRecord JobStore::update_block(std::string_view id, std::string_view owner, uint32_t index,
                                 std::string_view block_id, std::string new_text) {
  auto check = [&](const JobRecord& r) {
    refuse_running(r);
    if (r.state != JobState::Done) throw StoreError(StoreError::Io, std::string(kNotDoneRefusal));
    if (!has_block(r, index, block_id)) throw StoreError(StoreError::NotFound);
  };
  check(get(id, owner));
  return update(id, [&](JobRecord& r) {
    check(r);
    PageResult* page = find_page(r, index);
    if (page->lines.is_array()) {
      for (auto& element : page->lines) {
        if (is_text_block(element, block_id)) element["text"] = new_text;
      }
      page->text = block_text(page->lines);
    }
    r.text = job_text(r.pages);
  });
}

JobRecord JobStore::set_text(std::string_view id, std::string new_text) {
  return update(id, [&](JobRecord& r) { r.text = std::move(new_text); });
}

}  // namespace jobs
