// The runner joined: its construction, the failures its stages stop with,
// and one job's run, its rendering and then its pages, each stage in
// runner/ (claim, render, pages, finish, submit).
#include "engine/runner.hpp"

#include "base/text.hpp"
#include "engine/runner/runner_internal.hpp"
#include "engine/sidecar.hpp"

namespace runner {

namespace fs = std::filesystem;

namespace internal {

// Gives nothing for a path that is not valid UTF-8, where display would replace the bad bytes and
// yield text that may no longer name the same file.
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

// A failed page still counts. An edited page does not, whatever its state.
bool still_to_recognise(const jobs::PageState& page) {
  return page.state != jobs::JobState::Done && page.state != jobs::JobState::Cancelled && !page.edited;
}

}  // namespace internal

namespace failures {

// Cancelled and stopped carry no text, so callers have to tell them apart by kind.
kelsa::Error cancelled() { return kelsa::Error(kelsa::ErrorKind::Cancelled, {}); }
kelsa::Error stopped() { return kelsa::Error(kelsa::ErrorKind::Stopped, {}); }
kelsa::Error with_message(std::string text, std::optional<kelsa::FailureKind> kind) {
  return kelsa::Error(kelsa::ErrorKind::Failed, std::move(text)).with_failure(kind);
}
// The cancel test comes first: the engine reports a cancel as an error code of its own, which
// would otherwise end up as an ordinary failure. An Rpc error keeps its code; other kinds keep
// only their message and failure kind.
kelsa::Error from_engine(const kelsa::Error& error) {
  if (sidecar::is_engine_code(error, "CANCELLED")) return cancelled();
  if (error.kind() == kelsa::ErrorKind::Rpc) {
    return kelsa::Error::with_code(kelsa::ErrorKind::Failed, error.code(), error.message())
        .with_failure(kelsa::failure_kind(error));
  }
  return with_message(error.message(), kelsa::failure_kind(error));
}
// The store's own error kind is dropped: the result is Failed, with the message and failure kind
// carried over.
kelsa::Error from_store(const kelsa::Error& error) { return with_message(error.message(), kelsa::failure_kind(error)); }

}  // namespace failures

// A failure with no kind set gives false, so an unexplained error is not taken as beyond retrying.
bool file_unreadable(const kelsa::Error& failure) {
  return failure.failure() && kelsa::retry_cannot_help(*failure.failure());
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

// Pages are read only after rendering succeeds, and the run is returned only when both stages do;
// otherwise the caller gets the first stage's error.
kelsa::Result<JobRun> Runner::run_job(const jobs::Claim& claim) {
  kelsa::Result<JobRun> run = render(claim);
  if (!run) return run;
  // Rendering takes time, during which the claim may have gone. Checking here keeps a run that
  // lost it from starting on the pages, and the loss is reported as a cancel.
  if (claim_lost(claim.id, claim.token)) return failures::cancelled();
  if (kelsa::Status read = run_pages(claim, *run); !read) return read.error();
  return run;
}

// Asks the store afresh on each call, with the token as well as the id. The answer holds only for
// that moment, so long work needs to ask again.
bool Runner::claim_lost(std::string_view id, uint64_t token) { return !jobs_->holds_claim(id, token); }

}  // namespace runner
