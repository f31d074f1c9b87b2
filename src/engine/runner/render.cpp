// The runner's rendering stage: the job's original rendered into page
// images when a run cannot reuse those of an earlier one, the job's pages
// brought to the rendered count, and the pages that did not render failed
// with the reason. What it finds goes on in the run's state.
#include "engine/runner.hpp"

#include <fmt/format.h>

#include "engine/runner/runner_internal.hpp"
#include "engine/sidecar.hpp"
#include "store/jobs/job_paths.hpp"
#include "store/settings.hpp"

namespace runner {

namespace fs = std::filesystem;
using internal::display;
using internal::is_regular;
using internal::still_to_recognise;
using internal::system_text;
using internal::utf8_path;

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

std::string left_out_error(uint64_t limit) { return fmt::format("超出页数上限（{} 页），未识别", limit); }

namespace {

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

kelsa::Result<JobRun> Runner::render(const jobs::Claim& claim) {
  const fs::path dir = jobs_->job_dir(claim.id);
  JobRun run;
  run.pages = claimed_pages(claim);
  if (page_images_reusable(dir, claim.total_pages, run.pages)) return run;
  std::map<uint32_t, UnrenderedPage> unrendered;
  if (is_regular(job_paths::original_file(dir))) {
    auto rendered = render_afresh(claim, dir, run);
    if (!rendered) return rendered.error();
    unrendered = std::move(*rendered);
  } else {
    // Nothing to render from: the pages with an image are read, the others
    // fail with what became of the original.
    unrendered = pages_without_image(dir, run.pages);
  }
  // Pages that did not render fail alone, with the reason; the others are
  // recognised.
  auto to_run = fail_unrendered_pages(claim, std::move(run.pages), unrendered);
  if (!to_run) return to_run.error();
  run.pages = std::move(*to_run);
  return run;
}

kelsa::Result<std::map<uint32_t, UnrenderedPage>> Runner::render_afresh(const jobs::Claim& claim, const fs::path& dir,
                                                                        JobRun& run) {
  remove_page_images(dir);
  const uint64_t limit = job_page_limit(settings_dir_);
  kelsa::Result<json::Value> rendered = rasterize(claim, dir, limit);
  if (!rendered) return std::move(rendered).error();
  kelsa::Result<uint32_t> total = rendered_page_count(*rendered, claim.total_pages);
  if (!total) return std::move(total).error();
  auto planned = plan_rendered_pages(claim, *total, limit);
  if (!planned) return planned.error();
  run.pages = std::move(*planned);
  run.render_limit = limit;
  std::map<uint32_t, UnrenderedPage> unrendered = unrendered_pages(*rendered);
  if (damaged_file(*rendered)) {
    run.damage.emplace();
    for (const auto& [index, reason] : unrendered) run.damage->insert(index);
  }
  return unrendered;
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

}  // namespace runner
