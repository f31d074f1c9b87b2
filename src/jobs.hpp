// Job records, their JSON forms, and the job store on disk.
//
// A job is one submitted file (a PDF or an image) recognised page by page.
// Each job lives in <root>/<id>/job.json; the store keeps every record of one
// owner in memory behind one mutex, and every change rewrites the job's file
// while that mutex is held, so each file follows the order of the changes
// made in memory.
//
// Store operations report failures by throwing jobs::StoreError, whose what()
// is the text the page shows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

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

  static JobSummary from(const JobRecord& record);
  bool operator==(const JobSummary&) const = default;
};

// ---------------------------------------------------------------------------
// The store's error. what() is the display text.

class StoreError : public std::exception {
 public:
  enum Kind { NotFound, OwnedByOther, Running, Io, Corrupt };

  explicit StoreError(Kind kind, std::string detail = {});
  // Io carrying "<strerror> (os error N)".
  static StoreError from_errno(int errnum);

  Kind kind() const { return kind_; }
  // The text carried by Io and Corrupt; empty for the other cases.
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const { return display_; }

 private:
  Kind kind_;
  std::string detail_;
  std::string display_;
};

// The block edit's refusal of a job that is not done, carried by StoreError::Io.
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
std::optional<int64_t> parse_retention_hours(std::string_view text);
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
// donePages = pages in state done; text = job_text(pages).
void refresh_totals(JobRecord& record);

// ---------------------------------------------------------------------------

// Largest job.json accepted when the store is opened.
inline constexpr size_t kMaxRecordBytes = 8 * 1024 * 1024;

// Writes job.json at `path` through "job.tmp" beside it (flush, rename),
// without flushing the folder: the write-back made while the store opens.
void write_record(const std::filesystem::path& path, const JobRecord& record);

class JobStore {
 public:
  // A change handed to update(). It must make its checks, and throw a
  // StoreError to refuse, before it modifies the record: a refusal writes
  // nothing and leaves the record as the change found it.
  using Change = std::function<void(JobRecord&)>;

  // Creates the root folder, loads every record of `owner` (quarantining
  // damaged ones, requeueing interrupted ones) and removes leftover crops.
  static std::shared_ptr<JobStore> open_for_owner(const std::filesystem::path& root, std::string_view owner);

  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path job_dir(std::string_view id) const { return root_ / std::string(id); }

  // Atomically replaces <root>/<id>/job.json (".job-<id>.tmp", fsync,
  // rename, fsync of the folder). Takes no lock itself.
  void persist(const JobRecord& record) const;

  // Owner-scoped reads: copies, never references into the map.
  JobRecord get(std::string_view id, std::string_view owner) const;
  // Summaries of the owner's jobs, newest createdAt first.
  std::vector<JobSummary> list(std::string_view owner) const;

  // Writes the new record, then inserts it and wakes the runner.
  JobRecord create(JobRecord record);
  // Applies `change` under the lock, stamps updatedAt, writes the record while
  // still holding the lock and returns a copy. Compares no owner. After a
  // failed write the change stays in memory.
  JobRecord update(std::string_view id, const Change& change);
  // Queued or running jobs become cancelled; finished ones are returned as they are.
  JobRecord cancel(std::string_view id, std::string_view owner);
  // Removes a job that is not running, record and folder.
  void remove(std::string_view id, std::string_view owner);

  // The runner's side: the oldest queued job, marked running and written.
  std::optional<JobRecord> claim_next();
  // Returns once a wake-up is pending (using it up) or arrives.
  void wait_for_work();
  // As wait_for_work, but gives up at `deadline`; true when a wake-up was used.
  bool wait_for_work_until(std::chrono::steady_clock::time_point deadline);
  // Makes one wake-up pending; several in a row count as one.
  void wake();
  // Removes finished jobs with 0 < expiresAt <= now; returns how many folders went.
  size_t sweep_expired(int64_t now);

  // Record edits, each checked on a snapshot and again under the lock.
  JobRecord requeue(std::string_view id, std::string_view owner);
  JobRecord requeue_page(std::string_view id, std::string_view owner, uint32_t index);
  JobRecord update_page_text(std::string_view id, std::string_view owner, uint32_t index, std::string text);
  JobRecord update_block(std::string_view id, std::string_view owner, uint32_t index, std::string_view block_id,
                         std::string text);
  // The whole-text correction: sets `text` whatever the job's state.
  JobRecord set_text(std::string_view id, std::string text);

  // For tests and the benchmark: how many records are held.
  size_t size() const;

 private:
  explicit JobStore(std::filesystem::path root);
  void load_existing(std::string_view owner);
  void purge_stale_crops();

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, JobRecord, std::less<>> records_;

  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;
};

}  // namespace jobs
