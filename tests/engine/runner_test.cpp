// The job runner against the scripted fake worker: the road of a job, page
// failures, image reuse on retry, cancellation during and between pages, the
// wake-up and tick schedule, and submission's page count.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <atomic>
#include <functional>
#include <optional>
#include <type_traits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/runner.hpp"
#include "engine/sidecar.hpp"
#include "store/books/books.hpp"
#include "support/private_mount.hpp"
#include "support/runner_support.hpp"

namespace {

using namespace std::chrono_literals;
using jobs::JobState;
using testing_support::eventually;
using testing_support::RunnerWorld;
namespace fs = std::filesystem;

// A failure made without saying its kind once read as a cancellation, which
// a job ends on quietly: every failure is made as what it is.
TEST(RunnerFailure, EveryFailureIsMadeAsWhatItIs) {
  using kelsa::ErrorKind;
  struct Case {
    const char* name;
    kelsa::Error failure;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"cancelled", runner::failures::cancelled(), ErrorKind::Cancelled, ""},
      {"stopped", runner::failures::stopped(), ErrorKind::Stopped, ""},
      {"with a message", runner::failures::with_message("页面无法读取"), ErrorKind::Failed, "页面无法读取"},
      {"the engine's cancellation", runner::failures::from_engine(sidecar::errors::rpc("CANCELLED", "已取消")),
       ErrorKind::Cancelled, ""},
      {"another engine code", runner::failures::from_engine(sidecar::errors::rpc("UNKNOWN", "识别失败")),
       ErrorKind::Failed, "识别失败"},
      {"an engine time-out", runner::failures::from_engine(sidecar::errors::timeout()), ErrorKind::Failed,
       "OCR 引擎响应超时"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure.kind(), c.kind) << c.name;
    EXPECT_EQ(c.failure.message(), c.message) << c.name;
  }
}

// Every error type names its kinds from the one list, so a kind means the
// same wherever it is met, under the names each type is known by.
TEST(ErrorKinds, EveryErrorTypeNamesItsKindsFromTheOneList) {
  using kelsa::ErrorKind;
  struct Case {
    const char* name;
    ErrorKind kind;
    ErrorKind expected;
    std::string display;
    std::string expected_display;
  };
  const Case cases[] = {
      {"engine time-out", sidecar::errors::timeout().kind(), ErrorKind::Timeout, sidecar::errors::timeout().message(),
       "OCR 引擎响应超时"},
      {"engine error", sidecar::errors::rpc("UNKNOWN", "坏了").kind(), ErrorKind::Rpc,
       sidecar::errors::rpc("UNKNOWN", "坏了").message(), "坏了"},
      {"engine pipe", sidecar::errors::pipe(EPIPE).kind(), ErrorKind::Pipe, sidecar::errors::pipe(EPIPE).message(),
       "OCR 引擎通信失败：" + text::os_error(EPIPE)},
      {"job not found", jobs::errors::not_found().kind(), ErrorKind::NotFound, jobs::errors::not_found().message(),
       "任务不存在"},
      {"job of another", jobs::errors::owned_by_other().kind(), ErrorKind::OwnedByOther,
       jobs::errors::owned_by_other().message(), "任务属于其他用户"},
      {"job store disk", jobs::errors::from_errno(ENOSPC).kind(), ErrorKind::Os,
       jobs::errors::from_errno(ENOSPC).message(), "存储错误：" + text::os_error(ENOSPC)},
      {"job record damaged", jobs::errors::corrupt("x").kind(), ErrorKind::Corrupt,
       jobs::errors::corrupt("x").message(), "任务记录损坏：x"},
      {"book disk", books::errors::from_errno(ENOSPC).kind(), ErrorKind::Os,
       books::errors::from_errno(ENOSPC).message(), "存储错误：" + text::os_error(ENOSPC)},
      {"book refusal", books::errors::failed("不行").kind(), ErrorKind::Failed, books::errors::failed("不行").message(),
       "不行"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind, c.expected) << c.name;
    EXPECT_EQ(c.display, c.expected_display) << c.name;
  }
}

// A failure of the system keeps its errno, a disk's as the engine pipe's.
TEST(ErrorKinds, ASystemFailureKeepsItsErrno) {
  EXPECT_EQ(sidecar::errors::pipe(EPIPE).os_error(), EPIPE);
  EXPECT_EQ(jobs::errors::from_errno(ENOSPC).os_error(), ENOSPC);
  EXPECT_EQ(books::errors::from_errno(EISDIR).os_error(), EISDIR);
}

// What a job's or a page's failure tells the user of a second try follows
// the failure's kind: an engine out of reach passes, a full disk is the
// disk's, and what the engine named holds.
TEST(RunnerFailure, WhatAFailureMeansForASecondTryFollowsItsKind) {
  using kelsa::FailureKind;
  EXPECT_EQ(runner::failures::from_engine(sidecar::errors::pipe(EPIPE)).failure(), FailureKind::Transient);
  EXPECT_EQ(runner::failures::from_engine(sidecar::errors::timeout()).failure(), FailureKind::Transient);
  EXPECT_EQ(runner::failures::from_engine(sidecar::errors::bad_response("x")).failure(), FailureKind::Engine);
  EXPECT_EQ(runner::failures::from_engine(sidecar::errors::rpc("E", "m", FailureKind::Damaged)).failure(),
            FailureKind::Damaged);
  EXPECT_EQ(runner::failures::from_engine(sidecar::errors::rpc("E", "m")).failure(), FailureKind::Engine);
  EXPECT_EQ(runner::failures::from_store(jobs::errors::from_errno(ENOSPC)).failure(), FailureKind::Storage);
  EXPECT_EQ(runner::failures::from_store(jobs::errors::corrupt("x")).failure(), FailureKind::Storage);
}

TEST(RunnerHelpers, FailedPagesNote) {
  EXPECT_FALSE(runner::failed_pages_note({}));
  EXPECT_EQ(*runner::failed_pages_note({5}), "1 页未识别成功（第 5 页），可单独重试这些页");
  std::vector<uint32_t> twelve, fourteen;
  for (uint32_t i = 1; i <= 12; ++i) twelve.push_back(i);
  for (uint32_t i = 2; i <= 15; ++i) fourteen.push_back(i);
  EXPECT_EQ(*runner::failed_pages_note(twelve),
            "12 页未识别成功（第 1、2、3、4、5、6、7、8、9、10、11、12 页），可单独重试这些页");
  EXPECT_EQ(*runner::failed_pages_note(fourteen),
            "14 页未识别成功（第 2、3、4、5、6、7、8、9、10、11、12、13 等 页），可单独重试这些页");
}

TEST(RunnerHelpers, PageDimensions) {
  struct Case {
    const char* result;
    bool present;
    double w, h;
  } cases[] = {
      {R"({"dimensions":{"width":1654,"height":2339.5}})", true, 1654, 2339.5},
      {R"({"dimensions":{"width":0,"height":1200}})", false, 0, 0},
      {R"({"dimensions":{"width":-3,"height":1200}})", false, 0, 0},
      {R"({"dimensions":{"width":"10","height":1200}})", false, 0, 0},
      {R"({"dimensions":{"width":10}})", false, 0, 0},
      {R"({"text":"x"})", false, 0, 0},
      {R"([1,2])", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto d = runner::page_dimensions(json::parse(c.result));
    ASSERT_EQ(d.has_value(), c.present) << c.result;
    if (d) {
      EXPECT_EQ(d->width, c.w);
      EXPECT_EQ(d->height, c.h);
    }
  }
}

TEST(Runner, RunsEveryPageAndEndsDoneWithANoteForFailedPages) {
  RunnerWorld w;
  logging::Capture log;
  json::Value script = {{"pages", 4},
                        {"page",
                         {{"2", {{"error", "upstream said HTTP 5031"}, {"kind", "transient"}}},
                          {"3", {{"layout_error", "OCR 引擎响应超时"}}},
                          {"4", {{"result", {{"text", 5}, {"dimensions", {{"width", 0}, {"height", 9}}}}}}}}}};
  auto job = w.make_job(script, "2024-01-01T00:00:00Z", 4);
  ASSERT_TRUE(w.runner->process_one());

  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.error, "2 页未识别成功（第 2、3 页），可单独重试这些页");
  EXPECT_EQ(r.done_pages, 2u);
  EXPECT_EQ(r.text, "page 1 text");
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  EXPECT_EQ(r.pages[0].lines[0]["id"], "b1");
  ASSERT_TRUE(r.pages[0].dimensions);
  EXPECT_EQ(r.pages[0].dimensions->height, 1400);
  EXPECT_EQ(r.pages[0].segmentation, json::parse(R"({"method":"fake"})"));
  EXPECT_EQ(r.pages[1].state, JobState::Failed);
  EXPECT_EQ(r.pages[1].error, "upstream said HTTP 5031。可点「重试本页」。");
  EXPECT_EQ(r.pages[2].error, "OCR 引擎响应超时");
  // A result without usable members still makes the page done, empty.
  EXPECT_EQ(r.pages[3].state, JobState::Done);
  EXPECT_EQ(r.pages[3].text, "");
  EXPECT_TRUE(r.pages[3].lines.is_null());
  EXPECT_FALSE(r.pages[3].dimensions);
  EXPECT_NE(r.expires_at, -1);
  // Crops are removed after recognition.
  EXPECT_FALSE(fs::exists(w.jobs->job_dir(job.id) / "crops" / "1"));
  EXPECT_TRUE(log.contains(fmt::format("开始任务 id={} pages=4", job.id)));
  EXPECT_TRUE(log.contains(fmt::format("任务完成但有页面失败 id={} failed_pages=2", job.id)));

  // The request the engine saw for rendering and a page.
  auto lines = testing_support::read_file(w.engine_log);
  EXPECT_NE(lines.find("\"maxPagePixels\": 120000000"), std::string::npos);
  // No page limit set: the rendering still stops at the most pages a job has.
  EXPECT_NE(lines.find("\"maxPages\": 1000"), std::string::npos);
  EXPECT_FALSE(w.runner->process_one());
}

// A page that outlasts its time-out costs that time once. The job goes on
// when a fresh worker answers at once (only that page hangs it), and fails
// with the reason when it does not: every further page would cost the whole
// time-out again, and the job would end done with nothing read.
TEST(Runner, APageTimeOutEndsTheJobOnlyWhenAFreshWorkerDoesNotAnswer) {
  struct Case {
    const char* name;
    json::Value first_page;
    JobState state;
    std::optional<std::string> error;
    std::optional<kelsa::FailureKind> kind;
    std::vector<std::string> methods;
  };
  const std::string hung = "OCR 引擎没有响应：第 1 页超时后重新启动的引擎仍不应答，任务已停止";
  const Case cases[] = {
      {"only the page hangs",
       {{"delay", 3600}},
       JobState::Done,
       "1 页未识别成功（第 1 页），可单独重试这些页",
       std::nullopt,
       {"rasterize", "layout.auto", "ocr.page", "ping", "layout.auto", "ocr.page"}},
      {"every worker hangs",
       {{"hang_all", true}},
       JobState::Failed,
       hung,
       kelsa::FailureKind::Engine,
       {"rasterize", "layout.auto", "ocr.page", "ping"}},
  };
  for (const Case& c : cases) {
    RunnerWorld w;
    w.runner->set_engine_timeouts({.page = 3s, .answer = 10s});
    auto job = w.make_job({{"pages", 2}, {"page", {{"1", c.first_page}}}}, "2024-01-01T00:00:00Z", 2);
    ASSERT_TRUE(w.runner->process_one()) << c.name;
    auto r = w.get(job.id);
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.error_kind, c.kind) << c.name;
    EXPECT_EQ(r.pages[0].state, JobState::Failed) << c.name;
    EXPECT_EQ(r.pages[0].error, "OCR 引擎响应超时") << c.name;
    EXPECT_EQ(w.engine_methods(), c.methods) << c.name;
  }
}

TEST(Runner, PagesPastThePageLimitAreLeftOutAndARetryAfterRaisingItRecognisesThem) {
  RunnerWorld w;
  testing_support::write_file(w.app_dir / "settings.json", R"({"maxPages": 2, "locale": "zh", "engine": "auto"})");
  auto job = w.make_job({{"pages", 5}}, "2024-01-01T00:00:00Z", 5, jobs::OcrMode::Books);
  w.runner->process_one();
  auto r = w.get(job.id);
  // Only the rendered pages go to the engine.
  EXPECT_EQ(w.engine_methods(), (std::vector<std::string>{"rasterize", "ocr.document", "ocr.document"}));
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.done_pages, 2u);
  for (uint32_t i = 3; i <= 5; ++i) {
    EXPECT_NE(r.pages[i - 1].state, JobState::Done) << i;
    EXPECT_EQ(r.pages[i - 1].error, "超出页数上限（2 页），未识别") << i;
  }
  EXPECT_EQ(r.error, "第 3–5 页超出页数上限（2 页），未识别；提高上限后重试任务即可识别");

  testing_support::write_file(w.app_dir / "settings.json", R"({"maxPages": 9, "locale": "zh", "engine": "auto"})");
  w.jobs->requeue(job.id, "local");
  w.runner->process_one();
  r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.done_pages, 5u);
  EXPECT_FALSE(r.error);
  for (const auto& p : r.pages) EXPECT_FALSE(p.error) << p.index;
}

TEST(Runner, ThePageCountComesFromTheRenderingWhenSubmissionCouldNotLearnIt) {
  RunnerWorld w;
  // The engine could not be asked at submission: one page, yet the document has three.
  auto job = w.make_job({{"pages", 3}}, "2024-01-01T00:00:00Z", 1, jobs::OcrMode::Books);
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.total_pages, 3u);
  ASSERT_EQ(r.pages.size(), 3u);
  EXPECT_EQ(r.done_pages, 3u);
  EXPECT_EQ(r.pages[2].index, 3u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, "page 1 text\n\npage 2 text\n\npage 3 text");
}

// A program whose data folder was moved away, and another started on a new
// folder of the old name: a submission must not even pass through the
// other program's jobs folder.
TEST(Runner, ASubmissionToAMovedDataFolderWritesNothingInTheFolderNowAtItsPath) {
  RunnerWorld w;
  const fs::path source = w.script_file({{"info", {{"pages", 1}}}});
  fs::rename(w.app_dir, w.root / "moved");
  fs::create_directories(w.app_dir / "jobs");  // the other program's
  const fs::path watched = w.app_dir / "jobs";
  std::atomic<bool> stop{false};
  std::atomic<bool> seen{false};
  std::thread watcher([&] {
    while (!stop) {
      if (!fs::is_empty(watched)) seen = true;
    }
  });
  auto refused = w.runner->submit(source, "n", jobs::JobKind::Pdf, jobs::OcrMode::Books);
  stop = true;
  watcher.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), kelsa::ErrorKind::Os);
  EXPECT_NE(refused.error().message().find("数据目录已被移动或删除"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(seen) << "a job folder appeared in the other program's jobs folder";
  EXPECT_TRUE(fs::is_empty(watched));
}

TEST(Runner, OneJobHasAtMostAsManyPagesAsItsRecordHolds) {
  RunnerWorld w;
  size_t before = w.jobs->size();
  EXPECT_EQ(jobs::kMaxJobPages, 1'000u);
  for (int64_t claimed : {1'001LL, 1'500LL, 2'000LL, 10'001LL, 900'000'000LL}) {
    fs::path source = w.script_file({{"info", {{"pages", claimed}}}});
    auto refused = w.runner->submit(source, "n", jobs::JobKind::Pdf, jobs::OcrMode::Books);
    ASSERT_FALSE(refused) << claimed << " pages accepted";
    EXPECT_EQ(refused.error().message(), fmt::format("文档有 {} 页，超出单个任务 1000 页的上限", claimed));
  }
  EXPECT_EQ(w.jobs->size(), before);
  // No folder is left behind for a refused document.
  EXPECT_EQ(std::distance(fs::directory_iterator(w.jobs->root()), fs::directory_iterator()), 0);
  auto largest = w.runner
                     ->submit(w.script_file({{"info", {{"pages", 1'000}}}}), "n", jobs::JobKind::Pdf,
                              jobs::OcrMode::Books)
                     .value();
  EXPECT_EQ(largest.total_pages, 1'000u);
  // Rendering never goes past the cap either, whatever the settings say.
  testing_support::write_file(w.app_dir / "settings.json", R"({"maxPages": 20000, "locale": "zh", "engine": "auto"})");
  auto unknown = w.make_job({{"pages", 2}}, "2024-01-01T00:00:00Z", 1, jobs::OcrMode::Books);
  w.jobs->cancel(largest.id, "local");
  w.runner->process_one();
  EXPECT_NE(testing_support::read_file(w.engine_log).find("\"maxPages\": 1000"), std::string::npos);
  EXPECT_EQ(w.get(unknown.id).done_pages, 2u);
}

// Files made by this process stop growing at `bytes` while it lives: a
// write past it fails with EFBIG, as a copy on a full disk fails part-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // The signal a write past the limit raises would end the test program.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit before_{};
  sighandler_t old_handler_;
};

TEST(Runner, AFailedSubmissionLeavesNoFolderBehind) {
  RunnerWorld w;
  // A document larger than the disk has room for: its copy breaks off part-way.
  fs::path large = w.script_file({{"pages", 1}, {"padding", std::string(3 << 20, 'x')}});
  fs::path missing = w.root / "sources" / "gone.pdf";
  struct Case {
    const char* what;
    fs::path source;
    bool disk_full;
  } cases[] = {{"copy cut short", large, true}, {"source missing", missing, false}};
  for (const auto& c : cases) {
    std::optional<FileSizeLimit> full;
    if (c.disk_full) full.emplace(1 << 20);
    auto refused = w.runner->submit(c.source, "big.pdf", jobs::JobKind::Pdf, jobs::OcrMode::Books);
    full.reset();
    ASSERT_FALSE(refused) << c.what << ": accepted";
    EXPECT_THAT(refused.error().message(), testing::StartsWith("无法保存文件：")) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(w.jobs->root()), fs::directory_iterator()), 0) << c.what;
  }
  EXPECT_EQ(w.jobs->size(), 0u);
  // With room again the same file is taken.
  auto job = w.runner->submit(large, "big.pdf", jobs::JobKind::Pdf, jobs::OcrMode::Books).value();
  EXPECT_EQ(fs::file_size(w.jobs->job_dir(job.id) / "original"), fs::file_size(large));
}

// A copy cut short by a full disk says the disk is full, not that the
// input or output failed.
TEST(Runner, ASubmissionOntoAFullDiskSaysTheDiskIsFull) {
  RunnerWorld w;
  fs::path large = w.script_file({{"pages", 1}, {"padding", std::string(1 << 20, 'x')}});
  std::optional<std::string> error;
  size_t jobs_on_the_small_disk = 0;
  std::optional<std::string> refused = testing_support::on_private_tmpfs(w.jobs->root(), {.bytes = 64 * 1024}, [&] {
    // The store opened on the small disk: the one opened before it was
    // mounted would see its folder replaced and refuse before any copy.
    auto store = jobs::JobStore::open_for_owner(w.jobs->root(), "local");
    auto runner = runner::Runner::new_with_settings(store, w.sidecar, "local", w.app_dir, w.account);
    auto submitted = runner->submit(large, "big.pdf", jobs::JobKind::Pdf, jobs::OcrMode::Books);
    if (!submitted) error = submitted.error().message();
    jobs_on_the_small_disk = store->size();
  });
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_EQ(error, "无法保存文件：" + text::os_error(ENOSPC));
  EXPECT_EQ(jobs_on_the_small_disk, 0u);
}

// A page the user typed before the engine read it (the job was cancelled)
// is done: the job's retry reads the others, ends done without a note, and
// nothing invites a retry of that page, which would replace the user's text.
TEST(Runner, APageTypedByHandOnACancelledJobIsDoneAfterTheJobsRetry) {
  RunnerWorld w;
  auto job = w.make_job({{"pages", 3}}, "2024-01-01T00:00:00Z", 3, jobs::OcrMode::Books);
  w.jobs->cancel(job.id, "local");
  w.jobs->edit_page_text(job.id, "local", 2, "ཀ་ཁ་ག").record();
  w.jobs->requeue(job.id, "local");
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.done_pages, 3u);
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.pages[1].state, JobState::Done);
  EXPECT_EQ(r.pages[1].text, "ཀ་ཁ་ག");
  auto methods = w.engine_methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "ocr.document"), 2);
}

TEST(Runner, APageThatDoesNotRenderFailsAloneAndIsRenderedAgainOnItsRetry) {
  RunnerWorld w;
  const std::string reason = "无法渲染第 7 页：cannot find page 7 in page tree";
  json::Value script = {{"pages", 7}, {"unrenderable", {{"3", "无法渲染第 3 页：broken"}, {"7", reason}}}};
  auto job = w.make_job(script, "2024-01-01T00:00:00Z", 7, jobs::OcrMode::Books);
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.done_pages, 5u);
  EXPECT_EQ(r.error, "2 页未识别成功（第 3、7 页），可单独重试这些页");
  EXPECT_EQ(r.pages[2].state, JobState::Failed);
  EXPECT_EQ(r.pages[2].error, "无法渲染第 3 页：broken");
  EXPECT_EQ(r.pages[6].state, JobState::Failed);
  EXPECT_EQ(r.pages[6].error, reason);
  // The pages without an image are not sent to the engine.
  auto methods = w.engine_methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "ocr.document"), 5);

  // A retry of the page renders the document again, since its image is missing.
  testing_support::write_file(w.jobs->job_dir(job.id) / "original", json::compact(json::Value{{"pages", 7}}));
  fs::remove(w.engine_log);
  w.jobs->requeue_page(job.id, "local", 3);
  w.runner->process_one();
  methods = w.engine_methods();
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.front(), "rasterize");
  r = w.get(job.id);
  EXPECT_EQ(r.pages[2].state, JobState::Done);
  EXPECT_FALSE(r.pages[2].error);
}

// A file the engine found damaged (a PDF cut off part-way) ends done with a
// note that says so and names the pages lost with it, instead of inviting a
// retry of pages that can only fail again; other failed pages keep their note.
TEST(Runner, ADamagedFileEndsWithANoteNamingThePagesItLost) {
  struct Case {
    const char* name;
    json::Value script;
    uint32_t done;
    std::string note;
  };
  const Case cases[] = {
      {"pages lost at the end",
       {{"pages", 5}, {"damaged", true}, {"unrenderable", {{"3", "a"}, {"4", "b"}, {"5", "c"}}}},
       2,
       "文件已损坏或不完整，第 3–5 页无法读取"},
      {"pages lost here and there",
       {{"pages", 6}, {"damaged", true}, {"unrenderable", {{"1", "a"}, {"3", "b"}, {"4", "c"}, {"6", "d"}}}},
       2,
       "文件已损坏或不完整，第 1、3–4、6 页无法读取"},
      {"repaired, nothing lost",
       {{"pages", 2}, {"damaged", true}},
       2,
       "文件已损坏或不完整，已按能读取的内容识别，请核对各页"},
      {"a page lost and a page failing",
       {{"pages", 3}, {"damaged", true}, {"unrenderable", {{"3", "a"}}}, {"page", {{"1", {{"error", "识别失败"}}}}}},
       1,
       "文件已损坏或不完整，第 3 页无法读取；1 页未识别成功（第 1 页），可单独重试这些页"},
  };
  for (const Case& c : cases) {
    RunnerWorld w;
    const uint32_t pages = c.script["pages"].get<uint32_t>();
    auto job = w.make_job(c.script, "2024-01-01T00:00:00Z", pages, jobs::OcrMode::Books);
    w.runner->process_one();
    auto r = w.get(job.id);
    EXPECT_EQ(r.state, JobState::Done) << c.name;
    EXPECT_EQ(r.done_pages, c.done) << c.name;
    EXPECT_EQ(r.error, c.note) << c.name;
    if (c.done == pages) continue;
    // A lost page has no image: its retry renders the file again and finds
    // the same damage.
    w.jobs->requeue(job.id, "local");
    w.runner->process_one();
    EXPECT_EQ(w.get(job.id).error, c.note) << c.name << ", retried";
  }
}

// Each failure keeps the kind the engine told (or the bridge's own, or the
// engine's fault when it told none), the page says that it alone can be
// tried again only when the engine called its failure a passing one, and a
// file that cannot be read at all lists no pages it promised.
TEST(Runner, FailuresKeepTheirKindAndAFileThatCannotBeReadListsNoPages) {
  using kelsa::FailureKind;
  const std::string full_disk = "存储错误：" + text::os_error(ENOSPC);
  struct Case {
    const char* name;
    json::Value script;
    std::optional<FailureKind> job_kind;
    uint32_t total_pages;
  };
  const Case cases[] = {
      {"nothing readable",
       {{"pages", 5}, {"rasterize_error", "PDF 文件已损坏或不完整，没有可读取的页面"}, {"rasterize_kind", "damaged"}},
       FailureKind::Damaged,
       0},
      {"not a file the engine reads",
       {{"pages", 1},
        {"rasterize_error", "不支持的文件格式：既不是 PDF 也不是可读的图像"},
        {"rasterize_kind", "unsupported"}},
       FailureKind::Unsupported,
       0},
      {"a full disk",
       {{"pages", 5}, {"rasterize_error", full_disk}, {"rasterize_kind", "storage"}},
       FailureKind::Storage,
       5},
      {"an engine that names no kind", {{"pages", 5}, {"rasterize_error", "坏了"}}, FailureKind::Engine, 5},
  };
  for (const Case& c : cases) {
    RunnerWorld w;
    auto job = w.make_job(c.script, "2024-01-01T00:00:00Z", c.script["pages"].get<uint32_t>(), jobs::OcrMode::Books);
    w.runner->process_one();
    auto r = w.get(job.id);
    EXPECT_EQ(r.state, JobState::Failed) << c.name;
    EXPECT_EQ(r.error, c.script["rasterize_error"].get<std::string>()) << c.name;
    EXPECT_EQ(r.error_kind, c.job_kind) << c.name;
    EXPECT_EQ(r.total_pages, c.total_pages) << c.name;
    EXPECT_EQ(r.pages.size(), c.total_pages) << c.name;
    EXPECT_EQ(jobs::JobSummary::from(r).error_kind, c.job_kind) << c.name;
  }

  RunnerWorld w;
  json::Value script = {{"pages", 5},
                        {"unrenderable", {{"5", "文件已损坏或不完整，无法读取第 5 页"}}},
                        {"unrenderable_kind", "damaged"},
                        {"page",
                         {{"1", {{"error", "引擎内存不足"}, {"kind", "transient"}}},
                          {"2", {{"error", "upstream said HTTP 5031"}}},
                          {"3", {{"error", full_disk}, {"kind", "storage"}}},
                          {"4", {{"exit", true}}}}}};
  auto job = w.make_job(script, "2024-01-01T00:00:00Z", 5, jobs::OcrMode::Books);
  w.runner->process_one();
  auto r = w.get(job.id);
  ASSERT_EQ(r.pages.size(), 5u);
  struct Page {
    std::string error;
    FailureKind kind;
  } pages[] = {
      {"引擎内存不足。可点「重试本页」。", FailureKind::Transient},
      {"upstream said HTTP 5031", FailureKind::Engine},
      {full_disk, FailureKind::Storage},
      {"OCR 引擎进程已退出：引擎进程关闭了输出", FailureKind::Transient},
      {"文件已损坏或不完整，无法读取第 5 页", FailureKind::Damaged},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.pages[i].state, JobState::Failed) << i + 1;
    EXPECT_EQ(r.pages[i].error, pages[i].error) << i + 1;
    EXPECT_EQ(r.pages[i].error_kind, pages[i].kind) << i + 1;
  }
  // No page was read: the job failed, its pages having failed in several ways.
  EXPECT_EQ(r.state, JobState::Failed);
  EXPECT_EQ(r.error, "没有一页识别成功；5 页未识别成功（第 1、2、3、4、5 页），可单独重试这些页");
  EXPECT_EQ(r.error_kind, FailureKind::Engine);
  // A retry forgets the kinds with the errors.
  r = w.jobs->requeue(job.id, "local");
  EXPECT_FALSE(r.error_kind);
  for (const auto& p : r.pages) EXPECT_FALSE(p.error_kind) << p.index;
}

// A job of which no page could be read is not done: it ends failed and
// says so, of the kind its pages failed with, and keeps its pages, each of
// which can be retried. A page read or corrected makes it done as before.
TEST(Runner, AJobOfWhichNoPageCouldBeReadEndsFailedAndItsPagesCanBeRetried) {
  using kelsa::FailureKind;
  json::Value failing = {{"error", "引擎内存不足"}, {"kind", "transient"}};
  struct Case {
    const char* name;
    json::Value script;
    JobState state;
    std::optional<std::string> error;
    std::optional<FailureKind> kind;
  };
  const Case cases[] = {
      {"every page failed",
       {{"pages", 2}, {"page", {{"1", failing}, {"2", failing}}}},
       JobState::Failed,
       "没有一页识别成功；2 页未识别成功（第 1、2 页），可单独重试这些页",
       FailureKind::Transient},
      {"pages lost with a damaged file and the others failed",
       {{"pages", 2},
        {"damaged", true},
        {"unrenderable", {{"2", "a"}}},
        {"unrenderable_kind", "damaged"},
        {"page", {{"1", {{"error", "坏了"}, {"kind", "damaged"}}}}}},
       JobState::Failed,
       "没有一页识别成功；文件已损坏或不完整，第 2 页无法读取；1 页未识别成功（第 1 页），可单独重试这些页",
       FailureKind::Damaged},
      {"one page read",
       {{"pages", 2}, {"page", {{"1", failing}}}},
       JobState::Done,
       "1 页未识别成功（第 1 页），可单独重试这些页",
       std::nullopt},
  };
  for (const Case& c : cases) {
    RunnerWorld w;
    logging::Capture log;
    auto job = w.make_job(c.script, "2024-01-01T00:00:00Z", 2, jobs::OcrMode::Books);
    w.runner->process_one();
    auto r = w.get(job.id);
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.error_kind, c.kind) << c.name;
    EXPECT_EQ(r.pages.size(), 2u) << c.name;
    EXPECT_EQ(log.contains(fmt::format("任务失败 id={}", job.id)), c.state == JobState::Failed) << c.name;
  }

  // A page of the failed job retried, and read this time.
  RunnerWorld w;
  auto job = w.make_job(cases[0].script, "2024-01-01T00:00:00Z", 2, jobs::OcrMode::Books);
  w.runner->process_one();
  ASSERT_EQ(w.get(job.id).state, JobState::Failed);
  testing_support::write_file(w.jobs->job_dir(job.id) / "pages" / "script.json",
                              json::compact(json::Value{{"pages", 2}, {"page", {{"2", failing}}}}));
  EXPECT_EQ(w.jobs->requeue_page(job.id, "local", 1).state, JobState::Queued);
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  EXPECT_EQ(r.error, "1 页未识别成功（第 2 页），可单独重试这些页");
  EXPECT_FALSE(r.error_kind);
}

// The job's original replaced by what is no file (a folder, a FIFO) or
// gone: the pages that have no image yet say that the original cannot be
// read, not that their image is missing, and go to no engine.
TEST(Runner, AnOriginalThatCannotBeReadIsToldAsSuch) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> replace;
    std::string error;  // before the path
  } cases[] = {
      {"a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "任务的原始文件已被换成文件夹，无法读取："},
      {"a FIFO",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "任务的原始文件不是普通文件，无法读取："},
      {"gone", [](const fs::path& p) { fs::remove(p); }, "任务的原始文件不存在："},
  };
  for (const Case& c : cases) {
    RunnerWorld w;
    auto job = w.make_job({{"pages", 2}}, "2024-01-01T00:00:00Z", 2, jobs::OcrMode::Books);
    const fs::path original = w.jobs->job_dir(job.id) / "original";
    c.replace(original);
    w.runner->process_one();
    auto r = w.get(job.id);
    EXPECT_EQ(r.state, JobState::Failed) << c.name;
    EXPECT_EQ(r.error_kind, kelsa::FailureKind::Storage) << c.name;
    for (const auto& p : r.pages) {
      EXPECT_EQ(p.error, c.error + text::lossy_utf8(original.string())) << c.name << " " << p.index;
      EXPECT_EQ(p.error_kind, kelsa::FailureKind::Storage) << c.name << " " << p.index;
    }
    EXPECT_TRUE(w.engine_methods().empty()) << c.name;
  }
}

TEST(Runner, AFileThatCannotBeReadAnyMoreKeepsThePagesReadBefore) {
  RunnerWorld w;
  auto job = w.make_job({{"pages", 2}, {"page", {{"2", {{"error", "识别失败"}}}}}}, "2024-01-01T00:00:00Z", 2,
                        jobs::OcrMode::Books);
  w.runner->process_one();
  ASSERT_EQ(w.get(job.id).done_pages, 1u);
  const fs::path dir = w.jobs->job_dir(job.id);
  fs::remove_all(dir / "pages");
  testing_support::write_file(
      dir / "original",
      json::compact(json::Value{{"pages", 2}, {"rasterize_error", "损坏"}, {"rasterize_kind", "damaged"}}));
  w.jobs->requeue(job.id, "local");
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Failed);
  EXPECT_EQ(r.error_kind, kelsa::FailureKind::Damaged);
  EXPECT_EQ(r.total_pages, 2u);
  ASSERT_EQ(r.pages.size(), 2u);
  EXPECT_EQ(r.pages[0].state, JobState::Done);
}

TEST(Runner, ADocumentFoundTooLongAtRenderingIsRefusedAsAtSubmission) {
  RunnerWorld w;
  // Its count was unknown at submission: one page, yet it has 1,001.
  auto job = w.make_job({{"pages", 1'001}}, "2024-01-01T00:00:00Z", 1, jobs::OcrMode::Books);
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Failed);
  EXPECT_EQ(r.error, "文档有 1001 页，超出单个任务 1000 页的上限");
  EXPECT_EQ(r.error, runner::too_many_pages(1'001));
  EXPECT_EQ(r.done_pages, 0u);
  EXPECT_EQ(w.engine_methods(), (std::vector<std::string>{"rasterize"}));
  // The engine was told not to render such a document at all.
  EXPECT_NE(testing_support::read_file(w.engine_log).find("\"refuseAbove\": 1000"), std::string::npos);
  EXPECT_FALSE(fs::exists(w.jobs->job_dir(job.id) / "pages" / "page-001.jpg"));
}

TEST(Runner, RetryReusesPageImagesUnlessTheLastIsMissing) {
  RunnerWorld w;
  auto job = w.make_job({{"pages", 2}, {"page", {{"2", {{"error", "boom"}}}}}}, "2024-01-01T00:00:00Z", 2);
  w.runner->process_one();
  ASSERT_EQ(w.get(job.id).pages[1].state, JobState::Failed);

  // Rewrite the script so the retried page succeeds; the images stay.
  fs::path pages = w.jobs->job_dir(job.id) / "pages";
  testing_support::write_file(pages / "script.json", R"({"pages":2})");
  fs::remove(w.engine_log);
  w.jobs->requeue(job.id, "local");
  w.runner->process_one();
  EXPECT_EQ(w.engine_methods(), (std::vector<std::string>{"layout.auto", "ocr.page"}));
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, "page 1 text\n\npage 2 text");

  // Without the last image the job is rendered again; done pages are skipped.
  fs::remove(pages / "page-002.jpg");
  testing_support::write_file(pages / "stale.txt", "x");
  fs::remove(w.engine_log);
  w.jobs->requeue_page(job.id, "local", 2);
  w.runner->process_one();
  EXPECT_EQ(w.engine_methods(), (std::vector<std::string>{"rasterize", "layout.auto", "ocr.page"}));
  EXPECT_FALSE(fs::exists(pages / "stale.txt"));
  EXPECT_EQ(w.get(job.id).state, JobState::Done);
}

// A link put where a job keeps its crops (by another program, or by
// mistake) leads the engine's writes and the runner's removal elsewhere:
// the run puts a folder of the job's own in its place, removing the link
// alone, and what the link led to is left as it was.
TEST(Runner, ACropsFolderThatIsALinkIsReplacedAndWhatItLedToIsLeftAlone) {
  struct Case {
    const char* name;
    const char* link;  // inside the job folder
    const char* target;  // inside the outside folder
  } cases[] = {
      {"the crops folder", "crops", ""},
      {"a page's crops folder", "crops/1", "1"},
  };
  for (const Case& c : cases) {
    RunnerWorld w;
    auto job = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1);
    w.runner->process_one();
    ASSERT_EQ(w.get(job.id).state, JobState::Done) << c.name;
    const fs::path dir = w.jobs->job_dir(job.id);
    const fs::path outside = w.root / "outside";
    testing_support::write_file(outside / "1" / "keep.jpg", "kept");
    fs::create_directories(dir / "crops");
    fs::remove_all(dir / c.link);
    fs::create_directory_symlink(outside / c.target, dir / c.link);

    w.jobs->requeue_page(job.id, "local", 1);
    w.runner->process_one();
    EXPECT_EQ(w.get(job.id).pages[0].state, JobState::Done) << c.name;
    EXPECT_EQ(testing_support::read_file(outside / "1" / "keep.jpg"), "kept") << c.name;
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(outside / "1", ec))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep.jpg"}) << c.name;
    EXPECT_FALSE(fs::is_symlink(dir / c.link)) << c.name;
  }
}

// A retry of the job never reads a corrected page again (a failed page whose
// text the user typed included); a retry of that page does.
TEST(Runner, ARetryOfTheJobLeavesCorrectedPagesAsTheUserLeftThem) {
  RunnerWorld w;
  auto job = w.make_job({{"pages", 3}, {"page", {{"3", {{"error", "boom"}}}}}}, "2024-01-01T00:00:00Z", 3);
  w.runner->process_one();
  ASSERT_EQ(w.get(job.id).pages[2].state, JobState::Failed);
  w.jobs->edit_page_text(job.id, "local", 2, "corrected").record();
  w.jobs->edit_page_text(job.id, "local", 3, "typed by hand").record();

  fs::path pages = w.jobs->job_dir(job.id) / "pages";
  testing_support::write_file(pages / "script.json", R"({"pages":3})");
  fs::remove(w.engine_log);
  w.jobs->requeue(job.id, "local");
  w.runner->process_one();
  // The typed page is done, so every page was: the retry reads again only
  // page 1, the one nobody corrected.
  EXPECT_EQ(w.engine_methods(), (std::vector<std::string>{"layout.auto", "ocr.page"}));
  auto r = w.get(job.id);
  EXPECT_EQ(r.pages[1].text, "corrected");
  EXPECT_EQ(r.pages[2].text, "typed by hand");
  EXPECT_EQ(r.pages[2].state, JobState::Done);
  EXPECT_FALSE(r.error);

  // Asked for page 3 itself: read again, and no longer marked.
  fs::remove(w.engine_log);
  w.jobs->requeue_page(job.id, "local", 3);
  w.runner->process_one();
  EXPECT_EQ(w.engine_methods(), (std::vector<std::string>{"layout.auto", "ocr.page"}));
  r = w.get(job.id);
  EXPECT_EQ(r.pages[2].text, "page 3 text");
  EXPECT_EQ(r.pages[2].state, JobState::Done);
  EXPECT_FALSE(r.pages[2].edited);

  // Every page done: a retry reads again all but the corrected page 2.
  fs::remove(w.engine_log);
  w.jobs->requeue(job.id, "local");
  w.runner->process_one();
  EXPECT_EQ(w.engine_methods(), (std::vector<std::string>{"layout.auto", "ocr.page", "layout.auto", "ocr.page"}));
  r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.pages[1].text, "corrected");
  EXPECT_TRUE(r.pages[1].edited);
  EXPECT_EQ(r.text, "page 1 text\n\ncorrected\n\npage 3 text");
}

TEST(Runner, ADamagedDocumentFailsTheJobWithTheEngineMessage) {
  RunnerWorld w;
  logging::Capture log;
  fs::path damaged = w.root / "broken.pdf";
  testing_support::write_file(damaged, "%PDF-1.4 truncated");
  auto job = w.runner->submit(damaged, "broken.pdf", jobs::JobKind::Pdf, jobs::OcrMode::Tibetan).value();
  EXPECT_EQ(job.total_pages, 1u);
  EXPECT_TRUE(log.contains(fmt::format("无法读取页数，按单页处理 error=无法打开文档：文件已损坏 id={}", job.id)));
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Failed);
  EXPECT_EQ(r.error, "无法打开文档：文件已损坏");
  EXPECT_EQ(r.pages[0].state, JobState::Queued);
  EXPECT_TRUE(log.contains(fmt::format("任务失败 id={} message=无法打开文档：文件已损坏", job.id)));
}

TEST(Runner, SubmissionTakesThePageCountOrOne) {
  RunnerWorld w;
  struct Case {
    json::Value info;
    uint32_t pages;
  } cases[] = {
      {{{"pages", 12}}, 12}, {{{"pages", 0}}, 1}, {{{"pages", -3}}, 1},  {{{"pages", 2.0}}, 1},
      {{{"pages", "5"}}, 1}, {{{"other", 1}}, 1}, {json::Value("x"), 1},
  };
  for (const auto& c : cases) {
    auto job =
        w.runner->submit(w.script_file({{"info", c.info}}), "n", jobs::JobKind::Pdf, jobs::OcrMode::Tibetan).value();
    EXPECT_EQ(job.total_pages, c.pages) << json::compact(c.info);
    ASSERT_EQ(job.pages.size(), c.pages);
    EXPECT_EQ(job.pages.back().index, c.pages);
    EXPECT_EQ(job.state, JobState::Queued);
    EXPECT_EQ(job.owner, "local");
    EXPECT_FALSE(job.account_fingerprint);
    EXPECT_EQ(testing_support::read_file(w.jobs->job_dir(job.id) / "original"),
              json::compact(json::Value{{"info", c.info}}));
  }
}

// Runs one pass on a thread of its own.
struct Pass {
  std::thread thread;
  explicit Pass(runner::Runner& r) : thread([&r] { r.process_one(); }) {}
  ~Pass() {
    if (thread.joinable()) thread.join();
  }
};

TEST(Runner, CancellingDuringAPageStopsItAndLeavesThePageUntouched) {
  RunnerWorld w;
  logging::Capture log;
  fs::path gate = w.root / "never";
  auto job = w.make_job({{"pages", 3}, {"page", {{"2", {{"gate", gate.string()}}}}}}, "2024-01-01T00:00:00Z", 3);
  {
    Pass pass(*w.runner);
    ASSERT_TRUE(eventually(
        [&] { return testing_support::read_file(w.engine_log).find("\"pageIndex\": 2") != std::string::npos; }));
    // The worker logs a request as it takes it: the page call waits for its reply.
    auto cancelled = w.runner->cancel(job.id);
    EXPECT_EQ(cancelled.state, JobState::Cancelled);
  }
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Cancelled);
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  EXPECT_EQ(r.pages[1].state, JobState::Queued);
  EXPECT_FALSE(r.pages[1].error);
  EXPECT_EQ(r.pages[2].state, JobState::Queued);
  EXPECT_TRUE(log.contains(fmt::format("任务已取消，中断当前识别 id={} stopped=true", job.id)));
  EXPECT_TRUE(log.contains(fmt::format("任务已取消 id={}", job.id)));
  // The next call starts a fresh worker.
  EXPECT_TRUE(w.sidecar->call("ping", nullptr).ok());
}

TEST(Runner, ACancellationBetweenPagesIsSeenBeforeTheNextPage) {
  RunnerWorld w;
  fs::path gate = w.root / "gate";
  auto job = w.make_job({{"pages", 2}, {"page", {{"1", {{"gate", gate.string()}}}}}}, "2024-01-01T00:00:00Z", 2);
  {
    Pass pass(*w.runner);
    ASSERT_TRUE(
        eventually([&] { return testing_support::read_file(w.engine_log).find("ocr.page") != std::string::npos; }));
    // Cancelled in the store only: no engine call is interrupted.
    w.jobs->cancel(job.id, "local");
    testing_support::write_file(gate, "");
  }
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Cancelled);
  // The cancellation ended the run's claim: the answer that came after it is not kept.
  EXPECT_EQ(r.pages[0].state, JobState::Queued);
  EXPECT_EQ(r.pages[1].state, JobState::Queued);
  auto methods = w.engine_methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "ocr.page"), 1);
}

TEST(Runner, CancellingAnotherJobDoesNotInterruptTheRunningOne) {
  RunnerWorld w;
  logging::Capture log;
  fs::path gate = w.root / "gate";
  auto running = w.make_job({{"pages", 2}, {"page", {{"1", {{"gate", gate.string()}}}}}}, "2024-01-01T00:00:00Z", 2);
  auto queued = w.make_job({{"pages", 1}}, "2024-01-01T00:00:05Z", 1);
  {
    Pass pass(*w.runner);
    ASSERT_TRUE(
        eventually([&] { return testing_support::read_file(w.engine_log).find("ocr.page") != std::string::npos; }));
    EXPECT_EQ(w.runner->cancel(queued.id).state, JobState::Cancelled);
    testing_support::write_file(gate, "");
  }
  EXPECT_TRUE(log.contains(fmt::format("任务已取消，中断当前识别 id={} stopped=false", queued.id)));
  auto r = w.get(running.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.done_pages, 2u);
  EXPECT_FALSE(r.error);
  // A finished job comes back unchanged, with no abort and no event.
  auto again = w.runner->cancel(running.id);
  EXPECT_EQ(again.state, JobState::Done);
  EXPECT_FALSE(log.contains(fmt::format("任务已取消，中断当前识别 id={}", running.id)));
}

TEST(Runner, ARunThatLostItsClaimWritesNothingMore) {
  RunnerWorld w;
  fs::path gate = w.root / "gate";
  auto job = w.make_job({{"pages", 3}, {"page", {{"2", {{"gate", gate.string()}}}}}}, "2024-01-01T00:00:00Z", 3,
                        jobs::OcrMode::Books);
  {
    Pass pass(*w.runner);
    ASSERT_TRUE(eventually(
        [&] { return testing_support::read_file(w.engine_log).find("\"pageIndex\": 2") != std::string::npos; }));
    // Cancelled and retried while page 2 is read (in the store only, so the call goes on).
    w.jobs->cancel(job.id, "local");
    EXPECT_EQ(w.jobs->requeue(job.id, "local").state, JobState::Queued);
    testing_support::write_file(gate, "");
  }
  // The old run dropped page 2's answer and stopped: the job waits for a new run.
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Queued);
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  EXPECT_EQ(r.pages[1].state, JobState::Queued);
  EXPECT_EQ(r.pages[2].state, JobState::Queued);
  auto methods = w.engine_methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "ocr.document"), 2);

  w.runner->process_one();
  r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.done_pages, 3u);
  EXPECT_FALSE(r.error);
}

TEST(Runner, AnEndThatCannotBeWrittenIsLoggedAndShownAsTheJobsFailure) {
  RunnerWorld w;
  logging::Capture log;
  fs::path gate = w.root / "gate";
  auto job = w.make_job({{"pages", 1}, {"page", {{"1", {{"gate", gate.string()}}}}}}, "2024-01-01T00:00:00Z", 1,
                        jobs::OcrMode::Books);
  const fs::path dir = w.jobs->job_dir(job.id);
  // A folder where the record's temporary file goes: every write of the job fails.
  const fs::path blocker = dir / fmt::format(".job-{}.tmp", job.id);
  {
    Pass pass(*w.runner);
    ASSERT_TRUE(
        eventually([&] { return testing_support::read_file(w.engine_log).find("ocr.document") != std::string::npos; }));
    fs::create_directory(blocker);
    testing_support::write_file(gate, "");
  }
  const std::string reason = jobs::errors::from_errno(EISDIR).message();
  EXPECT_TRUE(log.contains(fmt::format("无法写入任务结果 error={} id={}", reason, job.id)));
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Failed);
  EXPECT_EQ(r.error, runner::unsaved_end_error(reason));
  EXPECT_EQ(r.error, fmt::format("任务结果未能写入磁盘：存储错误：{}；可稍后重试任务", text::os_error(EISDIR)));
  EXPECT_EQ(json::parse(testing_support::read_file(dir / "job.json"))["state"], "running");

  // Once the disk takes writes again, the failure is what reaches it.
  fs::remove(blocker);
  w.jobs->flush();
  auto stored = json::parse(testing_support::read_file(dir / "job.json"));
  EXPECT_EQ(stored["state"], "failed");
  EXPECT_EQ(stored["error"], runner::unsaved_end_error(reason));
  EXPECT_EQ(stored["pages"][0]["state"], "done");
}

TEST(Runner, APageResultTheRecordCannotHoldFailsThatPageAloneAndTheJobGoesOn) {
  RunnerWorld w;
  // Each big page takes about 40 MB of the record (its text and the job text):
  // the first fits, the next two do not, the small last page does.
  json::Value big = {{"text_bytes", 20'000'000}};
  auto job = w.make_job({{"pages", 4}, {"page", {{"1", big}, {"2", big}, {"3", big}}}}, "2024-01-01T00:00:00Z", 4,
                        jobs::OcrMode::Books);
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.error, "2 页未识别成功（第 2、3 页），可单独重试这些页");
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  for (size_t i : {1, 2}) {
    EXPECT_EQ(r.pages[i].state, JobState::Failed) << i;
    EXPECT_EQ(r.pages[i].error, runner::kResultTooLarge) << i;
  }
  EXPECT_EQ(r.pages[3].state, JobState::Done);
  EXPECT_EQ(r.pages[3].text, "page 4 text");
  // What the store holds is what reached the disk.
  w.jobs->flush();
  const fs::path file = w.jobs->job_dir(job.id) / "job.json";
  EXPECT_LE(fs::file_size(file), jobs::kMaxRecordBytes);
  auto stored = json::parse(testing_support::read_file(file));
  EXPECT_EQ(stored["state"], "done");
  EXPECT_EQ(stored["pages"][3]["state"], "done");
}

TEST(Runner, AnEngineCancellationNobodyAskedForEndsTheJobCancelled) {
  RunnerWorld w;
  auto job = w.make_job({{"pages", 2}, {"page", {{"1", {{"code", "CANCELLED"}}}}}}, "2024-01-01T00:00:00Z", 2);
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Cancelled);
  EXPECT_EQ(r.pages[0].state, JobState::Queued);
  EXPECT_FALSE(r.pages[0].error);
}

// The ids in the order the runner started them.
std::vector<std::string> started_ids(const logging::Capture& log) {
  std::vector<std::string> ids;
  for (const auto& l : log.lines()) {
    auto at = l.find("开始任务 id=");
    if (at != std::string::npos) ids.push_back(l.substr(at + std::string("开始任务 id=").size(), 36));
  }
  return ids;
}

TEST(RunnerLoop, TakesTheWholeQueueInSubmissionOrderWithoutWaitingForATick) {
  RunnerWorld w;
  logging::Capture log;
  // Ten jobs submitted in the same second; the tick is an hour away.
  std::vector<std::string> submitted;
  for (int i = 0; i < 10; ++i) submitted.push_back(w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1).id);
  std::jthread loop([&](std::stop_token stop) { w.runner->run(1h, stop); });
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& id : submitted) {
          if (w.get(id).state != JobState::Done) return false;
        }
        return true;
      },
      60s));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(started_ids(log), submitted);

  // The same after a start with several jobs queued (loaded from disk).
  for (int i = 0; i < 3; ++i) {
    submitted[i] = w.make_job({{"pages", 1}}, "2024-01-02T00:00:00Z", 1).id;
  }
  submitted.resize(3);
  auto reopened = jobs::JobStore::open_for_owner(w.jobs->root(), "local");
  auto again = runner::Runner::new_with_settings(reopened, w.sidecar, "local", w.app_dir, w.account);
  logging::Capture log2;
  std::jthread loop2([&](std::stop_token stop) { again->run(1h, stop); });
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& id : submitted) {
          if (reopened->get(id, "local").state != JobState::Done) return false;
        }
        return true;
      },
      60s));
  loop2.request_stop();
  loop2.join();
  EXPECT_EQ(started_ids(log2), submitted);
}

// The program is ending: the page in the engine is cut short, not waited
// for, and is not the page's failure; the job is left running with the pages
// read so far, and the next start reads only the others.
TEST(RunnerLoop, AStopDuringAPageCutsItShortAndLeavesTheJobForTheNextStart) {
  RunnerWorld w;
  logging::Capture log;
  fs::path gate = w.root / "gate";
  auto job = w.make_job({{"pages", 3}, {"page", {{"2", {{"gate", gate.string()}}}}}}, "2024-01-01T00:00:00Z", 3);
  std::atomic<bool> returned{false};
  std::jthread loop([&](std::stop_token stop) {
    w.runner->run(1h, stop);
    returned = true;
  });
  // The stop lands in page 2's recognition, held at the gate (its layout call
  // names page 2 as well, and a stop there would cut short another call).
  ASSERT_TRUE(eventually([&] {
    auto methods = w.engine_methods();
    return std::count(methods.begin(), methods.end(), "ocr.page") == 2;
  }));
  loop.request_stop();
  EXPECT_TRUE(eventually([&] { return returned.load(); }, 30s)) << "the stop waited for the page";
  testing_support::write_file(gate, "");
  loop.join();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Running);
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  EXPECT_NE(r.pages[1].state, JobState::Failed);
  EXPECT_FALSE(r.pages[1].error);
  EXPECT_TRUE(log.contains(fmt::format("任务运行器停止，任务留待下次启动 id={}", job.id)));

  w.jobs->flush();
  auto reopened = jobs::JobStore::open_for_owner(w.jobs->root(), "local");
  auto next_start = runner::Runner::new_with_settings(reopened, w.sidecar, "local", w.app_dir, w.account);
  std::jthread again([&](std::stop_token stop) { next_start->run(1h, stop); });
  EXPECT_TRUE(eventually([&] { return reopened->get(job.id, "local").state == JobState::Done; }, 60s));
  again.request_stop();
  again.join();
  auto methods = w.engine_methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "ocr.page"), 4)  // pages 1, 2 (cut short), 2 and 3
      << fmt::format("{}", fmt::join(methods, " "));
}

// A claim that cannot be written (a full disk) leaves its job queued. The
// runner tries again shortly instead of at its next tick, which may be
// minutes away, and the job says meanwhile that it waits for the disk.
TEST(RunnerLoop, AClaimThatCouldNotBeWrittenIsTriedAgainSoonAndTheJobSaysWhy) {
  RunnerWorld w;
  w.runner->set_claim_retry_delay(50ms);
  auto job = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1, jobs::OcrMode::Books);
  // A folder where the record's temporary file goes: every write of the job fails.
  const fs::path blocker = w.jobs->job_dir(job.id) / fmt::format(".job-{}.tmp", job.id);
  fs::create_directory(blocker);
  std::jthread loop([&](std::stop_token stop) { w.runner->run(1h, stop); });
  const std::string note = fmt::format("任务状态未能写入磁盘：{}；腾出空间后自动开始",
                                       jobs::errors::from_errno(EISDIR).message());
  EXPECT_TRUE(eventually([&] { return w.get(job.id).error == note; })) << w.get(job.id).error.value_or("");
  EXPECT_EQ(w.get(job.id).state, JobState::Queued);

  fs::remove(blocker);
  EXPECT_TRUE(w.wait_state(job.id, JobState::Done));
  loop.request_stop();
  loop.join();
  EXPECT_FALSE(w.get(job.id).error);
}

TEST(RunnerLoop, SweepsExpiredJobsAtEachTick) {
  RunnerWorld w;
  logging::Capture log;
  for (int i = 0; i < 2; ++i) {
    auto j = w.make_job({{"pages", 1}}, "2024-01-01T00:00:0" + std::to_string(i) + "Z", 1);
    w.jobs->update(j.id, [](jobs::JobRecord& r) {
      r.state = JobState::Done;
      r.expires_at = 1;
    });
  }
  std::jthread loop([&](std::stop_token stop) { w.runner->run(200ms, stop); });
  EXPECT_TRUE(eventually([&] { return log.contains("清理过期任务 removed=2"); }));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(w.jobs->size(), 0u);
  EXPECT_FALSE(log.contains("清理过期任务 removed=0"));
}

TEST(RunnerLoop, TheSweepSparesJobsABookListsUntilTheBookLetsThemGo) {
  RunnerWorld w;
  logging::Capture log;
  auto books = books::BookStore::open(w.root / "books");
  w.runner->keep_book_members(books);
  auto expire = [&](const std::string& id) {
    w.jobs->update(id, [](jobs::JobRecord& r) {
      r.state = JobState::Done;
      r.expires_at = 1;
    });
  };
  auto member = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1, jobs::OcrMode::Books);
  auto loose = w.make_job({{"pages", 1}}, "2024-01-01T00:00:01Z", 1, jobs::OcrMode::Books);
  expire(member.id);
  expire(loose.id);
  auto book = books->create("藏文书", jobs::OcrMode::Books);
  books->attach(book.id, {member.id}, *w.jobs, "local");

  std::jthread loop([&](std::stop_token stop) { w.runner->run(50ms, stop); });
  ASSERT_TRUE(eventually([&] { return log.contains("清理过期任务 removed=1"); }));
  EXPECT_EQ(w.jobs->size(), 1u);
  // The book keeps every file it lists.
  auto summary = books->get(book.id, *w.jobs, "local");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->file_count, 1u);
  EXPECT_EQ(w.get(member.id).state, JobState::Done);
  EXPECT_TRUE(fs::exists(w.jobs->job_dir(member.id) / "job.json"));

  // Let go by the book, the job goes at the next sweep.
  books->detach(book.id, member.id);
  EXPECT_TRUE(eventually([&] { return w.jobs->size() == 0; }));
  loop.request_stop();
  loop.join();
  EXPECT_FALSE(fs::exists(w.jobs->job_dir(member.id)));
}

// A book.json the program cannot read: the book is set aside, and the jobs
// it listed are still the user's, not the sweep's, at this start and later ones.
TEST(RunnerLoop, TheSweepSparesTheJobsOfABookSetAsideAsDamaged) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& member)> book;
  } cases[] = {
      {"trailing comma",
       [](const std::string& member) {
         return R"({"id":"book_bad","title":"T","mode":"books","createdAt":"2024-01-01T00:00:00Z",)"
                R"("updatedAt":"2024-01-01T00:00:00Z","jobIds":[")" +
                member + R"("],})";
       }},
      {"a member 200 deep",
       [](const std::string& member) {
         return R"({"id":"book_bad","title":"T","mode":"books","createdAt":"2024-01-01T00:00:00Z",)"
                R"("updatedAt":"2024-01-01T00:00:00Z","jobIds":[")" +
                member + R"("],"extra":)" + std::string(200, '[') + std::string(200, ']') + "}";
       }},
  };
  for (const auto& c : cases) {
    RunnerWorld w;
    auto expire = [&](const std::string& id) {
      w.jobs->update(id, [](jobs::JobRecord& r) {
        r.state = JobState::Done;
        r.expires_at = 1;
      });
    };
    auto member = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1, jobs::OcrMode::Books);
    auto loose = w.make_job({{"pages", 1}}, "2024-01-01T00:00:01Z", 1, jobs::OcrMode::Books);
    expire(member.id);
    expire(loose.id);
    testing_support::write_file(w.root / "books" / "book_bad" / "book.json", c.book(member.id));

    for (int start = 0; start < 2; ++start) {
      w.runner->keep_book_members(books::BookStore::open(w.root / "books"));
      w.runner->sweep(jobs::now_ms());
      EXPECT_EQ(w.jobs->size(), 1u) << c.what << ", start " << start;
      EXPECT_TRUE(fs::exists(w.jobs->job_dir(member.id) / "job.json")) << c.what << ", start " << start;
      EXPECT_FALSE(fs::exists(w.jobs->job_dir(loose.id))) << c.what << ", start " << start;
    }
  }
}

}  // namespace
