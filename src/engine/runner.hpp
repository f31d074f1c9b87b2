// The job runner: one long-lived thread that takes queued jobs one at a time,
// has the engine render the submitted file and recognise every page, writes
// each page's outcome into the job record as it arrives, and ends the job
// done or failed. The same thread removes expired jobs on a fixed schedule.
//
// The runner also owns the two operations that create and stop jobs,
// submit() and cancel(). Every engine call the runner makes for a job is
// tagged with the job id, so a cancellation interrupts the engine only when
// the call in progress serves the cancelled job.
//
// The runner is built in stages, each in a file of runner/: the loop that
// claims jobs (claim), the rendering (render), the pages (pages), the end of
// a run (finish) and submission (submit). One job's run carries its state
// from stage to stage as a value (JobRun), never on the runner.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "store/jobs/jobs.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace sidecar {
class Sidecar;
}  // namespace sidecar
namespace account {
class AccountStore;
}
namespace books {
class JobDetacher;
}

namespace runner {

inline constexpr std::string_view kLogTarget = "kelsa_ocr_lib::runner";
inline constexpr std::string_view kLocalOwner = "local";
inline constexpr std::chrono::seconds kSweepPeriod{300};
// How soon a claim the disk refused is tried again.
inline constexpr std::chrono::seconds kClaimRetryDelay{5};
inline constexpr uint64_t kMaxPagePixels = 120'000'000;
inline constexpr std::string_view kRetryHint = "。可点「重试本页」。";
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";
// A job stopped because the engine hangs: after a page's time-out, the
// worker started afresh did not answer either.
std::string engine_hung_error(uint32_t index);
// A page whose result would make its job's record pass the store's limit.
inline constexpr const char* kResultTooLarge = "识别结果超出任务记录的大小上限（64 MiB），未保存";

// Why a job run or a page run stopped early: the error of their results
// (kelsa::Error), since a stop and a cancellation are outcomes of their own.
// Each is made as what it is: an error once made without its kind read as a
// cancellation, which ends a job quietly.
namespace failures {
// The user (or the engine on the user's word) cancelled the job (Cancelled).
kelsa::Error cancelled();
// The runner itself was asked to stop (the program is ending); the job is
// left as it is, for the next start to run again (Stopped).
kelsa::Error stopped();
// The text is the whole story (Failed), with what it means for a second
// try when that is known.
kelsa::Error with_message(std::string text, std::optional<kelsa::FailureKind> kind = std::nullopt);
// The engine's "CANCELLED" code is a cancellation; every other error is its
// text, of the kind kelsa::failure_kind tells (what the engine named; else
// an engine that ended, did not answer in time or could not be reached is a
// passing failure, one that named none or whose reply cannot be read the
// engine's fault). What the engine itself answered keeps its code.
kelsa::Error from_engine(const kelsa::Error& error);
// A failure of the job store (a full disk, a record that cannot be written),
// of the kind kelsa::failure_kind tells.
kelsa::Error from_store(const kelsa::Error& error);
}  // namespace failures

// A failure the file itself is the fault of: its job lists no page it
// promised, and a second try cannot help.
bool file_unreadable(const kelsa::Error& failure);

// The error of a job whose end could not be written to disk.
std::string unsaved_end_error(const std::string& reason);

// The result's "dimensions" when width and height are both numbers above 0.
std::optional<jobs::PageDimensions> page_dimensions(const json::Value& result);
// The note of a job that ended done with pages not done, or none.
std::optional<std::string> failed_pages_note(const std::vector<uint32_t>& indexes);
// The refusal of a document of more pages than one job may have.
std::string too_many_pages(uint64_t pages);
// The pages a rendering reports as not rendered ("failed"), with the engine's reason.
struct UnrenderedPage {
  std::string error;
  std::optional<kelsa::FailureKind> kind;
};
std::map<uint32_t, UnrenderedPage> unrendered_pages(const json::Value& result);
// Whether a rendering found the file damaged (cut short, or repaired).
bool damaged_file(const json::Value& result);
// The note of a job whose file is damaged: the pages lost with it, or
// (none lost) that what was read may be incomplete.
std::string damaged_file_note(const std::vector<uint32_t>& lost);
// A page past the page limit, not recognised: its error, and the job's note
// for such pages (`first` to `last`).
std::string left_out_error(uint64_t limit);
std::string left_out_note(uint64_t limit, uint32_t first, uint32_t last);

// How long the runner waits for the engine's answers: rendering, a page's
// layout and recognition, and the short question that tells whether a worker
// started afresh after a page's time-out answers at all.
struct EngineTimeouts {
  std::chrono::milliseconds rasterize{std::chrono::seconds(600)};
  std::chrono::milliseconds layout{std::chrono::seconds(120)};
  std::chrono::milliseconds page{std::chrono::seconds(600)};
  std::chrono::milliseconds answer{std::chrono::seconds(30)};
};

// One run of a job, handed from the rendering to the pages and the end of
// the run: the pages to run, as the rendering planned them, and what it
// found, which the note of the run's end tells.
struct JobRun {
  std::vector<jobs::PageState> pages;
  // The page limit the rendering applied; none when the run reused the
  // images of an earlier one.
  std::optional<uint64_t> render_limit;
  // Set when the rendering found the file damaged: the pages lost with it
  // (not rendered).
  std::optional<std::set<uint32_t>> damage;
};

class Runner {
 public:
  // `settings_dir`: where settings.json gives maxPages (empty for a runner
  // that only submits). Starts nothing.
  static std::shared_ptr<Runner> new_with_settings(std::shared_ptr<jobs::JobStore> jobs,
                                                   std::shared_ptr<sidecar::Sidecar> sidecar, std::string owner,
                                                   std::filesystem::path settings_dir,
                                                   std::shared_ptr<account::AccountStore> account);

  const std::string& owner() const { return owner_; }
  // Shorter waits for tests; set before the runner runs.
  void set_engine_timeouts(const EngineTimeouts& timeouts) { timeouts_ = timeouts; }
  void set_claim_retry_delay(std::chrono::milliseconds delay) { claim_retry_delay_ = delay; }
  const std::shared_ptr<jobs::JobStore>& jobs() const { return jobs_; }
  const std::shared_ptr<sidecar::Sidecar>& sidecar() const { return sidecar_; }

  // The runner thread's body, with a chosen sweep period (kSweepPeriod in
  // the program), until `stop` is requested. Jobs are taken one after
  // another until none is queued; then the loop waits for the store's
  // wake-up or the next tick of the period. Ticks keep the schedule counted
  // from the start: one that fell due while jobs ran completes the next wait
  // at once. A stop ends the wait at once, and a job in progress at its
  // engine call (which is killed) or before its next page: the job is left
  // running, its pages read so far kept, and the next start queues it again.
  void run(std::chrono::steady_clock::duration period, std::stop_token stop);

  // The books whose jobs the expiry sweep spares; none: every expired job goes.
  void keep_book_members(std::shared_ptr<books::JobDetacher> books);
  // Removes the expired jobs no book lists; how many went.
  size_t sweep(int64_t now);

  // Claims and runs at most one job; true when one was claimed.
  bool process_one();
  // Runs a claimed job, its rendering and then its pages: the run, for its
  // end to tell, or why it stopped early.
  kelsa::Result<JobRun> run_job(const jobs::Claim& claim);
  // One page through the engine: its result, or why it failed.
  kelsa::Result<json::Value> run_page(std::string_view job_id, const std::filesystem::path& job_dir, uint32_t index,
                                      jobs::OcrMode mode);
  void discard_crops(const std::filesystem::path& dir);
  // True once the run with `token` has lost its claim on the job (cancelled,
  // requeued, removed): it must stop, and nothing it writes lands.
  bool claim_lost(std::string_view id, uint64_t token);

  // Copies the file into a new job directory, asks the engine for the page
  // count and creates the queued job; or the refusal whose message is the
  // page's text: Os (the folder, the copy), Invalid (a path the engine cannot
  // be sent), TooLarge (too many pages), or the job store's own.
  kelsa::Result<jobs::JobRecord> submit(const std::filesystem::path& source, std::string name, jobs::JobKind kind,
                                        jobs::OcrMode mode);
  // Cancels a queued or running job (finished ones come back unchanged) and
  // interrupts the engine call in progress when it serves this job. Throws
  // the job store's refusal (a kelsa::Raised).
  jobs::JobRecord cancel(std::string_view id);

 private:
  Runner(std::shared_ptr<jobs::JobStore> jobs, std::shared_ptr<sidecar::Sidecar> sidecar, std::string owner,
         std::filesystem::path settings_dir, std::shared_ptr<account::AccountStore> account);
  // Renders the job's pages when their images are not all there, and brings
  // the job's pages to the count the rendering found; the run, with the
  // pages to run.
  kelsa::Result<JobRun> render(const jobs::Claim& claim);
  // Renders the job's original afresh: `run` gets the pages planned for the
  // rendered count, the page limit applied and the damage found; the pages
  // that did not render, with the engine's reason.
  kelsa::Result<std::map<uint32_t, UnrenderedPage>> render_afresh(const jobs::Claim& claim,
                                                                  const std::filesystem::path& dir, JobRun& run);
  // The engine's rendering of the job's original into its pages folder,
  // at most `limit` pages.
  kelsa::Result<json::Value> rasterize(const jobs::Claim& claim, const std::filesystem::path& dir, uint64_t limit);
  // The job's pages brought to the rendered count (those past the limit
  // left out); the pages as planned.
  kelsa::Result<std::vector<jobs::PageState>> plan_rendered_pages(const jobs::Claim& claim, uint32_t total,
                                                                  uint64_t limit);
  // Fails the planned pages the rendering could not make, each with the
  // engine's reason; the pages left to run.
  kelsa::Result<std::vector<jobs::PageState>> fail_unrendered_pages(
      const jobs::Claim& claim, std::vector<jobs::PageState> planned,
      const std::map<uint32_t, UnrenderedPage>& unrendered);
  // After a page that timed out (`page`), whether a fresh worker answers at
  // once; when it does not, why the job stops.
  kelsa::Status engine_answers_after(const jobs::Claim& claim, uint32_t index, const kelsa::Result<json::Value>& page);
  // Reads the run's pages one after another, each outcome written as it
  // comes; why the run stopped early.
  kelsa::Status run_pages(const jobs::Claim& claim, const JobRun& run);
  // Writes a page's outcome (a result the record cannot hold fails the page
  // instead); why the run must stop.
  kelsa::Status store_outcome(const jobs::Claim& claim, jobs::PageResult page);
  // A page whose result the record cannot hold, stored failed in its place.
  kelsa::Status store_too_large(const jobs::Claim& claim, uint32_t index);
  // Ends the run as it came out: done, failed, cancelled, or left running
  // for the next start when the runner stopped.
  void end_run(const jobs::Claim& claim, const kelsa::Result<JobRun>& run);
  void finish_done(const jobs::Claim& claim, const JobRun& run);
  void settle_cancelled(const std::string& id, uint64_t token);
  void record_unsaved_end(const std::string& id, const kelsa::Error& error);

  std::string owner_;
  std::filesystem::path settings_dir_;
  std::shared_ptr<jobs::JobStore> jobs_;
  std::shared_ptr<sidecar::Sidecar> sidecar_;
  std::shared_ptr<account::AccountStore> account_;
  std::shared_ptr<books::JobDetacher> books_;
  EngineTimeouts timeouts_;
  std::chrono::milliseconds claim_retry_delay_{kClaimRetryDelay};
  // The stop of run(), seen by the job in progress; never requested for a
  // runner driven through process_one() alone.
  std::stop_token stop_;
};

}  // namespace runner
