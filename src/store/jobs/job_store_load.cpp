#include "store/jobs/jobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "store/jobs/job_paths.hpp"
#include "store/jobs/jobs_internal.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace jobs {

// ---------------------------------------------------------------------------
// Opening: the stored jobs of one owner, read on several threads

std::shared_ptr<JobStore> JobStore::open_for_owner(const fs::path& root, std::string_view owner) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw kelsa::Raised(errors::from_errno(ec.value()));
  std::shared_ptr<JobStore> store(new JobStore(root));
  store->purge_stale_crops(store->load_existing(owner));
  return store;
}

namespace {

std::string display_path(const fs::path& path) { return text::lossy_utf8(path.native()); }

// Runs fn(i, scratch) for i in [0, n) on the caller's thread and up to one
// helper per further core; each thread has its own scratch buffer. Small
// batches stay on the caller's thread. The helpers belong to a pool that
// lives for this call alone and is joined before it returns; where the
// system gives none, the caller's thread does all of the work, since items
// go to whichever thread asks next. The first failure of any thread is
// thrown once every thread has stopped.
void parallel_for(size_t n, const std::function<void(size_t, std::string&)>& fn) {
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), n / 32 + 1);
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    std::string scratch;
    try {
      for (size_t i; (i = next.fetch_add(1)) < n;) fn(i, scratch);
    } catch (...) {
      next = n;  // the others stop at their next item
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    executor::Executor helpers("store-load", threads - 1);
    for (size_t t = 1; t < threads && helpers.submit(work); ++t) {
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

// One job folder found by the listing, and what reading its job.json gave
// (nothing when it holds no regular file job.json). The record is read
// without its page contents and text, which stay on disk until needed.
struct Candidate {
  std::string name;
  std::variant<std::monostate, JobRecord, kelsa::Error> outcome;
  // A folder that cannot be searched is skipped and reported, but it is not
  // damaged: it keeps its name.
  bool out_of_reach = false;
  // A job.json that cannot be read as a record still names the members a
  // job record begins with.
  bool job_members = false;
  size_t bytes = 0;
  // Its name once the opening is done, when it is a job's folder.
  std::optional<std::string> job_folder = std::nullopt;
};

// Whether `key` is the name of a member somewhere in the JSON text `bytes`:
// a string followed by a colon.
bool names_member(std::string_view bytes, std::string_view key) {
  const std::string quoted = fmt::format("\"{}\"", key);
  for (size_t at = bytes.find(quoted); at != std::string_view::npos; at = bytes.find(quoted, at + 1)) {
    size_t next = bytes.find_first_not_of(" \t\r\n", at + quoted.size());
    if (next != std::string_view::npos && bytes[next] == ':') return true;
  }
  return false;
}

// The members every job record begins with, which a record cut short or
// otherwise damaged still shows; a file of the user's ({"foo":1}) has none.
bool has_job_members(std::string_view bytes) {
  return names_member(bytes, "id") && names_member(bytes, "owner") && names_member(bytes, "state");
}

// "job_" followed by letters, digits, '-' or '_': how the store names a
// job's folder, also once set aside ("<id>.corrupt").
bool named_as_job(std::string_view name) {
  constexpr std::string_view kAside = ".corrupt";
  if (name.ends_with(kAside)) name.remove_suffix(kAside.size());
  constexpr std::string_view kPrefix = "job_";
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_';
  });
}

void read_candidate(int dirfd, Candidate& c, std::string& buf) {
  std::string relative = c.name + "/job.json";
  // Looked at before it is opened: a job.json that is not a regular file (a
  // pipe, say) is never opened.
  struct stat st;
  if (::fstatat(dirfd, relative.c_str(), &st, 0) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      c.outcome = errors::from_errno(errno);
      c.out_of_reach = true;
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  size_t size = 0;
  // At most one byte past the limit is read: enough to refuse a record that
  // is too large without reading all of it.
  if (int err = read_prefix(dirfd, relative.c_str(), kMaxRecordBytes + 1, buf, size)) {
    c.outcome = errors::from_errno(err);
    return;
  }
  std::string_view bytes(buf.data(), size);
  if (bytes.size() > kMaxRecordBytes) {
    c.outcome = errors::corrupt("记录过大");
    c.job_members = has_job_members(bytes);
    return;
  }
  c.bytes = bytes.size();
  try {
    JobRecord record = read_record_parts(bytes, false);
    if (record.id != c.name) {
      // Records are written to <root>/<id>: an id that is not its own folder's
      // name would send later writes (and the sweep's removal) elsewhere.
      c.outcome = errors::corrupt(
          fmt::format("记录的 id “{}” 与目录名 “{}” 不一致", text::lossy_utf8(record.id), c.name));
      c.job_members = true;
      return;
    }
    c.outcome = std::move(record);
  } catch (const json::Error& e) {
    c.outcome = errors::corrupt(e.what());
    c.job_members = has_job_members(bytes);
  }
}

// The job folders under the store's root, in listing order: folders whose
// names are UTF-8, their records not yet read.
std::vector<Candidate> list_job_folders(DIR* dir) {
  int dirfd = ::dirfd(dir);
  std::vector<Candidate> candidates;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) throw kelsa::Raised(errors::from_errno(errno));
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
  return candidates;
}

// Logs a record that cannot be read and renames its folder to
// "<name>.corrupt", where the store no longer sees it; a folder that could
// not be searched keeps its name. Returns what the user is told: the job is
// missing from the list, and only the log said why. A folder set aside at an
// earlier opening (its name has the extension already) was told then.
std::optional<std::string> set_aside_unreadable(const fs::path& dir_path, Candidate& c, const kelsa::Error& error) {
  logging::warn(kTarget, "跳过损坏的任务记录", {{"error", error.message()}, {"dir", display_path(dir_path)}});
  const std::string file = display_path(dir_path / "job.json");
  if (c.out_of_reach)
    return fmt::format("任务文件夹 {} 无法读取（{}），该任务未载入", display_path(dir_path), error.message());
  c.job_folder = c.name;
  const std::string reason = error.kind() == kelsa::ErrorKind::Corrupt ? error.cause() : error.message();
  fs::path quarantined = dir_path;
  quarantined.replace_extension("corrupt");
  if (quarantined == dir_path) return std::nullopt;
  if (::rename(dir_path.c_str(), quarantined.c_str()) != 0) {
    return fmt::format("任务记录 {} 已损坏（{}），该任务未载入；无法移开这个文件夹（{}），记录仍在原处", file, reason,
                       text::os_error(errno));
  }
  c.job_folder = quarantined.filename().string();
  return fmt::format("任务记录 {} 已损坏（{}），该任务未载入；损坏的记录已移到 {}", file, reason,
                     display_path(quarantined / "job.json"));
}

// Writes job.json again with no expiry (and the requeue of `record`, which
// was read without its pages); a failure is logged and the record is held all
// the same.
void write_back_without_expiry(int dirfd, const fs::path& dir_path, Candidate& c, const JobRecord& record,
                               bool requeued) {
  // The write-back carries the whole record, read again with its pages.
  try {
    std::string bytes;
    size_t size = 0;
    if (int err = read_prefix(dirfd, (c.name + "/job.json").c_str(), kMaxRecordBytes + 1, bytes, size)) {
      throw kelsa::Raised(errors::from_errno(err));
    }
    JobRecord whole = read_record(std::string_view(bytes.data(), size));
    whole.expires_at = 0;
    if (requeued) {
      whole.state = record.state;
      whole.error = record.error;
      whole.error_kind = record.error_kind;
    }
    write_record(dir_path / "job.json", whole);
    c.bytes = fs::file_size(dir_path / "job.json");
  } catch (const kelsa::Raised& e) {
    logging::warn(kTarget, "无法写回过期时间", {{"error", e.what()}, {"id", c.name}});
  } catch (const std::exception& e) {
    logging::warn(kTarget, "无法写回过期时间", {{"error", e.what()}, {"id", c.name}});
  }
}

// The record the store holds from one job folder: a readable one of
// `owner`'s, else none (a damaged one is set aside). A job that was running
// when the program ended is queued again; without retention an expiry left
// in the record is cleared, on disk too.
std::optional<JobRecord> admitted_record(int dirfd, const fs::path& root, Candidate& c, std::string_view owner,
                                         bool retention, std::vector<std::string>& notices) {
  fs::path dir_path = root / c.name;
  if (std::holds_alternative<std::monostate>(c.outcome)) return std::nullopt;
  if (auto* error = std::get_if<kelsa::Error>(&c.outcome)) {
    // Only what is plainly a job is set aside: a file of that name in a
    // folder of the user's is the user's, and nothing there is touched.
    if (!named_as_job(c.name) && !c.job_members) {
      logging::info(kTarget, "跳过不是任务记录的 job.json",
                    {{"error", error->message()}, {"dir", display_path(dir_path)}});
      return std::nullopt;
    }
    if (auto notice = set_aside_unreadable(dir_path, c, *error)) notices.push_back(std::move(*notice));
    return std::nullopt;
  }
  c.job_folder = c.name;
  JobRecord& record = std::get<JobRecord>(c.outcome);
  if (record.owner != owner) {
    logging::info(kTarget, "跳过其他本地 profile 的历史任务", {{"id", c.name}, {"owner", owner}});
    return std::nullopt;
  }
  bool requeued = record.state == JobState::Running;
  if (requeued) {
    record.state = JobState::Queued;
    record.error = std::string(kInterruptedError);
    record.error_kind.reset();
  }
  if (!retention && record.expires_at != 0) {
    record.expires_at = 0;
    write_back_without_expiry(dirfd, dir_path, c, record, requeued);
  }
  return std::move(record);
}

}  // namespace

std::vector<std::string> JobStore::load_existing(std::string_view owner) {
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) throw kelsa::Raised(errors::from_errno(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  int dirfd = ::dirfd(dir);
  std::vector<Candidate> candidates = list_job_folders(dir);

  // Reading and parsing dominate opening a large store; they touch nothing
  // shared, so they run on several threads. Everything with an effect (logs,
  // renames, write-backs) follows below in listing order.
  parallel_for(candidates.size(), [&](size_t i, std::string& buf) { read_candidate(dirfd, candidates[i], buf); });

  bool retention = retention_hours().has_value();
  Records loaded;
  std::vector<std::string> job_folders;
  for (auto& c : candidates) {
    if (std::optional<JobRecord> record = admitted_record(dirfd, root_, c, owner, retention, damage_notices_)) {
      loaded.insert_or_assign(c.name, loaded_entry(std::move(*record), c.bytes));
    }
    if (c.job_folder) job_folders.push_back(std::move(*c.job_folder));
  }
  number_by_submission(loaded);

  size_t count = loaded.size();
  {
    std::lock_guard lock(mutex_);
    records_ = std::move(loaded);
  }
  logging::info(kTarget, "任务仓库已加载", {{"count", count}, {"root", display_path(root_)}});
  return job_folders;
}

JobStore::Entry JobStore::loaded_entry(JobRecord record, size_t doc_bytes) {
  Entry entry;
  entry.pages.reserve(record.pages.size());
  for (auto& p : record.pages)
    entry.pages.push_back(PageState{p.index, p.state, std::move(p.error), p.edited, p.error_kind});
  record.pages.clear();
  record.pages.shrink_to_fit();
  entry.head = std::move(record);
  entry.version = entry.written = entry.delta_base = next_version_++;
  entry.doc_bytes = doc_bytes;
  return entry;
}

void JobStore::number_by_submission(Records& loaded) {
  // By createdAt, and within one second by the time each job's file was stored.
  std::vector<std::pair<std::string, Entry*>> order;
  for (auto& [name, entry] : loaded) order.emplace_back(name, &entry);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second->head.created_at, a.first) < std::tie(b.second->head.created_at, b.first);
  });
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && order[j].second->head.created_at == order[i].second->head.created_at) ++j;
    if (j - i > 1) {
      std::vector<std::pair<int64_t, size_t>> keys;
      for (size_t k = i; k < j; ++k) keys.emplace_back(submitted_ns(root_ / order[k].first), k);
      std::sort(keys.begin(), keys.end());
      std::vector<std::pair<std::string, Entry*>> group;
      group.reserve(keys.size());
      for (auto& key : keys) group.push_back(order[key.second]);
      std::move(group.begin(), group.end(), order.begin() + static_cast<ptrdiff_t>(i));
    }
    i = j;
  }
  for (auto& item : order) item.second->order = next_order_++;
}

void JobStore::purge_stale_crops(const std::vector<std::string>& names) {
  std::atomic<size_t> removed{0};
  parallel_for(names.size(), [&](size_t i, std::string&) {
    fs::path crops = job_paths::crops_dir(root_ / names[i]);
    struct stat st;
    if (::lstat(crops.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    fs::remove_all(crops, ec);
    if (!ec) ++removed;
  });
  if (removed > 0) logging::info(kTarget, "清理上次运行遗留的裁切图", {{"removed", removed.load()}});
}

}  // namespace jobs
