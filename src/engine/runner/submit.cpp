// The runner's submission and cancellation: a file copied into a job folder
// of its own and queued as a job, with the page count the engine gives when
// it is free; a job cancelled, and the engine call serving it cut short.
#include "engine/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/runner/runner_internal.hpp"
#include "engine/sidecar.hpp"
#include "store/account.hpp"
#include "store/jobs/job_paths.hpp"

namespace runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::display;
using internal::system_text;
using internal::utf8_path;

namespace {

constexpr std::chrono::milliseconds kInfoTimeout = 30s;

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
  try {
    jobs_->refuse_if_moved();
  } catch (const kelsa::Raised& e) {
    return e.error();
  }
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
