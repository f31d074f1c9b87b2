// The runner's finishing stage: a run ends done, with a note of the pages
// not read; failed, when no page was read or the run failed; cancelled; or
// not at all, left for the next start. An end the disk refuses is shown as
// the job's failure.
#include "engine/runner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

namespace runner {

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

namespace {

// Page numbers with runs shortened: "1、3–4、6", at most 12 entries.
std::string page_ranges(const std::vector<uint32_t>& indexes) {
  std::string out;
  size_t entries = 0;
  for (size_t i = 0; i < indexes.size();) {
    size_t end = i;
    while (end + 1 < indexes.size() && indexes[end + 1] == indexes[end] + 1) ++end;
    if (entries == 12) return out + " 等";
    if (entries++ > 0) out += "、";
    out += end == i ? std::to_string(indexes[i]) : fmt::format("{}–{}", indexes[i], indexes[end]);
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string damaged_file_note(const std::vector<uint32_t>& lost) {
  if (lost.empty()) return "文件已损坏或不完整，已按能读取的内容识别，请核对各页";
  return fmt::format("文件已损坏或不完整，第 {} 页无法读取", page_ranges(lost));
}

std::string left_out_note(uint64_t limit, uint32_t first, uint32_t last) {
  std::string pages = first == last ? std::to_string(first) : fmt::format("{}–{}", first, last);
  return fmt::format("第 {} 页超出页数上限（{} 页），未识别；提高上限后重试任务即可识别", pages, limit);
}

std::string unsaved_end_error(const std::string& reason) {
  return fmt::format("任务结果未能写入磁盘：{}；可稍后重试任务", reason);
}

// The end of a run could not be written: in memory the job has ended, on
// disk it is still running, and the next start would run it again without
// a word. The job shows the failure instead (failed, with the reason); the
// store keeps trying to write that, and a retry runs it again.
void Runner::record_unsaved_end(const std::string& id, const kelsa::Error& error) {
  logging::error(kLogTarget, "无法写入任务结果", {{"error", error.message()}, {"id", id}});
  try {
    jobs_->update(id, [&](jobs::JobRecord& r) {
      // Retried or cancelled meanwhile: that is the job's state now.
      if (r.state == jobs::JobState::Queued || r.state == jobs::JobState::Cancelled) return;
      r.state = jobs::JobState::Failed;
      r.error = unsaved_end_error(error.message());
      r.error_kind = kelsa::FailureKind::Storage;
    });
  } catch (const kelsa::Raised&) {
    // Still not written: the change stays in memory, where the page reads it.
  }
}

namespace {

constexpr std::string_view kNoPageRead = "没有一页识别成功";

// Nothing of the job was read: no page is done, none corrected by hand.
bool no_page_read(const std::vector<jobs::PageState>& pages) {
  return !pages.empty() && std::none_of(pages.begin(), pages.end(), [](const jobs::PageState& p) {
    return p.state == jobs::JobState::Done || p.edited;
  });
}

// What a second try can do for a job whose pages all failed: what their
// failures share; a file that is itself the fault when every failure says
// so; otherwise the engine's, which a retry may help.
std::optional<kelsa::FailureKind> pages_failure_kind(const std::vector<jobs::PageState>& pages) {
  std::optional<kelsa::FailureKind> shared;
  bool same = true;
  bool file_at_fault = true;
  for (const auto& p : pages) {
    if (p.state != jobs::JobState::Failed) continue;
    const kelsa::FailureKind kind = p.error_kind.value_or(kelsa::FailureKind::Engine);
    if (shared && *shared != kind) same = false;
    if (!kelsa::retry_cannot_help(kind)) file_at_fault = false;
    shared = kind;
  }
  if (!shared || same) return shared;
  return file_at_fault ? kelsa::FailureKind::Damaged : kelsa::FailureKind::Engine;
}

}  // namespace

void Runner::end_run(const jobs::Claim& claim, const kelsa::Result<JobRun>& run) {
  const std::string& id = claim.id;
  if (!run && run.error().kind() == kelsa::ErrorKind::Stopped) {
    // Nothing is written: on disk the job is still running, and the next
    // start queues it again and reads the pages not done.
    logging::info(kLogTarget, "任务运行器停止，任务留待下次启动", {{"id", id}});
    return;
  }
  try {
    if (run) {
      finish_done(claim, *run);
    } else if (run.error().kind() == kelsa::ErrorKind::Cancelled) {
      logging::info(kLogTarget, "任务已取消", {{"id", id}});
      settle_cancelled(id, claim.token);
    } else {
      const std::string& message = run.error().message();
      logging::warn(kLogTarget, "任务失败", {{"id", id}, {"message", message}});
      // A file that cannot be read has no pages to show, whatever it claimed.
      jobs_->finish_claim(id, claim.token,
                          jobs::JobStore::Ending{jobs::JobState::Failed, message, run.error().failure(), false,
                                                 file_unreadable(run.error())});
    }
  } catch (const kelsa::Raised& e) {
    // A job gone meanwhile has nothing to end.
    if (e.error().kind() != kelsa::ErrorKind::NotFound) record_unsaved_end(id, e.error());
  }
}

void Runner::finish_done(const jobs::Claim& claim, const JobRun& run) {
  const std::string& id = claim.id;
  std::vector<uint32_t> not_done;
  std::vector<uint32_t> left_out;
  // Pages lost with a damaged file fail again whatever is retried: the note
  // names them apart from the pages a retry may read.
  std::vector<uint32_t> lost;
  const std::vector<jobs::PageState> pages = jobs_->page_states(id, owner_);
  for (const auto& p : pages) {
    if (p.state == jobs::JobState::Cancelled && run.render_limit) {
      left_out.push_back(p.index);
    } else if (p.state == jobs::JobState::Failed && run.damage && run.damage->contains(p.index)) {
      lost.push_back(p.index);
    } else if (p.state != jobs::JobState::Done) {
      not_done.push_back(p.index);
    }
  }
  const bool nothing_read = no_page_read(pages);
  std::optional<std::string> note;
  auto add = [&note](const std::string& part) { note = note ? *note + "；" + part : part; };
  if (nothing_read) add(std::string(kNoPageRead));
  if (run.damage) add(damaged_file_note(lost));
  if (auto failed = failed_pages_note(not_done)) add(*failed);
  if (!left_out.empty()) add(left_out_note(*run.render_limit, left_out.front(), left_out.back()));
  if (nothing_read) {
    // Nothing to show for the run: it failed, however its pages did.
    logging::warn(kLogTarget, "任务失败", {{"id", id}, {"message", *note}});
    jobs_->finish_claim(id, claim.token,
                        jobs::JobStore::Ending{jobs::JobState::Failed, note, pages_failure_kind(pages)});
    return;
  }
  if (!jobs_->finish_claim(id, claim.token, jobs::JobState::Done, note)) return;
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
void Runner::settle_cancelled(const std::string& id, uint64_t token) {
  jobs_->finish_claim(id, token, jobs::JobState::Cancelled, std::nullopt, true);
}

}  // namespace runner
