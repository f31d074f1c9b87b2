// Shared between the job store's own files (record, fields, files, store,
// claims, edits); callers use jobs.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "store/jobs/jobs.hpp"

namespace jobs {

inline constexpr std::string_view kTarget = "kelsa_ocr_lib::jobs";

using Clock = std::chrono::steady_clock;

// Room kept for the small members a change may lengthen (a note, a time)
// when a change's size is judged before it is made.
inline constexpr size_t kSizeSlack = 4096;
// A change of `delta` bytes to a record of `doc_bytes` that would take it
// past its size limit is refused before anything changes.
inline void refuse_past_limit(size_t doc_bytes, long long delta) {
  if (static_cast<long long>(doc_bytes) + delta + static_cast<long long>(kSizeSlack) >
      static_cast<long long>(kMaxRecordBytes)) {
    throw kelsa::Raised(errors::too_large());
  }
}
// Page contents kept in memory for jobs nobody is using, in job.json bytes.
inline constexpr size_t kContentsBudget = 64 * 1024 * 1024;

// ---- The job-text rule ---------------------------------------------------------

// The one place the rule is written: the pages' texts in list order, each
// trimmed of Unicode white space, blank ones left out, joined by a blank
// line. `piece` receives the parts and the separators in turn: job_text()
// joins them, the writers write them as one JSON string, the size estimate
// counts what the writers write.
template <class TextAt, class Piece>
void job_text_pieces(size_t count, const TextAt& text_at, const Piece& piece) {
  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    std::string_view part = text::trim(text_at(i));
    if (part.empty()) continue;
    if (!first) piece(std::string_view("\n\n"));
    piece(part);
    first = false;
  }
}

// ---- The record's fields: reader, writers and sizes (job_json.cpp) -------------

// One page's members, wherever they are held.
struct PageView {
  uint32_t index;
  JobState state;
  const std::string& text;
  const json::Value& lines;
  const std::optional<std::string>& error;
  const std::optional<PageDimensions>& dimensions;
  const std::optional<json::Value>& segmentation;
  bool edited;
  std::optional<kelsa::FailureKind> error_kind;
};

// A page as the store holds it; without contents, its contents are empty.
PageView view_of(const PageState& state, const PageContent* content);

// With `keep_contents` false the pages' contents and the job text are checked
// but not kept.
JobRecord read_record_parts(std::string_view bytes, bool keep_contents);

// The size estimates: the document writer run into a counter over the part
// that changes, so that an estimate is what the written record grows by.
// A page's part of the document, to tell before a change whether the record
// would still fit.
size_t document_page_size(const PageView& p);
// Page `i` of `before` becoming `page`, with the job text following the pages.
long long page_change_bytes(const JobContents& before, size_t i, const PageState& old_state, const PageState& new_state,
                            const PageContent& page);
// The job text becoming `text` as a whole.
long long text_change_bytes(const JobContents& before, std::string_view text);
// The pages from `old_count` on added to a job's pages.
size_t pages_added_bytes(const std::vector<PageState>& pages, const JobContents& contents, size_t old_count);

// ---- Files (job_files.cpp) ---------------------------------------------------

// The document form, a failure to make it being a corrupt record.
std::string encode_document(const JobRecord& record);
[[nodiscard]] int remove_tree(const std::filesystem::path& dir);
[[nodiscard]] int read_prefix(int dirfd, const char* relative, size_t limit, std::string& buf, size_t& total);
// The order of jobs created in the same second is kept as the stored time of
// each job's `original`: stamped at creation, read at the next opening.
void stamp_submitted(const std::filesystem::path& job_dir);
int64_t submitted_ns(const std::filesystem::path& job_dir);
uint32_t done_count(const std::vector<PageState>& pages);
void split(JobRecord&& record, JobRecord& head, std::vector<PageState>& pages, std::shared_ptr<const JobContents>& out);
std::shared_ptr<const JobContents> read_contents(const std::filesystem::path& file, size_t count);

// ---- The store's entries (job_store.cpp and the files beside it) -------------

// Serialises the writes of one job's file and remembers the latest version on disk.
struct JobStore::WriteSlot {
  std::mutex mutex;
  uint64_t written = 0;
  bool removed = false;
};

struct JobStore::Entry {
  JobRecord head;  // pages and text left empty
  std::vector<PageState> pages;
  std::shared_ptr<const JobContents> contents;  // none: only in job.json
  uint64_t order = 0;  // submission order
  uint64_t claim = 0;  // the token of the run holding the job
  bool claim_unwritten = false;  // its last claim could not be written: the error says it waits
  uint64_t version = 0;  // of the latest change in memory
  // The changes since version `delta_base` are all in `page_changes`: a
  // record held at that version or later is brought up to date by the head
  // and the pages changed since (JobStore::poll). Any other change moves it.
  uint64_t delta_base = 0;
  std::vector<std::pair<uint64_t, size_t>> page_changes;  // version, position in pages
  uint64_t written = 0;  // of the latest change on disk
  uint64_t disk_generation = 0;  // counts this job's writes
  size_t doc_bytes = 0;  // job.json's size, as written or as changes since make it
  std::optional<kelsa::Error> write_error;  // of the latest deferred write
  Clock::time_point last_write{};
  uint64_t last_used = 0;
  std::shared_ptr<WriteSlot> slot = std::make_shared<WriteSlot>();
};

// The parts of an entry a change may touch, as they stood at one moment.
struct JobStore::Parts {
  JobRecord head;
  std::vector<PageState> pages;
  std::shared_ptr<const JobContents> contents;
  size_t doc_bytes = 0;
  uint64_t version = 0;
  uint64_t delta_base = 0;
  std::vector<std::pair<uint64_t, size_t>> page_changes;
};

// A change the caller answers for: what it found, and what it left.
struct JobStore::Edit {
  Parts before;
  Parts after;
};

}  // namespace jobs
