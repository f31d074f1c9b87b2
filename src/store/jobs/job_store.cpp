#include "store/jobs/jobs.hpp"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "base/files.hpp"
#include "store/jobs/jobs_internal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace jobs {

// ---------------------------------------------------------------------------
// The store
//
// Every job keeps in memory what lists, claims and checks need (the record
// but its pages' contents and text, and each page's state and error). The
// page contents of a job are read from job.json when a command or the runner
// needs them, and set aside again once the job is written and unused, so
// that ten thousand stored jobs cost little memory. Changes are made in
// memory under the store's lock; the record is serialised and written
// outside it, one write at a time per job, the latest change winning.

JobStore::JobStore(fs::path root) : root_(std::move(root)), root_id_(files::file_id(root_)) {}

JobStore::~JobStore() { stop_writer(); }

void JobStore::persist(const JobRecord& record) const {
  folder_for_writing(record.id);
  std::string bytes = encode_document(record);
  if (bytes.size() > kMaxRecordBytes) throw kelsa::Raised(errors::too_large());
  write_job_file(record.id, bytes);
}

// The program works in its folder by path, and the path may lead elsewhere
// by now: to nothing, or to the folder of another program started on a new
// folder of that name.
void JobStore::refuse_if_moved() const {
  if (!root_id_ || files::file_id(root_) != root_id_) throw kelsa::Raised(errors::folder_moved(root_));
}

fs::path JobStore::folder_for_writing(std::string_view id) const {
  refuse_if_moved();
  fs::path dir = job_dir(id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw kelsa::Raised(errors::from_errno(ec.value()));
  return dir;
}

void JobStore::write_job_file(std::string_view id, std::string_view bytes) const {
  refuse_if_moved();
  fs::path dir = job_dir(id);
  if (int err = files::replace_atomically(dir / "job.json", dir / fmt::format(".job-{}.tmp", id), bytes,
                                          {.remove_temp_on_failure = false})) {
    throw kelsa::Raised(errors::from_errno(err));
  }
}

// ---- Finding and loading -----------------------------------------------------

JobStore::Entry& JobStore::find(std::string_view id) const {
  auto it = records_.find(id);
  if (it == records_.end()) throw kelsa::Raised(errors::not_found());
  return it->second;
}

JobStore::Entry& JobStore::find_owned(std::string_view id, std::string_view owner) const {
  Entry& e = find(id);
  if (e.head.owner != owner) throw kelsa::Raised(errors::owned_by_other());
  return e;
}

JobStore::Entry& JobStore::with_contents(Lock& lock, std::string_view id) const {
  const std::string key(id);
  for (;;) {
    Entry& e = find(key);
    e.last_used = ++use_clock_;
    if (e.contents) return e;
    // Read outside the lock: a book's record takes a while to read.
    uint64_t generation = e.disk_generation;
    size_t count = e.pages.size();
    lock.unlock();
    std::shared_ptr<const JobContents> contents;
    std::optional<kelsa::Raised> failure;
    try {
      contents = read_contents(job_dir(key) / "job.json", count);
    } catch (const kelsa::Raised& raised) {
      failure = raised;
    }
    lock.lock();
    Entry& now = find(key);
    if (now.contents) return now;  // read by another meanwhile
    if (now.disk_generation != generation) continue;  // written meanwhile: read again
    if (failure) throw *failure;
    now.contents = std::move(contents);
    evict_contents(key);
    return now;
  }
}

void JobStore::evict_contents(std::string_view keep) const {
  size_t total = 0;
  for (const auto& [id, e] : records_) {
    if (e.contents) total += e.doc_bytes;
  }
  while (total > kContentsBudget) {
    Entry* oldest = nullptr;
    for (auto& [id, e] : records_) {
      bool idle = e.contents && e.version == e.written && e.claim == 0 && id != keep && !deferred_.contains(id);
      if (idle && (!oldest || e.last_used < oldest->last_used)) oldest = &e;
    }
    if (!oldest) return;
    total -= oldest->doc_bytes;
    oldest->contents.reset();
  }
}

JobSnapshot JobStore::snapshot_of(const Entry& e) const {
  return JobSnapshot(e.head, e.pages, e.contents, e.version, e.doc_bytes);
}

void JobStore::changed(Entry& e) {
  e.version = next_version_++;
  e.head.updated_at = now_iso();
  e.delta_base = e.version;
  e.page_changes.clear();
}

void JobStore::changed_head(Entry& e) {
  e.version = next_version_++;
  e.head.updated_at = now_iso();
}

void JobStore::changed_page(Entry& e, size_t position) {
  changed_head(e);
  e.page_changes.emplace_back(e.version, position);
}

// ---- Writing -------------------------------------------------------------------

kelsa::Status JobStore::write_latest(std::string_view id, uint64_t version, const Edit* edit) {
  const std::string key(id);
  std::shared_ptr<WriteSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) return {};
    slot = it->second.slot;
  }
  std::lock_guard slot_lock(slot->mutex);
  if (slot->removed || (version != 0 && slot->written >= version)) return {};
  JobSnapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) return {};
    const Entry& e = it->second;
    if (e.written >= e.version || !e.contents) return {};  // nothing newer to write
    snapshot = snapshot_of(e);
  }
  auto started = Clock::now();
  std::optional<kelsa::Error> failure;
  std::string bytes;
  try {
    bytes = snapshot.document();
    if (bytes.size() > kMaxRecordBytes) throw kelsa::Raised(errors::too_large());
    write_job_file(key, bytes);
  } catch (const kelsa::Raised& raised) {
    failure = raised.error();
  } catch (const std::exception& e) {
    failure = errors::corrupt(e.what());
  }
  {
    std::lock_guard stats(stats_mutex_);
    ++stats_.writes;
    stats_.seconds += std::chrono::duration<double>(Clock::now() - started).count();
  }
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it != records_.end()) {
    Entry& e = it->second;
    if (failure) {
      e.write_error = failure;
      // Still under the job's write lock: no other write can carry it meanwhile.
      if (edit) take_back(e, *edit);
    } else {
      if (e.version == snapshot.version()) e.doc_bytes = bytes.size();
      e.written = std::max(e.written, snapshot.version());
      ++e.disk_generation;
      e.last_write = Clock::now();
      e.write_error.reset();
    }
  }
  if (failure) return *failure;
  slot->written = snapshot.version();
  return {};
}

void JobStore::write_now(std::string_view id, uint64_t version, const Edit* edit) {
  if (auto written = write_latest(id, version, edit); !written) throw kelsa::Raised(written.error());
}

void JobStore::write_now(const JobSnapshot& snapshot, const Meanwhile& meanwhile, const Edit* edit) {
  const std::string& id = snapshot.head().id;
  if (!meanwhile) return write_now(id, snapshot.version(), edit);
  // The write goes to the store's write pool while this thread makes the
  // answer; without a thread to spare, one follows the other here.
  std::promise<kelsa::Status> outcome;
  std::future<kelsa::Status> written = outcome.get_future();
  bool queued = write_pool_.submit([&] {
    try {
      outcome.set_value(write_latest(id, snapshot.version(), edit));
    } catch (...) {
      outcome.set_exception(std::current_exception());
    }
  });
  if (!queued) {
    write_now(id, snapshot.version(), edit);
    return meanwhile(snapshot);
  }
  try {
    meanwhile(snapshot);
  } catch (...) {
    written.wait();  // the write uses this frame's snapshot
    throw;
  }
  if (auto result = written.get(); !result) throw kelsa::Raised(result.error());
}

void JobStore::write_later(std::string_view id) {
  deferred_.emplace(id);
  writer_nudged_ = true;
  if (!writer_.joinable() && !stopping_) {
    try {
      writer_ = std::jthread([this](std::stop_token stop) { writer_loop(stop); });
    } catch (const std::system_error& e) {
      // The change is held and marked for writing: the next change tries
      // again, and flush() and closing write whatever is still deferred.
      logging::warn(kTarget, "无法启动任务记录的写入线程", {{"error", e.what()}, {"id", id}});
    }
  }
  writer_cv_.notify_one();
}

void JobStore::writer_loop(std::stop_token stop) {
  Lock lock(mutex_);
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<std::string> due;
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      auto entry = records_.find(*it);
      if (entry == records_.end()) {
        it = deferred_.erase(it);
        continue;
      }
      auto at = entry->second.last_write + kPageWriteInterval;
      if (at <= now) {
        due.push_back(*it);
        it = deferred_.erase(it);
      } else {
        next = next ? std::min(*next, at) : at;
        ++it;
      }
    }
    if (due.empty()) {
      writer_nudged_ = false;
      auto nudged = [this] { return writer_nudged_; };
      if (next) {
        writer_cv_.wait_until(lock, stop, *next, nudged);
      } else {
        writer_cv_.wait(lock, stop, nudged);
      }
      continue;
    }
    lock.unlock();
    for (const auto& id : due) {
      if (auto written = write_latest(id, 0); !written) {
        logging::warn(kTarget, "无法写入任务记录", {{"error", written.error().message()}, {"id", id}});
      }
    }
    lock.lock();
  }
}

void JobStore::stop_writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The stop wakes the writer's wait (it is registered with the stop token).
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  write_pool_.shutdown();
  flush();
}

void JobStore::flush() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : records_) {
      if (e.version > e.written) ids.push_back(id);
    }
    deferred_.clear();
  }
  for (const auto& id : ids) {
    if (auto written = write_latest(id, 0); !written) {
      logging::warn(kTarget, "无法写入任务记录", {{"error", written.error().message()}, {"id", id}});
    }
  }
}

JobStore::WriteStats JobStore::write_stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

// ---- Reading -------------------------------------------------------------------

JobSnapshot JobStore::snapshot(std::string_view id, std::string_view owner) const {
  Lock lock(mutex_);
  find_owned(id, owner);
  return snapshot_of(with_contents(lock, id));
}

JobPoll JobStore::poll(std::string_view id, std::string_view owner, std::optional<uint64_t> known) const {
  Lock lock(mutex_);
  if (find_owned(id, owner).version == known) return {JobPoll::Unchanged, *known, {}, {}};
  const Entry& e = with_contents(lock, id);
  JobPoll poll{JobPoll::Whole, e.version, snapshot_of(e), {}};
  if (known == e.version) {
    poll.kind = JobPoll::Unchanged;
  } else if (known && *known >= e.delta_base && *known < e.version) {
    poll.kind = JobPoll::Delta;
    for (const auto& [version, position] : e.page_changes) {
      if (version > *known) poll.changed_pages.push_back(position);
    }
    std::sort(poll.changed_pages.begin(), poll.changed_pages.end());
    poll.changed_pages.erase(std::unique(poll.changed_pages.begin(), poll.changed_pages.end()),
                             poll.changed_pages.end());
  }
  return poll;
}

JobRecord JobStore::get(std::string_view id, std::string_view owner) const { return snapshot(id, owner).record(); }

JobSummary JobStore::summary(std::string_view id, std::string_view owner) const {
  std::lock_guard lock(mutex_);
  return JobSummary::from(find_owned(id, owner).head);
}

std::vector<PageState> JobStore::page_states(std::string_view id, std::string_view owner) const {
  std::lock_guard lock(mutex_);
  return find_owned(id, owner).pages;
}

uint64_t JobStore::version(std::string_view id, std::string_view owner) const {
  std::lock_guard lock(mutex_);
  return find_owned(id, owner).version;
}

std::vector<JobSummary> JobStore::list(std::string_view owner) const {
  std::lock_guard lock(mutex_);
  std::vector<JobSummary> out;
  for (const auto& [id, e] : records_) {
    if (e.head.owner == owner) out.push_back(JobSummary::from(e.head));
  }
  std::sort(out.begin(), out.end(),
            [](const JobSummary& a, const JobSummary& b) { return a.created_at > b.created_at; });
  return out;
}

size_t JobStore::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

size_t JobStore::loaded() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                           [](const auto& item) { return item.second.contents != nullptr; }));
}

// ---- Changing ------------------------------------------------------------------

JobRecord JobStore::create(JobRecord record) {
  // Judged, and written, before it enters the map: no reader sees a job
  // without a file, and a record too large to read back is never written.
  std::string bytes = encode_document(record);
  if (bytes.size() > kMaxRecordBytes) throw kelsa::Raised(errors::too_large());
  fs::path dir = folder_for_writing(record.id);
  write_job_file(record.id, bytes);
  stamp_submitted(dir);
  JobRecord result = record;
  {
    std::lock_guard lock(mutex_);
    Entry entry;
    split(std::move(record), entry.head, entry.pages, entry.contents);
    entry.order = next_order_++;
    entry.version = entry.written = entry.delta_base = next_version_++;
    entry.doc_bytes = bytes.size();
    entry.last_write = Clock::now();
    entry.last_used = ++use_clock_;
    std::string id = entry.head.id;
    records_.insert_or_assign(id, std::move(entry));
    evict_contents(id);
  }
  wake();
  return result;
}

void JobStore::remove(std::string_view id, std::string_view owner) {
  std::shared_ptr<WriteSlot> slot;
  {
    std::lock_guard lock(mutex_);
    Entry& e = find_owned(id, owner);
    if (e.head.state == JobState::Running) throw kelsa::Raised(errors::running(std::string(kRefusedDelete)));
    refuse_if_moved();
    slot = e.slot;
    records_.erase(records_.find(id));
    deferred_.erase(std::string(id));
  }
  {
    // A write in progress ends first, and none follows: the folder is not made again.
    std::lock_guard slot_lock(slot->mutex);
    slot->removed = true;
  }
  if (int err = remove_tree(job_dir(id))) throw kelsa::Raised(errors::from_errno(err));
}

bool JobStore::with_folder(std::string_view id, const std::function<void(const fs::path&)>& work) {
  std::shared_ptr<WriteSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    slot = it->second.slot;
  }
  // The lock every removal takes, before its folder goes, to stop the writes.
  std::lock_guard slot_lock(slot->mutex);
  if (slot->removed) return false;
  work(job_dir(id));
  return true;
}

static bool expired(const JobRecord& r, int64_t now) {
  bool finished = r.state == JobState::Done || r.state == JobState::Failed || r.state == JobState::Cancelled;
  return finished && r.expires_at > 0 && r.expires_at <= now;
}

size_t JobStore::sweep_expired(int64_t now, const Kept& kept, std::vector<std::string>* removed_ids) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : records_) {
      if (expired(e.head, now)) ids.push_back(id);
    }
  }
  size_t removed = 0;
  for (const auto& id : ids) {
    // Asked outside the store's lock: the one who keeps the job may take
    // locks of its own.
    if (kept && kept(id)) continue;
    std::shared_ptr<WriteSlot> slot;
    {
      std::lock_guard lock(mutex_);
      auto it = records_.find(id);
      // Requeued or removed since the scan: no longer ours to sweep.
      if (it == records_.end() || !expired(it->second.head, now)) continue;
      try {
        refuse_if_moved();
      } catch (const kelsa::Raised& moved) {
        logging::warn(kTarget, "清理任务目录失败", {{"error", moved.error().message()}, {"id", id}});
        break;
      }
      slot = it->second.slot;
      records_.erase(it);
      deferred_.erase(id);
    }
    {
      std::lock_guard slot_lock(slot->mutex);
      slot->removed = true;
    }
    if (int err = remove_tree(job_dir(id))) {
      logging::warn(kTarget, "清理任务目录失败", {{"error", text::os_error(err)}, {"id", id}});
    } else {
      ++removed;
    }
    if (removed_ids) removed_ids->push_back(id);
  }
  return removed;
}

}  // namespace jobs
