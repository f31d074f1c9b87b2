#include "store/jobs/jobs.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "store/jobs/jobs_internal.hpp"
#include "base/log.hpp"

namespace jobs {

// ---------------------------------------------------------------------------
// Claims: the runner takes the oldest queued job, fills in its pages and finishes it

namespace {

// The runner's copy of a claimed job: its head and each page's state, not
// the pages' contents, which the engine is about to give anew.
Claim claim_of(const JobSnapshot& snapshot, uint64_t token) {
  Claim claim;
  static_cast<JobRecord&>(claim) = snapshot.head();
  for (const auto& p : snapshot.pages()) {
    PageResult page;
    page.index = p.index;
    page.state = p.state;
    page.error = p.error;
    page.edited = p.edited;
    page.error_kind = p.error_kind;
    claim.pages.push_back(std::move(page));
  }
  claim.token = token;
  return claim;
}

// The note of a job whose claim could not be written: it stays queued and
// is tried again shortly, once the disk takes the write.
std::string claim_unwritten_note(const std::string& reason) {
  return fmt::format("任务状态未能写入磁盘：{}；腾出空间后自动开始", reason);
}

// A job whose claim could not be written stays queued and says why; the
// runner tries it again shortly. The log tells it once, not at every later
// try while the disk is full.
void leave_unclaimed(auto& entry, const std::string& id, const kelsa::Error& error) {
  if (!entry.claim_unwritten) logging::error(kTarget, "无法写入任务状态", {{"error", error.message()}, {"id", id}});
  entry.head.state = JobState::Queued;
  entry.claim = 0;
  entry.head.error = claim_unwritten_note(error.message());
  entry.claim_unwritten = true;
}

}  // namespace

std::optional<Claim> JobStore::claim_next() {
  Lock lock(mutex_);
  for (;;) {
    Entry* oldest = nullptr;
    std::string id;
    for (auto& [key, e] : records_) {
      if (e.head.state != JobState::Queued) continue;
      if (!oldest || std::tie(e.head.created_at, e.order) < std::tie(oldest->head.created_at, oldest->order)) {
        oldest = &e;
        id = key;
      }
    }
    if (!oldest) return std::nullopt;
    if (!oldest->contents) {
      try {
        with_contents(lock, id);
      } catch (const kelsa::Raised& raised) {
        // Its job.json cannot be read back any more: the job cannot run, and
        // must not keep the jobs behind it waiting.
        const std::string& message = raised.error().message();
        logging::error(kTarget, "无法读取任务记录", {{"error", message}, {"id", id}});
        auto it = records_.find(id);
        if (it != records_.end() && !it->second.contents) {
          it->second.head.state = JobState::Failed;
          it->second.head.error = message;
          it->second.head.error_kind = kelsa::FailureKind::Storage;
          it->second.version = next_version_++;
        }
      }
      continue;  // the lock was released meanwhile: choose again
    }
    Entry& e = *oldest;
    e.head.state = JobState::Running;
    // Written at last: the job no longer waits for the disk.
    if (std::exchange(e.claim_unwritten, false)) e.head.error.reset();
    e.claim = next_token_++;
    uint64_t token = e.claim;
    changed_head(e);
    JobSnapshot snapshot = snapshot_of(e);
    lock.unlock();
    if (auto written = write_latest(id, snapshot.version()); !written) {
      lock.lock();
      auto it = records_.find(id);
      if (it != records_.end() && it->second.claim == token) {
        leave_unclaimed(it->second, id, written.error());
        changed_head(it->second);
      }
      return std::nullopt;
    }
    return claim_of(snapshot, token);
  }
}


bool JobStore::holds_claim(std::string_view id, uint64_t token) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  return it != records_.end() && it->second.claim == token;
}

bool JobStore::store_page(std::string_view id, uint64_t token, PageResult page) {
  Lock lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.claim != token) return false;
  Entry& e = with_contents(lock, id);
  if (e.claim != token) return false;
  if (e.write_error) throw kelsa::Raised(*e.write_error);

  auto contents = std::make_shared<JobContents>(*e.contents);
  std::vector<PageState> pages = e.pages;
  long long delta = 0;
  std::optional<size_t> position;
  auto at = std::find_if(pages.begin(), pages.end(), [&](const PageState& p) { return p.index == page.index; });
  if (at != pages.end()) {
    size_t i = static_cast<size_t>(at - pages.begin());
    position = i;
    // A page recognised again is the engine's reading, no longer the user's.
    PageState state{page.index, page.state, std::move(page.error), page.state != JobState::Done && at->edited,
                    page.error_kind};
    // A page that is not done keeps what it had.
    auto content = page.state == JobState::Done
                       ? std::make_shared<const PageContent>(PageContent{std::move(page.text), std::move(page.lines),
                                                                         page.dimensions, std::move(page.segmentation)})
                       : contents->pages[i];
    delta = page_change_bytes(*contents, i, pages[i], state, *content);
    pages[i] = std::move(state);
    contents->pages[i] = std::move(content);
  }
  refuse_past_limit(e.doc_bytes, delta);
  // The job text follows the pages again.
  contents->text.reset();
  e.pages = std::move(pages);
  e.contents = std::move(contents);
  e.head.done_pages = done_count(e.pages);
  e.doc_bytes = static_cast<size_t>(static_cast<long long>(e.doc_bytes) + delta);
  // A poll brings the page's holder up to date with this page alone.
  if (position) {
    changed_page(e, *position);
  } else {
    changed(e);
  }
  write_later(id);
  return true;
}

std::optional<std::vector<PageState>> JobStore::plan_pages(std::string_view id, uint64_t token, uint32_t total,
                                                           uint32_t render_limit, const std::string& left_out_error) {
  Lock lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.claim != token) return std::nullopt;
  Entry& e = with_contents(lock, id);
  if (e.claim != token) return std::nullopt;
  auto contents = std::make_shared<JobContents>(*e.contents);
  std::vector<PageState> pages = e.pages;
  uint32_t target = std::min(total, kMaxJobPages);
  uint32_t highest = 0;
  for (const auto& p : pages) highest = std::max(highest, p.index);
  const size_t held = pages.size();
  for (uint32_t index = highest + 1; index <= target && pages.size() < kMaxJobPages; ++index) {
    pages.push_back(PageState{index, JobState::Queued, std::nullopt, false, std::nullopt});
    contents->pages.push_back(std::make_shared<const PageContent>());
  }
  size_t added = pages_added_bytes(pages, *contents, held);
  bool changed_any = pages.size() > held;
  for (auto& p : pages) {
    if (p.index > render_limit && p.state != JobState::Done) {
      if (p.state != JobState::Cancelled || p.error != left_out_error || p.error_kind) changed_any = true;
      p.state = JobState::Cancelled;
      p.error = left_out_error;
      p.error_kind.reset();
    }
  }
  if (!changed_any) return e.pages;
  if (e.doc_bytes + added + kSizeSlack > kMaxRecordBytes) throw kelsa::Raised(errors::too_large());
  e.pages = std::move(pages);
  e.contents = std::move(contents);
  e.head.total_pages = std::max<uint32_t>(e.head.total_pages, static_cast<uint32_t>(e.pages.size()));
  e.head.done_pages = done_count(e.pages);
  e.doc_bytes += added;
  changed(e);
  std::vector<PageState> planned = e.pages;
  uint64_t version = e.version;
  lock.unlock();
  write_now(id, version);
  return planned;
}

namespace {

// Nothing of the job's pages was read or corrected: they promise nothing.
bool nothing_read(const std::vector<PageState>& pages) {
  return std::none_of(pages.begin(), pages.end(),
                      [](const PageState& p) { return p.state == JobState::Done || p.edited; });
}

}  // namespace

bool JobStore::finish_claim(std::string_view id, uint64_t token, Ending ending) {
  Lock lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.claim != token) return false;
  Entry& e = with_contents(lock, id);
  if (e.claim != token) return false;
  e.claim = 0;
  if (ending.only_if_running && e.head.state != JobState::Running) return true;
  e.head.state = ending.state;
  e.head.error = std::move(ending.error);
  e.head.error_kind = ending.error_kind;
  if (ending.state == JobState::Done || ending.state == JobState::Failed) e.head.expires_at = expiry_ms();
  if (ending.without_pages && nothing_read(e.pages)) {
    e.pages.clear();
    auto contents = std::make_shared<JobContents>(*e.contents);
    contents->pages.clear();
    contents->text.reset();
    e.contents = std::move(contents);
    e.head.total_pages = 0;
    e.head.done_pages = 0;
    // A poll brings the page's holder the whole record, pages gone.
    changed(e);
  } else {
    changed_head(e);
  }
  uint64_t version = e.version;
  lock.unlock();
  write_now(id, version);
  return true;
}

void JobStore::wake() {
  {
    std::lock_guard lock(wake_mutex_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

bool JobStore::wait_for_work_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(wake_mutex_);
  if (!wake_cv_.wait_until(lock, deadline, [this] { return wake_pending_; })) return false;
  wake_pending_ = false;
  return true;
}

}  // namespace jobs
