// The runner's loop: a job claimed as soon as the one before it ends, a
// claim the disk refused tried again shortly, and the expiry sweep at each
// tick of its period.
#include "engine/runner.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "store/books/book_detach.hpp"

namespace runner {

namespace {

bool any_queued(const jobs::JobStore& store, const std::string& owner) {
  const std::vector<jobs::JobSummary> jobs = store.list(owner);
  return std::any_of(jobs.begin(), jobs.end(),
                     [](const jobs::JobSummary& job) { return job.state == jobs::JobState::Queued; });
}

}  // namespace

void Runner::run(std::chrono::steady_clock::duration period, std::stop_token stop) {
  stop_ = stop;
  // A stop request must end a wait for work at once.
  std::stop_callback on_stop(stop, [this] { jobs_->wake(); });
  // The first tick is due at start and taken at once, so the first sweep
  // comes one period after start.
  auto next_tick = std::chrono::steady_clock::now() + period;
  while (!stop.stop_requested()) {
    // The engine never idles while jobs wait: the next queued job is taken as
    // soon as one ends, however many were queued meanwhile.
    while (!stop.stop_requested() && process_one()) {
    }
    if (stop.stop_requested()) break;
    // A job still queued when none could be claimed had its claim refused
    // by the disk (full, say): it is tried again shortly, not at the next
    // tick, which may be minutes away.
    const auto now = std::chrono::steady_clock::now();
    const auto wake_at = any_queued(*jobs_, owner_) ? std::min(next_tick, now + claim_retry_delay_) : next_tick;
    bool tick = now >= next_tick || (!jobs_->wait_for_work_until(wake_at) && wake_at == next_tick);
    if (stop.stop_requested()) break;
    if (!tick) continue;
    // Counting from the schedule, not from now, catches up overdue ticks one
    // per wait.
    next_tick += period;
    size_t removed = sweep(jobs::now_ms());
    if (removed > 0) logging::info(kLogTarget, "清理过期任务", {{"removed", removed}});
  }
}

void Runner::keep_book_members(std::shared_ptr<books::JobDetacher> books) { books_ = std::move(books); }

size_t Runner::sweep(int64_t now) {
  if (!books_) return jobs_->sweep_expired(now);
  // A job a book lists is part of the user's book: it stays until the book
  // lets it go, and goes at the first sweep after that.
  std::vector<std::string> removed_ids;
  size_t removed = jobs_->sweep_expired(
      now, [&](std::string_view id) { return books_->lists_job(id); }, &removed_ids);
  // A book that took the job in the instant between the question and the
  // removal forgets it again, as after a deletion.
  for (const auto& id : removed_ids) {
    if (kelsa::Status detached = books_->detach_everywhere(id); !detached) {
      logging::warn(kLogTarget, "无法从书中移除过期任务", {{"error", detached.error().message()}, {"id", id}});
    }
  }
  return removed;
}

bool Runner::process_one() {
  std::optional<jobs::Claim> claimed = jobs_->claim_next();
  if (!claimed) return false;
  logging::info(kLogTarget, "开始任务", {{"id", claimed->id}, {"pages", claimed->total_pages}});
  end_run(*claimed, run_job(*claimed));
  return true;
}

}  // namespace runner
