#include "engine/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "store/account.hpp"
#include "store/books/book_detach.hpp"
#include "store/jobs/job_paths.hpp"
#include "base/log.hpp"
#include "store/settings.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"

namespace runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kInfoTimeout = 30s;
constexpr std::string_view kNoPageRead = "没有一页识别成功";

// The engine gets paths as UTF-8 text; a path without one is never sent.
std::optional<std::string> utf8_path(const fs::path& p) {
  std::string s = p.string();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string display(const fs::path& p) { return text::lossy_utf8(p.string()); }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string system_text(const std::error_code& ec) { return text::os_error(ec.value()); }

// Copies a regular file whole, creating or truncating `to`; 0 or the errno of
// the step that failed. std::filesystem::copy_file reports a copy that the
// disk cut short as EIO (its sendfile came back short), where the write that
// failed says ENOSPC: the user is told the disk is full, not that the file
// could not be read.
int copy_whole_file(const fs::path& from, const fs::path& to) {
  // Without blocking: a FIFO given as the file must not hang the submission.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : ENOTSUP;
    ::close(in);
    return err;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if ((err = files::write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) != 0) break;
  }
  ::close(in);
  // A full disk may show itself only when the data is written back at close.
  if (::close(out) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

namespace failures {

kelsa::Error cancelled() { return kelsa::Error(kelsa::ErrorKind::Cancelled, {}); }
kelsa::Error stopped() { return kelsa::Error(kelsa::ErrorKind::Stopped, {}); }
kelsa::Error with_message(std::string text, std::optional<kelsa::FailureKind> kind) {
  return kelsa::Error(kelsa::ErrorKind::Failed, std::move(text)).with_failure(kind);
}
kelsa::Error from_engine(const kelsa::Error& error) {
  using kelsa::ErrorKind;
  using kelsa::FailureKind;
  if (sidecar::is_engine_code(error, "CANCELLED")) return cancelled();
  if (error.kind() == ErrorKind::Rpc) {
    return kelsa::Error::with_code(ErrorKind::Failed, error.code(), error.message())
        .with_failure(error.failure().value_or(FailureKind::Engine));
  }
  const bool passing = error.kind() == ErrorKind::Timeout || error.kind() == ErrorKind::Exited ||
                       error.kind() == ErrorKind::NotStarted || error.kind() == ErrorKind::Io;
  return with_message(error.message(), passing ? FailureKind::Transient : FailureKind::Engine);
}
kelsa::Error from_store(const kelsa::Error& error) {
  return with_message(error.message(), kelsa::FailureKind::Storage);
}

}  // namespace failures

bool file_unreadable(const kelsa::Error& failure) {
  return failure.failure() && kelsa::retry_cannot_help(*failure.failure());
}

namespace {

// A page's own text for its failure: a passing failure the engine reported
// says that the page alone can be tried again. The bridge's own texts (a
// time-out, an engine that ended) stay as they are.
std::string page_error_text(const kelsa::Error& failure) {
  std::string text = failure.message();
  if (failure.failure() == kelsa::FailureKind::Transient && !failure.code().empty()) text += kRetryHint;
  return text;
}

}  // namespace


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
  if (!w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
  return jobs::PageDimensions{*w, *h};
}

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

std::string too_many_pages(uint64_t pages) {
  return fmt::format("文档有 {} 页，超出单个任务 {} 页的上限", pages, jobs::kMaxJobPages);
}

std::map<uint32_t, UnrenderedPage> unrendered_pages(const json::Value& result) {
  std::map<uint32_t, UnrenderedPage> out;
  if (!result.is_object()) return out;
  auto failed = result.find("failed");
  if (failed == result.end() || !failed->is_array()) return out;
  for (const auto& entry : *failed) {
    if (!entry.is_object()) continue;
    auto index = entry.find("index");
    auto error = entry.find("error");
    if (index == entry.end() || !index->is_number_unsigned() || index->get<uint64_t>() == 0 ||
        index->get<uint64_t>() > jobs::kMaxJobPages) {
      continue;
    }
    std::string text = error != entry.end() && error->is_string() ? error->get<std::string>() : "";
    if (text.empty()) text = fmt::format("无法渲染第 {} 页", index->get<uint64_t>());
    auto kind = entry.find("kind");
    std::optional<kelsa::FailureKind> told;
    if (kind != entry.end() && kind->is_string()) told = kelsa::parse_failure_kind(kind->get_ref<const std::string&>());
    out.emplace(static_cast<uint32_t>(index->get<uint64_t>()), UnrenderedPage{std::move(text), told});
  }
  return out;
}

bool damaged_file(const json::Value& result) {
  if (!result.is_object()) return false;
  auto it = result.find("damaged");
  return it != result.end() && it->is_boolean() && it->get<bool>();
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

std::string left_out_error(uint64_t limit) { return fmt::format("超出页数上限（{} 页），未识别", limit); }

std::string left_out_note(uint64_t limit, uint32_t first, uint32_t last) {
  std::string pages = first == last ? std::to_string(first) : fmt::format("{}–{}", first, last);
  return fmt::format("第 {} 页超出页数上限（{} 页），未识别；提高上限后重试任务即可识别", pages, limit);
}

// ---- The loop -------------------------------------------------------------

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
  const std::string id = claimed->id;
  const uint64_t token = claimed->token;
  logging::info(kLogTarget, "开始任务", {{"id", id}, {"pages", claimed->total_pages}});
  kelsa::Status outcome = run_job(*claimed);
  if (!outcome && outcome.error().kind() == kelsa::ErrorKind::Stopped) {
    // Nothing is written: on disk the job is still running, and the next
    // start queues it again and reads the pages not done.
    logging::info(kLogTarget, "任务运行器停止，任务留待下次启动", {{"id", id}});
    return true;
  }
  try {
    if (outcome) {
      finish_done(id, token);
    } else if (outcome.error().kind() == kelsa::ErrorKind::Cancelled) {
      logging::info(kLogTarget, "任务已取消", {{"id", id}});
      settle_cancelled(id, token);
    } else {
      const std::string& message = outcome.error().message();
      logging::warn(kLogTarget, "任务失败", {{"id", id}, {"message", message}});
      // A file that cannot be read has no pages to show, whatever it claimed.
      jobs_->finish_claim(id, token,
                          jobs::JobStore::Ending{jobs::JobState::Failed, message, outcome.error().failure(), false,
                                                 file_unreadable(outcome.error())});
    }
  } catch (const kelsa::Raised& e) {
    if (e.error().kind() != kelsa::ErrorKind::NotFound) record_unsaved_end(id, e.error());
  }
  return true;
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

void Runner::finish_done(const std::string& id, uint64_t token) {
  std::vector<uint32_t> not_done;
  std::vector<uint32_t> left_out;
  // Pages lost with a damaged file fail again whatever is retried: the note
  // names them apart from the pages a retry may read. A job whose pages can
  // no longer be read has lost its claim: the failure goes to the caller.
  std::vector<uint32_t> lost;
  const std::vector<jobs::PageState> pages = jobs_->page_states(id, owner_);
  for (const auto& p : pages) {
    if (p.state == jobs::JobState::Cancelled && render_limit_) {
      left_out.push_back(p.index);
    } else if (p.state == jobs::JobState::Failed && damage_ && damage_->contains(p.index)) {
      lost.push_back(p.index);
    } else if (p.state != jobs::JobState::Done) {
      not_done.push_back(p.index);
    }
  }
  std::optional<std::string> note;
  auto add = [&note](const std::string& part) { note = note ? *note + "；" + part : part; };
  if (no_page_read(pages)) add(std::string(kNoPageRead));
  if (damage_) add(damaged_file_note(lost));
  if (auto failed = failed_pages_note(not_done)) add(*failed);
  if (!left_out.empty()) add(left_out_note(*render_limit_, left_out.front(), left_out.back()));
  if (no_page_read(pages)) {
    // Nothing to show for the run: it failed, however its pages did.
    logging::warn(kLogTarget, "任务失败", {{"id", id}, {"message", *note}});
    jobs_->finish_claim(id, token, jobs::JobStore::Ending{jobs::JobState::Failed, note, pages_failure_kind(pages)});
    return;
  }
  bool finished = jobs_->finish_claim(id, token, jobs::JobState::Done, note);
  if (!finished) return;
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

bool Runner::claim_lost(std::string_view id, uint64_t token) { return !jobs_->holds_claim(id, token); }

// ---- One job --------------------------------------------------------------

namespace {

// A page the run still has to recognise: not done, not left out, not edited
// by hand.
bool still_to_recognise(const jobs::PageState& page) {
  return page.state != jobs::JobState::Done && page.state != jobs::JobState::Cancelled && !page.edited;
}

std::vector<jobs::PageState> claimed_pages(const jobs::Claim& claim) {
  std::vector<jobs::PageState> plan;
  for (const auto& p : claim.pages) plan.push_back(jobs::PageState{p.index, p.state, p.error, p.edited, p.error_kind});
  return plan;
}

// A retried job reuses its images when the first and the last exist, and
// the image of every page it will recognise (a page that did not render
// before is tried again).
bool page_images_reusable(const fs::path& dir, uint32_t total_pages, const std::vector<jobs::PageState>& plan) {
  if (!is_regular(job_paths::page_file(dir, 1)) ||
      !is_regular(job_paths::page_file(dir, std::max<uint32_t>(total_pages, 1)))) {
    return false;
  }
  for (const auto& p : plan) {
    if (still_to_recognise(p) && !is_regular(job_paths::page_file(dir, p.index))) return false;
  }
  return true;
}

void remove_page_images(const fs::path& job_dir) {
  const fs::path pages = job_paths::pages_dir(job_dir);
  std::error_code ec;
  if (fs::symlink_status(pages, ec).type() != fs::file_type::not_found) fs::remove_all(pages, ec);
}

// One job never has more pages than the store allows, whatever the
// settings or the document claim.
uint64_t job_page_limit(const fs::path& settings_dir) {
  settings::AppSettings s = settings::load(settings_dir);
  return std::min<uint64_t>(s.max_pages.value_or(jobs::kMaxJobPages), jobs::kMaxJobPages);
}

// The document's page count as the rendering found it; a count taken at
// submission may have been a guess (one page when the engine could not
// answer then).
kelsa::Result<uint32_t> rendered_page_count(const json::Value& result, uint32_t submitted) {
  if (!result.is_object()) return submitted;
  for (const char* member : {"totalPages", "pages"}) {
    auto it = result.find(member);
    if (it != result.end() && it->is_number_unsigned()) {
      uint64_t count = it->get<uint64_t>();
      if (count > jobs::kMaxJobPages) {
        return failures::with_message(too_many_pages(count), kelsa::FailureKind::Unsupported);
      }
      return static_cast<uint32_t>(count);
    }
  }
  return submitted;
}

// Why the job's original cannot be rendered, as its pages tell it.
std::string unreadable_original(const fs::path& original) {
  std::error_code ec;
  const fs::file_type type = fs::status(original, ec).type();
  const std::string shown = display(original);
  if (type == fs::file_type::not_found) return fmt::format("任务的原始文件不存在：{}", shown);
  if (ec) return fmt::format("无法读取任务的原始文件：{}：{}", shown, system_text(ec));
  if (type == fs::file_type::directory) return fmt::format("任务的原始文件已被换成文件夹，无法读取：{}", shown);
  return fmt::format("任务的原始文件不是普通文件，无法读取：{}", shown);
}

// The pages still to recognise that have no image, each failing because
// the original cannot be read.
std::map<uint32_t, UnrenderedPage> pages_without_image(const fs::path& dir, const std::vector<jobs::PageState>& plan) {
  std::map<uint32_t, UnrenderedPage> missing;
  const std::string reason = unreadable_original(job_paths::original_file(dir));
  for (const auto& p : plan) {
    if (still_to_recognise(p) && !is_regular(job_paths::page_file(dir, p.index))) {
      missing.emplace(p.index, UnrenderedPage{reason, kelsa::FailureKind::Storage});
    }
  }
  return missing;
}

}  // namespace

kelsa::Result<std::vector<jobs::PageState>> Runner::render(const jobs::Claim& claim) {
  const fs::path dir = jobs_->job_dir(claim.id);
  std::vector<jobs::PageState> plan = claimed_pages(claim);
  if (page_images_reusable(dir, claim.total_pages, plan)) return plan;
  if (!is_regular(job_paths::original_file(dir))) {
    // Nothing to render from: the pages with an image are read, the others
    // fail with what became of the original.
    std::map<uint32_t, UnrenderedPage> missing = pages_without_image(dir, plan);
    return fail_unrendered_pages(claim, std::move(plan), missing);
  }

  remove_page_images(dir);
  uint64_t limit = job_page_limit(settings_dir_);
  kelsa::Result<json::Value> rendered = rasterize(claim, dir, limit);
  if (!rendered) return std::move(rendered).error();
  kelsa::Result<uint32_t> total = rendered_page_count(*rendered, claim.total_pages);
  if (!total) return std::move(total).error();
  render_limit_ = limit;
  auto planned = plan_rendered_pages(claim, *total, limit);
  if (!planned) return planned;
  // Pages that did not render fail alone, with the engine's reason; the
  // others are recognised.
  std::map<uint32_t, UnrenderedPage> unrendered = unrendered_pages(*rendered);
  if (damaged_file(*rendered)) {
    damage_.emplace();
    for (const auto& [index, reason] : unrendered) damage_->insert(index);
  }
  return fail_unrendered_pages(claim, std::move(*planned), unrendered);
}

kelsa::Result<json::Value> Runner::rasterize(const jobs::Claim& claim, const fs::path& dir, uint64_t limit) {
  auto input = utf8_path(job_paths::original_file(dir));
  auto output = utf8_path(job_paths::pages_dir(dir));
  if (!input || !output) return failures::with_message(std::string(kInvalidPathText));
  // A document of more pages than a job may have is not rendered at all
  // (refuseAbove): its count was not known at submission, and it is refused
  // now as it would have been then.
  json::Value params = {{"input", *input},
                        {"outputDir", *output},
                        {"maxPagePixels", kMaxPagePixels},
                        {"maxPages", limit},
                        {"refuseAbove", jobs::kMaxJobPages}};
  sidecar::CallResult r = sidecar_->call_tagged(claim.id, "rasterize", params, timeouts_.rasterize, stop_);
  if (r) return std::move(r).value();
  if (stop_.stop_requested()) return failures::stopped();
  kelsa::Error f = failures::from_engine(r.error());
  if (claim_lost(claim.id, claim.token)) return failures::cancelled();
  return f;
}

kelsa::Result<std::vector<jobs::PageState>> Runner::plan_rendered_pages(const jobs::Claim& claim, uint32_t total,
                                                                        uint64_t limit) {
  try {
    auto plan_made = jobs_->plan_pages(claim.id, claim.token, total, static_cast<uint32_t>(limit),
                                       left_out_error(limit));
    if (!plan_made) return failures::cancelled();
    return std::move(*plan_made);
  } catch (const kelsa::Raised& e) {
    return failures::from_store(e.error());
  }
}

kelsa::Result<std::vector<jobs::PageState>> Runner::fail_unrendered_pages(
    const jobs::Claim& claim, std::vector<jobs::PageState> planned,
    const std::map<uint32_t, UnrenderedPage>& unrendered) {
  if (unrendered.empty()) return planned;
  std::vector<jobs::PageState> to_run;
  for (auto& page : planned) {
    auto bad = unrendered.find(page.index);
    if (bad == unrendered.end() || !still_to_recognise(page)) {
      to_run.push_back(std::move(page));
      continue;
    }
    jobs::PageResult failed;
    failed.index = page.index;
    failed.state = jobs::JobState::Failed;
    failed.error = bad->second.error;
    failed.error_kind = bad->second.kind;
    try {
      if (!jobs_->store_page(claim.id, claim.token, failed)) return failures::cancelled();
    } catch (const kelsa::Raised& e) {
      return failures::from_store(e.error());
    }
  }
  return to_run;
}

kelsa::Status Runner::run_job(const jobs::Claim& claim) {
  const std::string& id = claim.id;
  const uint64_t token = claim.token;
  const fs::path dir = jobs_->job_dir(id);
  render_limit_.reset();
  damage_.reset();

  auto rendered = render(claim);
  if (!rendered) return rendered.error();
  if (claim_lost(id, token)) return failures::cancelled();

  for (const jobs::PageState& page : *rendered) {
    if (stop_.stop_requested()) return failures::stopped();
    // A job cancelled, requeued or removed meanwhile stops here.
    if (claim_lost(id, token)) return failures::cancelled();
    // Done already, or left out by the page limit, or corrected by the user
    // (recognised again only when that page itself is retried).
    if (page.state == jobs::JobState::Done || page.state == jobs::JobState::Cancelled || page.edited) continue;
    const uint32_t index = page.index;
    auto outcome = run_page(id, dir, index, claim.mode);
    jobs::PageResult stored;
    stored.index = index;
    if (!outcome) {
      // A page cut short by the stop is not the page's failure.
      if (stop_.stop_requested()) return failures::stopped();
      if (outcome.error().kind() == kelsa::ErrorKind::Cancelled || claim_lost(id, token)) return failures::cancelled();
      stored.state = jobs::JobState::Failed;
      stored.error = page_error_text(outcome.error());
      stored.error_kind = outcome.error().failure();
    } else {
      json::Value& result = *outcome;
      stored.state = jobs::JobState::Done;
      stored.dimensions = page_dimensions(result);
      if (result.is_object()) {
        if (auto t = result.find("text"); t != result.end() && t->is_string()) stored.text = t->get<std::string>();
        if (auto l = result.find("lines"); l != result.end()) stored.lines = std::move(*l);
        if (auto s = result.find("segmentation"); s != result.end() && !s->is_null())
          stored.segmentation = std::move(*s);
      }
    }
    try {
      if (!jobs_->store_page(id, token, stored)) return failures::cancelled();
    } catch (const kelsa::Raised& e) {
      if (e.error().kind() != kelsa::ErrorKind::TooLarge) return failures::from_store(e.error());
      // The result does not fit the job's record: the page is marked, not the job.
      jobs::PageResult refused;
      refused.index = index;
      refused.state = jobs::JobState::Failed;
      refused.error = kResultTooLarge;
      refused.error_kind = kelsa::FailureKind::Storage;
      try {
        if (!jobs_->store_page(id, token, refused)) return failures::cancelled();
      } catch (const kelsa::Raised& again) {
        return failures::from_store(again.error());
      }
    }
    if (kelsa::Status answering = engine_answers_after(claim, index, outcome); !answering) return answering;
  }
  return {};
}

std::string engine_hung_error(uint32_t index) {
  return fmt::format("OCR 引擎没有响应：第 {} 页超时后重新启动的引擎仍不应答，任务已停止", index);
}

// A page may hang a worker alone, and the next page is read as well as ever;
// a hung engine hangs every worker, and each further page would cost the
// whole time-out to end with nothing read. A fresh worker answers "ping" in
// seconds: one that does not ends the job.
kelsa::Status Runner::engine_answers_after(const jobs::Claim& claim, uint32_t index,
                                           const kelsa::Result<json::Value>& page) {
  // A time-out kills the worker; an engine's own error of the same words leaves it running.
  if (page || page.error().message() != sidecar::errors::timeout().message() || sidecar_->pid() != 0) return {};
  if (sidecar_->call_tagged(claim.id, "ping", json::Value(), timeouts_.answer, stop_)) return {};
  if (stop_.stop_requested()) return failures::stopped();
  if (claim_lost(claim.id, claim.token)) return failures::cancelled();
  logging::warn(kLogTarget, "OCR 引擎没有响应，任务停止", {{"id", claim.id}, {"page", index}});
  return failures::with_message(engine_hung_error(index), kelsa::FailureKind::Engine);
}

namespace {

// Makes `dir` a folder of the job's own. A link there (another program's, or
// a slip) would lead the engine's crops, and their removal after the page,
// into whatever it names: the link goes, the link alone, and a folder takes
// its place.
kelsa::Status own_folder(const fs::path& dir) {
  std::error_code ec;
  const bool link = fs::is_symlink(fs::symlink_status(dir, ec));
  if (link) {
    logging::warn(kLogTarget, "裁切图目录是链接，已换成任务自己的目录", {{"dir", display(dir)}});
    fs::remove(dir, ec);
  }
  if (!link || !ec) fs::create_directory(dir, ec);
  if (!ec && fs::symlink_status(dir, ec).type() != fs::file_type::directory) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (!ec) return {};
  return failures::with_message(fmt::format("无法建立裁切图目录：{}：{}", display(dir), system_text(ec)),
                                kelsa::FailureKind::Storage);
}

// The page's crops folder and the folder holding it, both the job's own.
kelsa::Status own_crops_folders(const fs::path& job_dir, uint32_t index) {
  if (kelsa::Status made = own_folder(job_paths::crops_dir(job_dir)); !made) return made;
  return own_folder(job_paths::page_crops_dir(job_dir, index));
}

}  // namespace

kelsa::Result<json::Value> Runner::run_page(std::string_view job_id, const fs::path& job_dir, uint32_t index,
                                            jobs::OcrMode mode) {
  const fs::path image = job_paths::page_file(job_dir, index);
  auto image_text = utf8_path(image);
  if (!image_text) return failures::with_message(std::string(kInvalidPathText));

  if (mode == jobs::OcrMode::Books) {
    json::Value params = {{"image", *image_text}, {"pageIndex", index}};
    sidecar::CallResult r = sidecar_->call_tagged(job_id, "ocr.document", params, timeouts_.page, stop_);
    if (!r) return failures::from_engine(r.error());
    return std::move(r).value();
  }

  const fs::path crops = job_paths::page_crops_dir(job_dir, index);
  auto crops_text = utf8_path(crops);
  if (!crops_text) return failures::with_message(std::string(kInvalidPathText));
  if (kelsa::Status owned = own_crops_folders(job_dir, index); !owned) return owned.error();
  json::Value layout_params = {
      {"image", *image_text}, {"outDir", *crops_text}, {"pageIndex", index}, {"maxPagePixels", kMaxPagePixels}};
  sidecar::CallResult layout = sidecar_->call_tagged(job_id, "layout.auto", layout_params, timeouts_.layout, stop_);
  // A failed layout leaves its crops for the store's next opening to remove.
  if (!layout) return failures::from_engine(layout.error());
  json::Value page_params = {
      {"image", *image_text}, {"cropsDir", *crops_text}, {"pageIndex", index}, {"layout", std::move(layout).value()}};
  sidecar::CallResult r = sidecar_->call_tagged(job_id, "ocr.page", page_params, timeouts_.page, stop_);
  discard_crops(crops);
  if (!r) return failures::from_engine(r.error());
  return std::move(r).value();
}

void Runner::discard_crops(const fs::path& dir) {
  std::error_code ec;
  // Only a folder of the job's own is removed: never one reached through a
  // link put in place of it, or of the crops folder, meanwhile.
  if (fs::symlink_status(dir.parent_path(), ec).type() != fs::file_type::directory ||
      fs::symlink_status(dir, ec).type() != fs::file_type::directory) {
    return;
  }
  fs::remove_all(dir, ec);
  if (ec) logging::warn(kLogTarget, "清理裁切图失败", {{"error", system_text(ec)}, {"dir", display(dir)}});
}

// ---- Submission and cancellation ------------------------------------------

namespace {

// The folder of a submission in progress: removed again unless the job was
// created, so that a refused or failed submission (a copy cut short by a full
// disk, a document with too many pages) leaves nothing behind.
class SubmissionFolder {
 public:
  explicit SubmissionFolder(fs::path dir) : dir_(std::move(dir)) {}
  SubmissionFolder(const SubmissionFolder&) = delete;
  SubmissionFolder& operator=(const SubmissionFolder&) = delete;
  ~SubmissionFolder() {
    if (kept_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec)
      logging::warn(kLogTarget, "清理提交失败的任务目录失败", {{"error", system_text(ec)}, {"dir", display(dir_)}});
  }
  void keep() { kept_ = true; }

 private:
  fs::path dir_;
  bool kept_ = false;
};

// The page count of the engine's "rasterize.info" answer, when it gives one.
kelsa::Result<std::optional<uint32_t>> counted_pages(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("pages");
  if (it == v.end() || !(it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0))) {
    return std::nullopt;
  }
  uint64_t n = it->get<uint64_t>();
  if (n > jobs::kMaxJobPages) {
    // A document claiming more pages than any real volume has (a few
    // hundred bytes can claim millions) would make a record the program
    // cannot hold; nothing of it is kept.
    return kelsa::Error(kelsa::ErrorKind::TooLarge, too_many_pages(n));
  }
  if (n < 1) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// The pages of the document at `input` as the engine counts them, 1 when it
// cannot tell now; the refusal of a document of too many pages. Counted only
// when the engine is free: a submission never waits behind a page being
// read. A count not known now is taken from the rendering, which refuses a
// document of too many pages as this would.
kelsa::Result<uint32_t> submitted_pages(sidecar::Sidecar& sidecar, const std::string& input, const std::string& id) {
  std::optional<sidecar::CallResult> asked = sidecar.call_if_free("rasterize.info", json::Value{{"input", input}},
                                                                  kInfoTimeout);
  if (!asked) {
    logging::info(kLogTarget, "引擎正忙，页数在渲染时读取", {{"id", id}});
    return 1u;
  }
  const sidecar::CallResult& info = *asked;
  if (!info) {
    logging::warn(kLogTarget, "无法读取页数，按单页处理", {{"error", info.error().message()}, {"id", id}});
    return 1u;
  }
  kelsa::Result<std::optional<uint32_t>> counted = counted_pages(info.value());
  if (!counted) return counted.error();
  return counted->value_or(1u);
}

// A queued job of `pages` pages, each queued.
jobs::JobRecord queued_record(std::string id, std::string name, jobs::JobKind kind, jobs::OcrMode mode,
                              uint32_t pages) {
  jobs::JobRecord record;
  record.id = std::move(id);
  record.name = std::move(name);
  record.kind = kind;
  record.mode = mode;
  record.state = jobs::JobState::Queued;
  record.created_at = jobs::now_iso();
  record.updated_at = jobs::now_iso();
  record.total_pages = pages;
  record.done_pages = 0;
  record.pages.reserve(pages);
  for (uint32_t i = 1; i <= pages; ++i) {
    jobs::PageResult p;
    p.index = i;
    p.state = jobs::JobState::Queued;
    record.pages.push_back(std::move(p));
  }
  record.expires_at = jobs::expiry_ms();
  return record;
}

}  // namespace

kelsa::Result<jobs::JobRecord> Runner::submit(const fs::path& source, std::string name, jobs::JobKind kind,
                                              jobs::OcrMode mode) {
  const std::string id = "job_" + text::uuid_v4_hex();
  const fs::path dir = jobs_->job_dir(id);
  std::error_code ec;
  // Made here, so the folder is this submission's own to remove.
  fs::create_directories(dir, ec);
  if (ec) return kelsa::Error::from_errno(ec.value());
  SubmissionFolder folder(dir);
  const fs::path original = job_paths::original_file(dir);
  if (int err = copy_whole_file(source, original)) {
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法保存文件：{}", text::os_error(err)), err);
  }

  auto input = utf8_path(original);
  if (!input) return kelsa::Error(kelsa::ErrorKind::Invalid, std::string(kInvalidPathText));
  kelsa::Result<uint32_t> pages = submitted_pages(*sidecar_, *input, id);
  if (!pages) return pages.error();

  jobs::JobRecord record = queued_record(id, std::move(name), kind, mode, *pages);
  record.owner = owner_;
  if (owner_ == kLocalOwner && account_) record.account_fingerprint = account_->key_fingerprint();
  try {
    jobs::JobRecord created = jobs_->create(std::move(record));
    folder.keep();
    return created;
  } catch (const kelsa::Raised& e) {
    return e.error();
  }
}

jobs::JobRecord Runner::cancel(std::string_view id) {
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
