/*
 * Works through recognition jobs: a submitted file is copied into a job folder and queued, then
 * its pages are turned into images and recognised one by one by the engine behind the sidecar. The
 * loop claims one job at a time, runs it, and settles its record as done, failed or cancelled. The
 * job store is the state shared between the loop and its callers. A cancellation changes the
 * record first and then interrupts the engine call, and the running job learns of it by reading
 * the record again.
 */
#include "runner.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "account.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "sidecar.hpp"
#include "text.hpp"

namespace runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kInfoTimeout = 30s;
// Covers all pages of a file in one call, while the layout and page limits below apply to a single
// page.
constexpr std::chrono::milliseconds kRasterizeTimeout = 600s;
constexpr std::chrono::milliseconds kLayoutTimeout = 120s;
constexpr std::chrono::milliseconds kPageTimeout = 600s;

// The engine gets paths as UTF-8 text; a path without one is never sent.
std::optional<std::string> utf8_path(const fs::path& p) {
  std::string s = p.string();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string display(const fs::path& p) { return text::lossy_utf8(p.string()); }

// With the error code, a missing or unreachable file counts as not regular instead of throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string system_text(const std::error_code& ec) { return text::os_error(ec.value()); }

}  // namespace

// Keeps the engine's own "CANCELLED" apart from other errors, so that process_one settles the job
// as cancelled rather than failed.
Failure Failure::from_sidecar(const sidecar::SidecarError& error) {
  if (error.is_rpc_code("CANCELLED")) return cancelled();
  return with_message(error.display());
}

// Pads to at least three digits: 7 gives page-007.jpg, 1234 gives page-1234.jpg. The images in the
// job's pages folder must bear these names, since run_job and run_page look them up this way.
std::string page_file_name(uint32_t index) { return fmt::format("page-{:03}.jpg", index); }

void refresh_totals(jobs::JobRecord& record) { jobs::refresh_totals(record); }

// Gives a size only when both numbers are there and above zero; otherwise the page is stored
// without one.
std::optional<jobs::PageDimensions> page_dimensions(const json::Value& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("dimensions");
  if (it == result.end() || !it->is_object()) return std::nullopt;
  auto number = [&](const char* key) -> std::optional<double> {
    auto m = it->find(key);
    if (m == it->end() || !m->is_number()) return std::nullopt;
    return m->get<double>();
  };
  auto w = number("width");
  auto h = number("height");
  // Written as a negated comparison so that NaN is turned away too.
  if (!w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
  return jobs::PageDimensions{*w, *h};
}

// Names the first 12 pages at most, but counts them all: {2, 5} gives "2 页未识别成功（第 2、5 页）…", and 14
// pages give the count 14, twelve numbers and " 等". No failed pages give no note.
std::optional<std::string> failed_pages_note(const std::vector<uint32_t>& indexes) {
  if (indexes.empty()) return std::nullopt;
  std::string list;
  for (size_t i = 0; i < indexes.size() && i < 12; ++i) {
    if (i > 0) list += "、";
    list += std::to_string(indexes[i]);
  }
  const char* suffix = indexes.size() > 12 ? " 等" : "";
  return fmt::format("{} 页未识别成功（第 {}{} 页），可单独重试这些页", indexes.size(), list, suffix);
}

Runner::Runner(std::shared_ptr<jobs::JobStore> jobs, std::shared_ptr<sidecar::Sidecar> sidecar, std::string owner,
               fs::path settings_dir, std::shared_ptr<account::AccountStore> account)
    : owner_(std::move(owner)),
      settings_dir_(std::move(settings_dir)),
      jobs_(std::move(jobs)),
      sidecar_(std::move(sidecar)),
      account_(std::move(account)) {}

std::shared_ptr<Runner> Runner::new_with_settings(std::shared_ptr<jobs::JobStore> jobs,
                                                  std::shared_ptr<sidecar::Sidecar> sidecar, std::string owner,
                                                  fs::path settings_dir,
                                                  std::shared_ptr<account::AccountStore> account) {
  return std::shared_ptr<Runner>(
      new Runner(std::move(jobs), std::move(sidecar), std::move(owner), std::move(settings_dir), std::move(account)));
}

// ---- The loop -------------------------------------------------------------

void Runner::run_forever() {
  // Nobody requests a stop on this source, so the loop goes on for good.
  std::stop_source never;
  run(kSweepPeriod, never.get_token());
}

void Runner::run(std::chrono::steady_clock::duration period, std::stop_token stop) {
  // A stop request must end a wait for work at once.
  std::stop_callback on_stop(stop, [this] { jobs_->wake(); });
  // The first tick is due at start and taken at once, so the first sweep
  // comes one period after start.
  auto next_tick = std::chrono::steady_clock::now() + period;
  while (!stop.stop_requested()) {
    // Its answer isn't needed: with the queue empty, the wait below does the pausing.
    process_one();
    if (stop.stop_requested()) break;
    // An overdue tick is taken without waiting, so a queue that never empties can't hold off the
    // sweep. Otherwise the wait ends with work, which goes round again, or with false, which is
    // taken as the tick being due.
    bool tick = std::chrono::steady_clock::now() >= next_tick || !jobs_->wait_for_work_until(next_tick);
    if (stop.stop_requested()) break;
    if (!tick) continue;
    // Counting from the schedule, not from now, catches up overdue ticks one
    // per wait.
    next_tick += period;
    // With a period of 60 s and a first job that ends at 150 s, the ticks of 60 s and 120 s are
    // served in two successive passes, and the next is due at 180 s.
    size_t removed = jobs_->sweep_expired(jobs::now_ms());
    if (removed > 0) logging::info(kLogTarget, "清理过期任务", {{"removed", removed}});
  }
}

// Returns false only when there was nothing to claim; a job that failed or was cancelled still
// counts as processed.
bool Runner::process_one() {
  std::optional<jobs::JobRecord> claimed = jobs_->claim_next();
  if (!claimed) return false;
  const std::string id = claimed->id;
  logging::info(kLogTarget, "开始任务", {{"id", id}, {"pages", claimed->total_pages}});
  // No failure means that every page was tried, not that every page succeeded; finish_done sorts
  // that out.
  std::optional<Failure> outcome = run_job(*claimed);
  if (outcome && outcome->is_cancelled()) {
    logging::info(kLogTarget, "任务已取消", {{"id", id}});
    settle_cancelled(id);
  } else if (outcome) {
    logging::warn(kLogTarget, "任务失败", {{"id", id}, {"message", outcome->message}});
    try {
      jobs_->update(id, [&](jobs::JobRecord& r) {
        r.state = jobs::JobState::Failed;
        r.error = outcome->message;
        r.expires_at = jobs::expiry_ms();
      });
    } catch (const jobs::StoreError&) {
      // The record is gone or could not be written; the pass ends as usual.
    }
  } else {
    finish_done(id);
  }
  return true;
}

void Runner::finish_done(const std::string& id) {
  std::vector<uint32_t> not_done;
  try {
    // Read afresh, because the claimed record is a snapshot from before the pages were recognised.
    // If the reading fails, the list stays empty and the job is still marked done, without a note.
    jobs::JobRecord current = jobs_->get(id, owner_);
    for (const auto& p : current.pages) {
      if (p.state != jobs::JobState::Done) not_done.push_back(p.index);
    }
  } catch (const jobs::StoreError&) {
  }
  std::optional<std::string> note = failed_pages_note(not_done);
  try {
    jobs_->update(id, [&](jobs::JobRecord& r) {
      r.state = jobs::JobState::Done;
      // An empty note also clears an error left in the record by an earlier run.
      r.error = note;
      r.expires_at = jobs::expiry_ms();
    });
  } catch (const jobs::StoreError&) {
  }
  if (!not_done.empty()) {
    logging::warn(kLogTarget, "任务完成但有页面失败", {{"id", id}, {"failed_pages", not_done.size()}});
  } else {
    logging::info(kLogTarget, "任务完成", {{"id", id}});
  }
}

// A run that stopped as cancelled leaves a cancelled record as it is. When
// the engine itself answered "CANCELLED" for a job nobody cancelled, the
// record would otherwise stay running until the next start: end it
// cancelled, as a cancellation would have.
void Runner::settle_cancelled(const std::string& id) {
  try {
    // This early look spares a write in the usual case, where the cancellation has already changed
    // the record. The same test inside the update covers a change between the two.
    if (jobs_->get(id, owner_).state != jobs::JobState::Running) return;
    jobs_->update(id, [](jobs::JobRecord& r) {
      // Refuse (write nothing) when the record changed meanwhile.
      if (r.state != jobs::JobState::Running) throw jobs::StoreError(jobs::StoreError::Running);
      r.state = jobs::JobState::Cancelled;
      r.error.reset();
    });
  } catch (const jobs::StoreError&) {
  }
}

// ---- One job --------------------------------------------------------------

std::optional<Failure> Runner::run_job(const jobs::JobRecord& snapshot) {
  // The snapshot tells which pages were done before this run; whether the job has been cancelled
  // since is asked of the store each time. A page's failure is noted in the record and the next
  // page follows, while a failed rasterizing or store update ends the whole job.
  const std::string& id = snapshot.id;
  const fs::path dir = jobs_->job_dir(id);
  const fs::path original = dir / "original";
  const fs::path pages = dir / "pages";
  const fs::path first = pages / page_file_name(1);
  // With 12 pages the two images tested are page-001.jpg and page-012.jpg. A total of 0 is raised
  // to 1, so that a valid name is looked for.
  const fs::path last = pages / page_file_name(std::max<uint32_t>(snapshot.total_pages, 1));

  // A retried job reuses its images when the first and the last exist.
  if (!(is_regular(first) && is_regular(last)) && is_regular(original)) {
    std::error_code ec;
    // Clears what an incomplete earlier run left, so that old and new images don't mix.
    // symlink_status looks at the entry itself, so a link that leads nowhere is found and removed
    // as well.
    if (fs::symlink_status(pages, ec).type() != fs::file_type::not_found) fs::remove_all(pages, ec);
    settings::AppSettings s = settings::load(settings_dir_);
    auto input = utf8_path(original);
    auto output = utf8_path(pages);
    if (!input || !output) return Failure::with_message(std::string(kInvalidPathText));
    json::Value params = {{"input", *input},
                          {"outputDir", *output},
                          {"maxPagePixels", kMaxPagePixels},
                          {"maxPages", s.max_pages ? json::Value(*s.max_pages) : json::Value()}};
    // The job's id tags the call; cancel uses the same id to find and interrupt it.
    sidecar::CallResult r = sidecar_->call_tagged(id, "rasterize", std::move(params), kRasterizeTimeout);
    if (!r) {
      Failure f = Failure::from_sidecar(r.error());
      // An interrupted call may come back as an ordinary error. The record decides, so that a
      // cancelled job isn't reported as failed.
      if (is_cancelled(id)) return Failure::cancelled();
      return f;
    }
  }

  try {
    // A cancellation that came while no engine call was running had nothing to interrupt; it is
    // noticed here, and again before each page.
    if (jobs_->get(id, owner_).state == jobs::JobState::Cancelled) return Failure::cancelled();
  } catch (const jobs::StoreError& e) {
    return Failure::with_message(e.display());
  }

  for (const jobs::PageResult& page : snapshot.pages) {
    try {
      if (jobs_->get(id, owner_).state == jobs::JobState::Cancelled) return Failure::cancelled();
    } catch (const jobs::StoreError&) {
      // A record that can no longer be read (removed) stops like a cancelled one.
      return Failure::cancelled();
    }
    // On a retry, only the pages not yet done go to the engine.
    if (page.state == jobs::JobState::Done) continue;
    const uint32_t index = page.index;
    auto outcome = run_page(id, dir, index, snapshot.mode);
    if (auto* failure = std::get_if<Failure>(&outcome)) {
      if (failure->is_cancelled()) return Failure::cancelled();
      // As after rasterizing, the record is asked before the error is taken for the page's own.
      if (is_cancelled(id)) return Failure::cancelled();
      std::string error = failure->message;
      // Looks for the digits anywhere in the message, which is the only trace of the status code
      // at this point.
      if (error.find("502") != std::string::npos || error.find("503") != std::string::npos) error += kRetryHint;
      try {
        jobs_->update(id, [&](jobs::JobRecord& r) {
          for (auto& p : r.pages) {
            if (p.index == index) {
              p.state = jobs::JobState::Failed;
              p.error = error;
              break;
            }
          }
          // Done within the same update, so that the totals are written together with the page
          // state they count.
          runner::refresh_totals(r);
        });
      } catch (const jobs::StoreError& e) {
        return Failure::with_message(e.display());
      }
      continue;
    }
    const json::Value& result = std::get<json::Value>(outcome);
    std::string page_text;
    json::Value lines;
    std::optional<json::Value> segmentation;
    // Fields of the answer are optional: a missing text stays empty, missing lines stay null, and
    // a null segmentation is stored as none. The page counts as done all the same.
    if (result.is_object()) {
      if (auto t = result.find("text"); t != result.end() && t->is_string()) page_text = t->get<std::string>();
      if (auto l = result.find("lines"); l != result.end()) lines = *l;
      if (auto s = result.find("segmentation"); s != result.end() && !s->is_null()) segmentation = *s;
    }
    std::optional<jobs::PageDimensions> dimensions = page_dimensions(result);
    try {
      jobs_->update(id, [&](jobs::JobRecord& r) {
        for (auto& p : r.pages) {
          if (p.index == index) {
            p.state = jobs::JobState::Done;
            p.text = page_text;
            p.lines = lines;
            p.dimensions = dimensions;
            p.segmentation = segmentation;
            // Removes the message of an earlier failed attempt at this page.
            p.error.reset();
            break;
          }
        }
        runner::refresh_totals(r);
      });
    } catch (const jobs::StoreError& e) {
      return Failure::with_message(e.display());
    }
  }
  return std::nullopt;
}

// Returns the engine's raw answer or the failure, and leaves the record to run_job. Books mode
// sends the whole image in one call; otherwise a layout call comes first, and its answer and crops
// feed the recognition call.
std::variant<json::Value, Failure> Runner::run_page(std::string_view job_id, const fs::path& job_dir,
                                                    uint32_t index, jobs::OcrMode mode) {
  const fs::path image = job_dir / "pages" / page_file_name(index);
  auto image_text = utf8_path(image);
  if (!image_text) return Failure::with_message(std::string(kInvalidPathText));

  if (mode == jobs::OcrMode::Books) {
    json::Value params = {{"image", *image_text}, {"pageIndex", index}};
    sidecar::CallResult r = sidecar_->call_tagged(job_id, "ocr.document", std::move(params), kPageTimeout);
    if (!r) return Failure::from_sidecar(r.error());
    return std::move(r).value();
  }

  // A folder for each page, by its index, keeps the crops of different pages apart.
  const fs::path crops = job_dir / "crops" / std::to_string(index);
  auto crops_text = utf8_path(crops);
  if (!crops_text) return Failure::with_message(std::string(kInvalidPathText));
  json::Value layout_params = {
      {"image", *image_text}, {"outDir", *crops_text}, {"pageIndex", index}, {"maxPagePixels", kMaxPagePixels}};
  sidecar::CallResult layout = sidecar_->call_tagged(job_id, "layout.auto", std::move(layout_params), kLayoutTimeout);
  // A failed layout leaves its crops for the store's next opening to remove.
  if (!layout) return Failure::from_sidecar(layout.error());
  // The layout's answer is passed on as it came, without being looked into here.
  json::Value page_params = {
      {"image", *image_text}, {"cropsDir", *crops_text}, {"pageIndex", index}, {"layout", std::move(layout).value()}};
  sidecar::CallResult r = sidecar_->call_tagged(job_id, "ocr.page", std::move(page_params), kPageTimeout);
  // Comes before the result is tested, so that the crops go whether recognition succeeded or
  // failed.
  discard_crops(crops);
  if (!r) return Failure::from_sidecar(r.error());
  return std::move(r).value();
}

// A folder that was never made is no error. A failed removal is only logged, since the page's
// result doesn't depend on it.
void Runner::discard_crops(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  fs::remove_all(dir, ec);
  if (ec) logging::warn(kLogTarget, "清理裁切图失败", {{"error", system_text(ec)}, {"dir", display(dir)}});
}

// An unreadable record answers false, so the caller keeps the failure it already has. The check
// before each page in run_job treats the same case as a cancellation.
bool Runner::is_cancelled(std::string_view id) {
  try {
    return jobs_->get(id, owner_).state == jobs::JobState::Cancelled;
  } catch (const jobs::StoreError&) {
    return false;
  }
}

// ---- Submission and cancellation ------------------------------------------

jobs::JobRecord Runner::submit(const fs::path& source, std::string name, jobs::JobKind kind, jobs::OcrMode mode) {
  // The folder and the copy come before the record, so the loop can't claim a job whose file isn't
  // there yet. Working on a copy also lets the user change or delete the source while the job
  // waits. A failure on the way is thrown as a SubmitError.
  const std::string id = "job_" + text::uuid_v4_hex();
  const fs::path dir = jobs_->job_dir(id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw SubmitError(system_text(ec));
  const fs::path original = dir / "original";
  fs::copy_file(source, original, fs::copy_options::overwrite_existing, ec);
  if (ec) throw SubmitError(fmt::format("无法保存文件：{}", system_text(ec)));

  auto input = utf8_path(original);
  if (!input) throw SubmitError(std::string(kInvalidPathText));
  uint32_t pages = 1;
  // Carries no job tag, so a cancellation can't interrupt it.
  sidecar::CallResult info = sidecar_->call_with_timeout("rasterize.info", json::Value{{"input", *input}}, kInfoTimeout);
  if (info) {
    const json::Value& v = info.value();
    if (v.is_object()) {
      auto it = v.find("pages");
      // Takes whole numbers from 0 up; a fraction, a text or a negative number leaves the count at
      // 1.
      if (it != v.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0))) {
        uint64_t n = it->get<uint64_t>();
        // Zero, or a count beyond 32 bits, leaves the single page in place as well.
        if (n >= 1 && n <= UINT32_MAX) pages = static_cast<uint32_t>(n);
      }
    }
  } else {
    logging::warn(kLogTarget, "无法读取页数，按单页处理", {{"error", info.error().display()}, {"id", id}});
  }

  jobs::JobRecord record;
  record.id = id;
  record.owner = owner_;
  // Recorded only for jobs of the local owner, and only when the runner was given an account
  // store.
  if (owner_ == kLocalOwner && account_) record.account_fingerprint = account_->key_fingerprint();
  record.name = std::move(name);
  record.kind = kind;
  record.mode = mode;
  record.state = jobs::JobState::Queued;
  record.created_at = jobs::now_iso();
  record.updated_at = jobs::now_iso();
  record.total_pages = pages;
  record.done_pages = 0;
  record.pages.reserve(pages);
  // Pages count from 1, as the image names do.
  for (uint32_t i = 1; i <= pages; ++i) {
    jobs::PageResult p;
    p.index = i;
    p.state = jobs::JobState::Queued;
    record.pages.push_back(std::move(p));
  }
  record.expires_at = jobs::expiry_ms();
  try {
    return jobs_->create(std::move(record));
  } catch (const jobs::StoreError& e) {
    throw SubmitError(e.display());
  }
}

jobs::JobRecord Runner::cancel(std::string_view id) {
  // The record is changed before the engine call is interrupted. In the other order, run_job could
  // see the call fail while the job still read as running, and note a failed page. Errors of the
  // store pass on to the caller.
  jobs::JobRecord record = jobs_->cancel(id, owner_);
  if (record.state == jobs::JobState::Cancelled) {
    // Only a call serving this very job is interrupted: killing whatever runs
    // would fail another job's page or a submission's page count.
    bool stopped = sidecar_->abort_if_tagged(id);
    logging::info(kLogTarget, "任务已取消，中断当前识别", {{"id", id}, {"stopped", stopped}});
  }
  return record;
}

}  // namespace runner
