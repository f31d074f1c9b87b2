// Job records, their JSON forms, and the job store on disk.
//
// A job is one submitted file (a PDF or an image) recognised page by page.
// Each job lives in <root>/<id>/job.json. The store keeps every record of one
// owner in memory behind one mutex, all but the pages' contents, which are
// read from job.json when needed; changes are made in memory under the mutex
// and written outside it, one write at a time per job, the latest winning.
//
// Store operations report failures by throwing a kelsa::Raised holding one of
// the jobs::errors below, whose message is the text the page shows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/executor.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace jobs {

// ---------------------------------------------------------------------------
// Enumerations: lower-case words on disk and on the wire.

enum class JobState { Queued, Running, Done, Failed, Cancelled };
enum class JobKind { Pdf, Image };
// "paddle" is an older name of Books and is read as it; only "tibetan" and
// "books" are ever written.
enum class OcrMode { Tibetan, Books };

std::string_view to_string(JobState state);
std::string_view to_string(JobKind kind);
std::string_view to_string(OcrMode mode);
std::optional<JobState> parse_job_state(std::string_view text);
std::optional<JobKind> parse_job_kind(std::string_view text);
std::optional<OcrMode> parse_ocr_mode(std::string_view text);
// The mode member of a stored record: "tibetan", or "books" and its older name
// "paddle"; anything else fails the reader.
OcrMode read_ocr_mode(json::Reader& r);

// ---------------------------------------------------------------------------
// Records. Plain values: copying a record copies everything, pages included.

struct PageDimensions {
  double width = 0;
  double height = 0;
  bool operator==(const PageDimensions&) const = default;
};

struct PageResult {
  uint32_t index = 0;  // 1 for the first page
  JobState state = JobState::Queued;
  std::string text;
  // The engine's lines exactly as returned (objects keep sorted keys); null
  // until the page is recognised.
  json::Value lines;
  std::optional<std::string> error;
  std::optional<PageDimensions> dimensions;
  // The engine's layout segmentation as returned; never holds a JSON null
  // (a null reads as none).
  std::optional<json::Value> segmentation;
  // The user corrected the page (its text or a block): a retry of the job
  // leaves it as it is, and only a retry of this page recognises it again.
  // Written as "edited": true, and left out when false.
  bool edited = false;
  // What `error` means for a second try (kelsa::FailureKind), when it is
  // known: written as "errorKind" beside it, and left out when none, so
  // records written before it existed read as they were.
  std::optional<kelsa::FailureKind> error_kind;
  bool operator==(const PageResult&) const = default;
};

struct JobRecord {
  std::string id;
  std::string owner;
  std::optional<std::string> account_fingerprint;
  std::string name;
  JobKind kind = JobKind::Pdf;
  OcrMode mode = OcrMode::Tibetan;
  JobState state = JobState::Queued;
  std::string created_at;
  std::string updated_at;
  uint32_t total_pages = 0;
  uint32_t done_pages = 0;
  std::vector<PageResult> pages;
  std::string text;
  std::optional<std::string> error;
  // Epoch milliseconds after which a finished job is swept; 0 means never.
  int64_t expires_at = 0;
  // As a page's: what `error` means for a second try; left out when none.
  std::optional<kelsa::FailureKind> error_kind;
  bool operator==(const JobRecord&) const = default;
};

struct JobSummary {
  std::string id;
  std::string name;
  JobKind kind = JobKind::Pdf;
  OcrMode mode = OcrMode::Tibetan;
  JobState state = JobState::Queued;
  uint32_t total_pages = 0;
  uint32_t done_pages = 0;
  double progress = 0.0;  // done / total as a fraction, not clamped; 0 without pages
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> error;
  std::optional<kelsa::FailureKind> error_kind;  // written only when known

  static JobSummary from(const JobRecord& record);
  bool operator==(const JobSummary&) const = default;
};

// ---------------------------------------------------------------------------
// The store's failures, each a kelsa::Error whose message is what the page
// shows; the operations throw them as a kelsa::Raised.

namespace errors {
// NotFound, "任务不存在".
kelsa::Error not_found();
// OwnedByOther, "任务属于其他用户".
kelsa::Error owned_by_other();
// Running: the job is running and refuses `refused` ("任务正在运行，无法{refused}"),
// which cause() keeps.
kelsa::Error running(std::string refused);
// NotDone: an edit that needs a finished job (a block edit) on one that is not.
kelsa::Error not_done();
// Os, a disk's failure: "存储错误：<strerror> (os error N)", the system's
// text kept in cause() and the errno in os_error().
kelsa::Error from_errno(int errnum);
// Corrupt, a stored record that cannot be read back: "任务记录损坏：{cause}".
kelsa::Error corrupt(std::string cause);
// TooLarge: the record would pass its size limit and is not saved.
kelsa::Error too_large();
// Refused: a line edit of a page whose text was saved whole, its lines no
// longer those of its blocks; the line edit would throw the saved text away.
kelsa::Error saved_whole();
// Os, with no errno: the store's folder `folder` is no longer where the store opened it
// (the data folder moved or removed while the program ran); nothing is
// written where its path now leads.
kelsa::Error folder_moved(const std::filesystem::path& folder);
}  // namespace errors

// What a correction of a running job refuses (errors::running): the page's
// text, its block or the job's text is not saved. Running says what it
// refused, as a deletion's refusal says "删除".
inline constexpr std::string_view kRefusedSave = "保存修改";
// What a retry of a running job (or of one of its pages) refuses.
inline constexpr std::string_view kRefusedRetry = "重试";
// What a deletion of a running job refuses.
inline constexpr std::string_view kRefusedDelete = "删除";
// The block edit's refusal of a job that is not done (errors::not_done).
inline constexpr std::string_view kNotDoneRefusal = "任务尚未完成，无法编辑";
// The error of a job found running when the store is opened.
inline constexpr std::string_view kInterruptedError = "上次运行被中断，已重新排队";

// ---------------------------------------------------------------------------
// Clock and retention.

// Milliseconds since 1970-01-01T00:00:00Z; 0 for a clock set before then.
int64_t now_ms();
// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_iso();
// The same form for a given instant (negative values count as 0).
std::string iso_from_ms(int64_t ms);
// Hours from KELSA_OCR_JOB_TTL_HOURS, present only when greater than 0.
std::optional<int64_t> retention_hours();
// Parses a retention text as retention_hours() does with the variable's value.
std::optional<int64_t> parse_retention_hours(std::string_view raw);
// expiresAt for a job stamped now: 0 without retention, saturating otherwise.
int64_t expiry_ms();

// ---------------------------------------------------------------------------
// JSON forms.

// job.json: members in declaration order, nulls written, two-space
// indentation, no final line feed.
std::string to_document(const JobRecord& record);
// The dynamic value (objects in ascending key order), for whole-job replies.
json::Value to_value(const JobRecord& record);
json::Value to_value(const PageResult& page);
// json::compact(to_value(record)), written straight from the record.
std::string value_text(const JobRecord& record);
// Compact summary forms, members in declaration order.
std::string summary_json(const JobSummary& summary);
std::string summary_json(const std::vector<JobSummary>& summaries);
json::Ordered summary_ordered(const JobSummary& summary);

// Reads one job.json strictly; throws json::Error with line and column.
JobRecord read_record(std::string_view bytes);

// ---------------------------------------------------------------------------
// Text of a job built from its pages.

// The pages' texts in list order, each trimmed of Unicode white space, blank
// ones left out, joined with "\n\n".
std::string job_text(const std::vector<PageResult>& pages);

// ---------------------------------------------------------------------------

// The largest job.json the store reads, and so the largest it writes: a
// change or a new job that would pass it is refused before anything is
// written. A densely written page takes 24 to 60 KB of it.
inline constexpr size_t kMaxRecordBytes = 64 * 1024 * 1024;
// The most pages one job has: as many of the densest pages as the record
// holds, with a tenth to spare for corrections (1,000 pages of 30 lines of
// 150 letters, 50 KB each, take 55 MB of the 67). A document of more pages
// is refused, not cut short part-way.
inline constexpr uint32_t kMaxJobPages = 1'000;
// The runner's page results reach job.json at most this often: a job whose
// pages come faster than a write takes is not rewritten for every page. A
// kill loses at most the pages of one interval, which the next start reads again.
inline constexpr std::chrono::milliseconds kPageWriteInterval{1000};
// At most this many edits are written alongside their answers at once; the
// next waits for one of them (its answer is made meanwhile all the same).
inline constexpr size_t kWriteThreads = 4;

// Writes job.json at `path` through "job.tmp" beside it (flush, rename),
// without flushing the folder: the write-back made while the store opens.
void write_record(const std::filesystem::path& path, const JobRecord& record);

// What the store keeps of a page at all times; the rest (text, lines, size,
// segmentation) is read from job.json when it is needed.
struct PageState {
  uint32_t index = 0;
  JobState state = JobState::Queued;
  std::optional<std::string> error;
  bool edited = false;
  std::optional<kelsa::FailureKind> error_kind;
  bool operator==(const PageState&) const = default;
};

// The page members read from job.json on demand, shared between the store
// and the snapshots taken of it; never changed once shared.
struct PageContent {
  std::string text;
  json::Value lines;
  std::optional<PageDimensions> dimensions;
  std::optional<json::Value> segmentation;
};

struct JobContents {
  std::vector<std::shared_ptr<const PageContent>> pages;  // in the order of the record's pages
  std::shared_ptr<const std::string> text;  // the job text
};

// A record as it stood at one moment. Taking one copies no page: it shares
// the store's page contents, which are never changed in place.
class JobSnapshot {
 public:
  JobSnapshot() = default;
  JobSnapshot(JobRecord head, std::vector<PageState> pages, std::shared_ptr<const JobContents> contents,
              uint64_t version, size_t size_hint = 0)
      : head_(std::move(head)),
        pages_(std::move(pages)),
        contents_(std::move(contents)),
        version_(version),
        size_hint_(size_hint) {}

  // Every member but `pages` and `text`.
  const JobRecord& head() const { return head_; }
  const std::vector<PageState>& pages() const { return pages_; }
  // Changes with every change of the record.
  uint64_t version() const { return version_; }
  // The whole record, copied.
  JobRecord record() const;
  // to_document(record()) and value_text(record()), without the copy.
  std::string document() const;
  std::string value_text() const;
  // The value form without `text`, with only the pages at `positions` (in
  // that order): what a holder of an earlier version needs (JobStore::poll).
  std::string delta_text(const std::vector<size_t>& positions) const;

 private:
  JobRecord head_;
  std::vector<PageState> pages_;
  std::shared_ptr<const JobContents> contents_;
  uint64_t version_ = 0;
  size_t size_hint_ = 0;  // about the size of job.json, to write the texts without growing them
};

// What a poll of a job finds against the version the page holds: nothing
// changed, the changes (the head and the pages changed since, when no other
// change came between) or the whole record.
struct JobPoll {
  enum Kind { Unchanged, Delta, Whole };
  Kind kind = Whole;
  uint64_t version = 0;
  JobSnapshot snapshot;  // Delta and Whole
  std::vector<size_t> changed_pages;  // Delta: positions in the record's pages, ascending
};

// The claimed job handed to the runner, with the token its writes carry;
// its pages carry their index, state and error only.
struct Claim : JobRecord {
  uint64_t token = 0;
};

class JobStore {
 public:
  // A change handed to update(). It must make its checks, and throw a
  // kelsa::Raised to refuse, before it modifies the record: a refusal writes
  // nothing and leaves the record as the change found it.
  using Change = std::function<void(JobRecord&)>;

  // Creates the root folder, loads every record of `owner` (quarantining
  // damaged ones, requeueing interrupted ones) and removes leftover crops.
  static std::shared_ptr<JobStore> open_for_owner(const std::filesystem::path& root, std::string_view owner);
  // Writes what is still waiting for its write.
  ~JobStore();

  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path job_dir(std::string_view id) const { return root_ / std::string(id); }
  // Refuses (errors::folder_moved) when the root's path no longer leads to
  // the folder the store opened; every write and removal asks first, and so
  // does whoever makes a job's folder beside the store (a submission).
  void refuse_if_moved() const;
  // What the opening could not load and set aside, one text each for the
  // user, saying where the damaged record now is.
  const std::vector<std::string>& damage_notices() const { return damage_notices_; }

  // Atomically replaces <root>/<id>/job.json (".job-<id>.tmp", fsync,
  // rename, fsync of the folder). Refuses a record over kMaxRecordBytes.
  void persist(const JobRecord& record) const;

  // Owner-scoped reads. get() copies the whole record; the others read only
  // what is kept in memory, or share the pages.
  JobRecord get(std::string_view id, std::string_view owner) const;
  JobSummary summary(std::string_view id, std::string_view owner) const;
  std::vector<PageState> page_states(std::string_view id, std::string_view owner) const;
  uint64_t version(std::string_view id, std::string_view owner) const;
  JobSnapshot snapshot(std::string_view id, std::string_view owner) const;
  // Against the version `known` the caller holds of the job (none: it holds nothing).
  JobPoll poll(std::string_view id, std::string_view owner, std::optional<uint64_t> known) const;
  // Summaries of the owner's jobs, newest createdAt first.
  std::vector<JobSummary> list(std::string_view owner) const;

  // Writes the new record, then inserts it and wakes the runner.
  JobRecord create(JobRecord record);
  // Applies `change` under the lock, stamps updatedAt, and writes the record
  // outside the lock before it returns a copy. Compares no owner. After a
  // failed write the change stays in memory (unlike the edits below): the
  // runner shows so the end of a run it could not write.
  JobRecord update(std::string_view id, const Change& change);
  // Queued or running jobs become cancelled (a run loses its claim);
  // finished ones are returned as they are.
  JobRecord cancel(std::string_view id, std::string_view owner);
  // Removes a job that is not running, record and folder.
  void remove(std::string_view id, std::string_view owner);
  // Runs `work` with the job's folder while no removal of the job can take
  // it away: a removal waits for `work` to end, and once one has begun
  // `work` is not run (false). For what other modules keep in a job's folder
  // (the API's downloads), which must never make a removed folder again.
  bool with_folder(std::string_view id, const std::function<void(const std::filesystem::path&)>& work);

  // The runner's side. A claim marks the oldest queued job (the first
  // submitted among those of the same second) running; the run's writes
  // carry the claim's token and are dropped once the claim is lost: the job
  // was cancelled, requeued, removed or claimed again meanwhile.
  std::optional<Claim> claim_next();
  bool holds_claim(std::string_view id, uint64_t token) const;
  // One page's outcome, with donePages and the job text rebuilt; written
  // within kPageWriteInterval. A page that is not done keeps its text,
  // lines, size and segmentation: only its state and error change. False
  // when the claim is lost. Throws errors::too_large when the record would
  // pass the limit (nothing changed), or the error of an earlier page's
  // failed write.
  bool store_page(std::string_view id, uint64_t token, PageResult page);
  // After rendering: the job gets `total` pages (at most kMaxJobPages; new
  // ones queued), and pages past `render_limit` that are not done are left
  // out with `left_out_error`. Written before it returns; the pages as they
  // are then, or none when the claim is lost.
  std::optional<std::vector<PageState>> plan_pages(std::string_view id, uint64_t token, uint32_t total,
                                                   uint32_t render_limit, const std::string& left_out_error);
  // Ends the run: the job's state and note, written before it returns. A
  // running job ends `state`; with `only_if_running` another state is kept.
  // False when the claim was lost.
  struct Ending {
    JobState state = JobState::Done;
    std::optional<std::string> error;
    std::optional<kelsa::FailureKind> error_kind;
    bool only_if_running = false;
    // The file has no page to read (it cannot be read at all): the job lists
    // none, unless a page was read or corrected before, which stays.
    bool without_pages = false;
  };
  bool finish_claim(std::string_view id, uint64_t token, Ending ending);
  bool finish_claim(std::string_view id, uint64_t token, JobState state, std::optional<std::string> error,
                    bool only_if_running = false) {
    return finish_claim(id, token, Ending{state, std::move(error), std::nullopt, only_if_running});
  }
  // Returns once a wake-up is pending (using it up) or arrives, or at
  // `deadline`; true when a wake-up was used.
  bool wait_for_work_until(std::chrono::steady_clock::time_point deadline);
  // Makes one wake-up pending; several in a row count as one.
  void wake();
  // Removes finished jobs with 0 < expiresAt <= now, but those `kept`
  // answers true for (it is asked without the store's lock, just before the
  // job would go); returns how many folders went, and adds the id of every
  // job it removed to `removed_ids`.
  using Kept = std::function<bool(std::string_view id)>;
  size_t sweep_expired(int64_t now, const Kept& kept = nullptr, std::vector<std::string>* removed_ids = nullptr);

  // Record edits, each checked on the record held and refused, with nothing
  // changed, when the record would pass the limit, and taken back when their
  // write fails. A retry of the job leaves the pages the user corrected as
  // they are; a retry of one page recognises it again whatever it holds. A
  // text or block edit marks its page edited. A page's text saved whole gives
  // its lines to the page's blocks where their counts agree; where they do
  // not, a block edit of that page is refused (errors::saved_whole).
  JobRecord requeue(std::string_view id, std::string_view owner);
  JobRecord requeue_page(std::string_view id, std::string_view owner, uint32_t index);
  // `meanwhile`, when given, runs with the changed record while it is
  // written (the page's answer is a second serialisation of a record that may
  // be tens of megabytes); the edit's failure is thrown after it.
  using Meanwhile = std::function<void(const JobSnapshot&)>;
  JobSnapshot edit_page_text(std::string_view id, std::string_view owner, uint32_t index, std::string text,
                             const Meanwhile& meanwhile = nullptr);
  JobSnapshot edit_block(std::string_view id, std::string_view owner, uint32_t index, std::string_view block_id,
                         const std::string& text, const Meanwhile& meanwhile = nullptr);
  // The whole-text correction: sets `text` of a job that is neither running
  // nor queued (a run writes the text its pages make).
  JobRecord set_text(std::string_view id, std::string text);

  // Writes every change still waiting for its write, now.
  void flush();

  // For tests and the benchmarks: how many records are held, how many have
  // their pages in memory, and the store's writes so far.
  size_t size() const;
  size_t loaded() const;
  struct WriteStats {
    size_t writes = 0;
    double seconds = 0;
  };
  WriteStats write_stats() const;

 private:
  struct Entry;
  struct WriteSlot;
  struct Parts;
  struct Edit;
  using Lock = std::unique_lock<std::mutex>;
  using Records = std::map<std::string, Entry, std::less<>>;

  explicit JobStore(std::filesystem::path root);
  // The names of the job folders found (a record of a job's, loaded or not,
  // or one set aside as damaged under its new name).
  std::vector<std::string> load_existing(std::string_view owner);
  // The held form of a record read at opening: its pages' states without
  // their contents, the next version, as written.
  Entry loaded_entry(JobRecord record, size_t doc_bytes);
  // Gives the loaded jobs their submission order.
  void number_by_submission(Records& loaded);
  void purge_stale_crops(const std::vector<std::string>& names);

  Entry& find(std::string_view id) const;
  Entry& find_owned(std::string_view id, std::string_view owner) const;
  // The entry with its page contents in memory, read from job.json when
  // they are not; the lock may be released meanwhile.
  Entry& with_contents(Lock& lock, std::string_view id) const;
  void evict_contents(std::string_view keep) const;
  JobSnapshot snapshot_of(const Entry& entry) const;
  // Marks the entry changed: a new version and updatedAt. After changed()
  // a poll sends the whole record; after changed_head() (only members
  // other than pages and text changed) or changed_page() (one page, and the
  // job text following the pages) the changes since an earlier version.
  void changed(Entry& entry);
  void changed_head(Entry& entry);
  void changed_page(Entry& entry, size_t position);
  // The job's folder, made when missing, for a write.
  std::filesystem::path folder_for_writing(std::string_view id) const;
  // The one way a record reaches the disk: `bytes` replace <root>/<id>/job.json.
  void write_job_file(std::string_view id, std::string_view bytes) const;
  // Writes the record's latest state unless `version` or a later one is on
  // disk already; fails with the store's error. When it fails, `edit` (the
  // change the caller answers for) is taken back before another write can
  // carry it.
  kelsa::Status write_latest(std::string_view id, uint64_t version, const Edit* edit = nullptr);
  // write_latest, throwing the failure; `meanwhile` runs with `snapshot` during the write.
  void write_now(std::string_view id, uint64_t version, const Edit* edit = nullptr);
  void write_now(const JobSnapshot& snapshot, const Meanwhile& meanwhile, const Edit* edit);
  // What of the entry a change may touch, as it stands.
  static Parts parts_of(const Entry& entry);
  // Takes back a change whose write failed: what is still as the change left
  // it returns to what it was, and a change made since stays.
  void take_back(Entry& entry, const Edit& edit);
  // Takes the entry's snapshot after a change of `before`, releases the lock
  // and writes the record at once (taking the change back when the write
  // fails); the record written.
  JobRecord write_released(Lock& lock, const Entry& entry, std::string_view id, Parts before);
  // Puts an edited copy of page `i` in place (refused when the record would
  // pass its size limit), releases the lock and writes the record at once.
  JobSnapshot replace_page(Lock& lock, Entry& entry, size_t i, PageState state, std::shared_ptr<PageContent> page,
                           const Meanwhile& meanwhile);
  // A deferred write, made by the writer thread within kPageWriteInterval.
  void write_later(std::string_view id);
  void writer_loop(std::stop_token stop);
  void stop_writer();

  std::filesystem::path root_;
  // What the root's path led to when the store opened it.
  std::optional<files::FileId> root_id_;
  std::vector<std::string> damage_notices_;  // set while opening, then never changed
  mutable std::mutex mutex_;
  mutable Records records_;
  uint64_t next_version_ = 1;
  uint64_t next_order_ = 1;
  uint64_t next_token_ = 1;
  mutable uint64_t use_clock_ = 0;

  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;

  // Deferred writes; guarded by mutex_. The writer thread starts with the
  // first deferred write and is stopped and joined when the store closes.
  std::set<std::string, std::less<>> deferred_;
  std::condition_variable_any writer_cv_;
  bool writer_nudged_ = false;  // a deferred write came since the writer last looked
  bool stopping_ = false;
  std::jthread writer_;

  mutable std::mutex stats_mutex_;
  WriteStats stats_;

  // Writes made while their command makes its answer (see Meanwhile). Last,
  // so that its threads are gone before anything they use.
  executor::Executor write_pool_{"job-write", kWriteThreads};
};

}  // namespace jobs
