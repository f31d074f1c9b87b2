// The runner's pages stage: each page the run has to read goes through the
// engine, in the crops folder of the job's own, and its outcome is written
// into the record as it comes; a hung engine stops the run.
#include "engine/runner.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/runner/runner_internal.hpp"
#include "engine/sidecar.hpp"
#include "store/jobs/job_paths.hpp"

namespace runner {

namespace fs = std::filesystem;
using internal::display;
using internal::still_to_recognise;
using internal::system_text;
using internal::utf8_path;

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

namespace {

// A page's own text for its failure: a passing failure the engine reported
// says that the page alone can be tried again. The bridge's own texts (a
// time-out, an engine that ended) stay as they are.
std::string page_error_text(const kelsa::Error& failure) {
  std::string text = failure.message();
  if (failure.failure() == kelsa::FailureKind::Transient && !failure.code().empty()) text += kRetryHint;
  return text;
}

// What the record keeps of a page's run: the engine's result, or the failure.
jobs::PageResult page_outcome(uint32_t index, kelsa::Result<json::Value>& outcome) {
  jobs::PageResult stored;
  stored.index = index;
  if (!outcome) {
    stored.state = jobs::JobState::Failed;
    stored.error = page_error_text(outcome.error());
    stored.error_kind = outcome.error().failure();
    return stored;
  }
  json::Value& result = *outcome;
  stored.state = jobs::JobState::Done;
  stored.dimensions = page_dimensions(result);
  if (result.is_object()) {
    if (auto t = result.find("text"); t != result.end() && t->is_string()) stored.text = t->get<std::string>();
    if (auto l = result.find("lines"); l != result.end()) stored.lines = std::move(*l);
    if (auto s = result.find("segmentation"); s != result.end() && !s->is_null()) stored.segmentation = std::move(*s);
  }
  return stored;
}

}  // namespace

kelsa::Status Runner::run_pages(const jobs::Claim& claim, const JobRun& run) {
  const fs::path dir = jobs_->job_dir(claim.id);
  for (const jobs::PageState& page : run.pages) {
    if (stop_.stop_requested()) return failures::stopped();
    // A job cancelled, requeued or removed meanwhile stops here.
    if (claim_lost(claim.id, claim.token)) return failures::cancelled();
    // Done already, or left out by the page limit, or corrected by the user
    // (recognised again only when that page itself is retried).
    if (!still_to_recognise(page)) continue;
    auto outcome = run_page(claim.id, dir, page.index, claim.mode);
    if (!outcome) {
      // A page cut short by the stop is not the page's failure.
      if (stop_.stop_requested()) return failures::stopped();
      if (outcome.error().kind() == kelsa::ErrorKind::Cancelled || claim_lost(claim.id, claim.token)) {
        return failures::cancelled();
      }
    }
    if (kelsa::Status stored = store_outcome(claim, page_outcome(page.index, outcome)); !stored) return stored;
    if (kelsa::Status answering = engine_answers_after(claim, page.index, outcome); !answering) return answering;
  }
  return {};
}

kelsa::Status Runner::store_outcome(const jobs::Claim& claim, jobs::PageResult page) {
  const uint32_t index = page.index;
  try {
    if (!jobs_->store_page(claim.id, claim.token, std::move(page))) return failures::cancelled();
    return {};
  } catch (const kelsa::Raised& e) {
    if (e.error().kind() != kelsa::ErrorKind::TooLarge) return failures::from_store(e.error());
    return store_too_large(claim, index);
  }
}

// The result does not fit the job's record: the page is marked, not the job.
kelsa::Status Runner::store_too_large(const jobs::Claim& claim, uint32_t index) {
  jobs::PageResult refused;
  refused.index = index;
  refused.state = jobs::JobState::Failed;
  refused.error = kResultTooLarge;
  refused.error_kind = kelsa::FailureKind::Storage;
  try {
    if (!jobs_->store_page(claim.id, claim.token, refused)) return failures::cancelled();
  } catch (const kelsa::Raised& again) {
    return failures::from_store(again.error());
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

}  // namespace runner
