// The job runner against the scripted fake worker: the road of a job, page
// failures, image reuse on retry, cancellation during and between pages, the
// wake-up and tick schedule, and submission's page count.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "log.hpp"
#include "runner.hpp"
#include "runner_support.hpp"

namespace {

using namespace std::chrono_literals;
using jobs::JobState;
using testing_support::eventually;
using testing_support::RunnerWorld;
namespace fs = std::filesystem;

// The count is always that of the whole list, but at most twelve page numbers are written out.
// Twelve pages are listed in full; for the fourteen pages 2 to 15 the list stops at 13 and `等`
// marks the rest.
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

// Dimensions count only if width and height are both present, are numbers and are above zero; one
// bad member discards the pair. A result that is no object gives nothing either.
TEST(RunnerHelpers, PageDimensionsAndFileNames) {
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
    // This must stop the test on a mismatch, since the next lines depend on whether a value is
    // there.
    ASSERT_EQ(d.has_value(), c.present) << c.result;
    if (d) {
      EXPECT_EQ(d->width, c.w);
      EXPECT_EQ(d->height, c.h);
    }
  }
  // Three digits are a minimum width: page 1000 takes four digits and is not cut.
  EXPECT_EQ(runner::page_file_name(1), "page-001.jpg");
  EXPECT_EQ(runner::page_file_name(12), "page-012.jpg");
  EXPECT_EQ(runner::page_file_name(1000), "page-1000.jpg");
}

TEST(Runner, RunsEveryPageAndEndsDoneWithANoteForFailedPages) {
  RunnerWorld w;
  logging::Capture log;
  // Page 1 has no entry and gets the worker's ordinary answer. Page 2 fails in recognition, page 3
  // in layout, and page 4 answers with members of the wrong type or value.
  json::Value script = {{"pages", 4},
                        {"page",
                         {{"2", {{"error", "upstream said HTTP 5031"}}},
                          {"3", {{"layout_error", "OCR 引擎响应超时"}}},
                          {"4", {{"result", {{"text", 5}, {"dimensions", {{"width", 0}, {"height", 9}}}}}}}}}};
  auto job = w.make_job(script, "2024-01-01T00:00:00Z", 4);
  // The whole job runs on this thread, so its record is final when the call returns. The result
  // tells whether there was a job to run.
  ASSERT_TRUE(w.runner->process_one());

  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  // Failed pages do not fail the job: it ends as done, and the note about them goes into its error
  // field.
  EXPECT_EQ(r.error, "2 页未识别成功（第 2、3 页），可单独重试这些页");
  // Pages 1 and 4 count as done. Page 4 has no text and adds nothing to the joined text, not even
  // a separator.
  EXPECT_EQ(r.done_pages, 2u);
  EXPECT_EQ(r.text, "page 1 text");
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  EXPECT_EQ(r.pages[0].lines[0]["id"], "b1");
  ASSERT_TRUE(r.pages[0].dimensions);
  EXPECT_EQ(r.pages[0].dimensions->height, 1400);
  EXPECT_EQ(r.pages[0].segmentation, json::parse(R"({"method":"fake"})"));
  EXPECT_EQ(r.pages[1].state, JobState::Failed);
  // This message gets a retry hint appended, while the timeout message of page 3 is kept word for
  // word.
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
  EXPECT_NE(lines.find("\"maxPages\": null"), std::string::npos);
  // The job is finished, so a second pass finds no work: failed pages are not tried again unless
  // someone requeues them.
  EXPECT_FALSE(w.runner->process_one());
}

TEST(Runner, BooksModeUsesTheDocumentMethodAndTheSettingsPageLimit) {
  RunnerWorld w;
  // The limit of two is lower than the three pages of the job record, so the test can tell which
  // of the two numbers governs each step.
  testing_support::write_file(w.app_dir / "settings.json", R"({"maxPages": 2, "locale": "zh", "engine": "auto"})");
  auto job = w.make_job({{"pages", 3}}, "2024-01-01T00:00:00Z", 3, jobs::OcrMode::Books);
  w.runner->process_one();
  auto r = w.get(job.id);
  auto methods = w.engine_methods();
  // The limit reaches the rendering, but the loop over pages follows the record, hence three
  // document calls. This mode makes no separate layout call.
  EXPECT_EQ(methods, (std::vector<std::string>{"rasterize", "ocr.document", "ocr.document", "ocr.document"}));
  // The engine rendered two pages only; the third page's image is missing.
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  EXPECT_TRUE(fs::exists(w.jobs->job_dir(job.id) / "pages" / "page-002.jpg"));
  EXPECT_FALSE(fs::exists(w.jobs->job_dir(job.id) / "pages" / "page-003.jpg"));
}

TEST(Runner, RetryReusesPageImagesUnlessTheLastIsMissing) {
  RunnerWorld w;
  auto job = w.make_job({{"pages", 2}, {"page", {{"2", {{"error", "boom"}}}}}}, "2024-01-01T00:00:00Z", 2);
  // The first run leaves page 1 done, page 2 failed and both images on disk, which is the state
  // the retry starts from.
  w.runner->process_one();
  ASSERT_EQ(w.get(job.id).pages[1].state, JobState::Failed);

  // Rewrite the script so the retried page succeeds; the images stay.
  fs::path pages = w.jobs->job_dir(job.id) / "pages";
  testing_support::write_file(pages / "script.json", R"({"pages":2})");
  // With the log removed, the method list below holds the calls of the next run alone.
  fs::remove(w.engine_log);
  w.jobs->requeue(job.id, "local");
  w.runner->process_one();
  // No `rasterize` call means that the images were reused, and the single pair of calls means that
  // page 1 was not read again.
  EXPECT_EQ(w.engine_methods(), (std::vector<std::string>{"layout.auto", "ocr.page"}));
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_FALSE(r.error);
  // The text is joined anew from the kept page and the retried one, with an empty line between
  // them.
  EXPECT_EQ(r.text, "page 1 text\n\npage 2 text");

  // Without the last image the job is rendered again; done pages are skipped.
  fs::remove(pages / "page-002.jpg");
  // This file is in the way on purpose: rendering again must clear out what an earlier run left in
  // the folder.
  testing_support::write_file(pages / "stale.txt", "x");
  fs::remove(w.engine_log);
  // Page 2 is already done at this point, and requeueing it by number makes it due again while
  // page 1 keeps its result.
  w.jobs->requeue_page(job.id, "local", 2);
  w.runner->process_one();
  EXPECT_EQ(w.engine_methods(), (std::vector<std::string>{"rasterize", "layout.auto", "ocr.page"}));
  EXPECT_FALSE(fs::exists(pages / "stale.txt"));
  EXPECT_EQ(w.get(job.id).state, JobState::Done);
}

TEST(Runner, ADamagedDocumentFailsTheJobWithTheEngineMessage) {
  RunnerWorld w;
  logging::Capture log;
  fs::path damaged = w.root / "broken.pdf";
  testing_support::write_file(damaged, "%PDF-1.4 truncated");
  // A document whose pages cannot be counted is still accepted, as a job of one page. The failure
  // reaches the user when the job runs.
  auto job = w.runner->submit(damaged, "broken.pdf", jobs::JobKind::Pdf, jobs::OcrMode::Tibetan);
  EXPECT_EQ(job.total_pages, 1u);
  EXPECT_TRUE(log.contains(fmt::format("无法读取页数，按单页处理 error=无法打开文档：文件已损坏 id={}", job.id)));
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Failed);
  EXPECT_EQ(r.error, "无法打开文档：文件已损坏");
  // Rendering failed before any page was begun, so the error belongs to the job and the page stays
  // queued.
  EXPECT_EQ(r.pages[0].state, JobState::Queued);
  EXPECT_TRUE(log.contains(fmt::format("任务失败 id={} message=无法打开文档：文件已损坏", job.id)));
}

TEST(Runner, SubmissionTakesThePageCountOrOne) {
  RunnerWorld w;
  struct Case {
    json::Value info;
    uint32_t pages;
  } cases[] = {
      {{{"pages", 12}}, 12},   {{{"pages", 0}}, 1},      {{{"pages", -3}}, 1}, {{{"pages", 2.0}}, 1},
      {{{"pages", "5"}}, 1},   {{{"other", 1}}, 1},      {json::Value("x"), 1},
  };
  // Only a positive integer is taken as the page count. Zero, a negative number, the float 2.0, a
  // string, a missing member and an answer that is no object all give one page.
  for (const auto& c : cases) {
    auto job = w.runner->submit(w.script_file({{"info", c.info}}), "n", jobs::JobKind::Pdf, jobs::OcrMode::Tibetan);
    EXPECT_EQ(job.total_pages, c.pages) << json::compact(c.info);
    ASSERT_EQ(job.pages.size(), c.pages);
    // Page numbers start at one, so the last index equals the count.
    EXPECT_EQ(job.pages.back().index, c.pages);
    EXPECT_EQ(job.state, JobState::Queued);
    EXPECT_EQ(job.owner, "local");
    EXPECT_FALSE(job.account_fingerprint);
    // The submitted file is stored in the job's folder with its content unchanged.
    EXPECT_EQ(testing_support::read_file(w.jobs->job_dir(job.id) / "original"), json::compact(json::Value{{"info", c.info}}));
  }
}

// Runs one pass on a thread of its own.
struct Pass {
  std::thread thread;
  // The thread keeps a reference to the runner, so the runner must outlive this object. In the
  // tests it does, because the world is declared first.
  explicit Pass(runner::Runner& r) : thread([&r] { r.process_one(); }) {}
  // Leaving the block that holds a `Pass` waits for the pass to end, so records read after the
  // block are settled. Destroying a thread that is still joinable would end the process.
  ~Pass() {
    if (thread.joinable()) thread.join();
  }
};

TEST(Runner, CancellingDuringAPageStopsItAndLeavesThePageUntouched) {
  RunnerWorld w;
  logging::Capture log;
  // No file of this name is ever created, so page 2 would wait without end. The pass can finish
  // only if the cancellation interrupts the engine call.
  fs::path gate = w.root / "never";
  auto job = w.make_job({{"pages", 3}, {"page", {{"2", {{"gate", gate.string()}}}}}}, "2024-01-01T00:00:00Z", 3);
  {
    Pass pass(*w.runner);
    ASSERT_TRUE(eventually([&] { return testing_support::read_file(w.engine_log).find("\"pageIndex\": 2") != std::string::npos; }));
    std::this_thread::sleep_for(50ms);  // the page call is now waiting for its reply
    // Cancelling through the runner changes the record and also stops the engine call at work,
    // unlike the store's own `cancel` in the next test.
    auto cancelled = w.runner->cancel(job.id);
    EXPECT_EQ(cancelled.state, JobState::Cancelled);
  }
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Cancelled);
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  // The interrupted page goes back to queued without an error: being stopped is not a failure of
  // the page.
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
    ASSERT_TRUE(eventually([&] { return testing_support::read_file(w.engine_log).find("ocr.page") != std::string::npos; }));
    // Cancelled in the store only: no engine call is interrupted.
    w.jobs->cancel(job.id, "local");
    // The gate opens after the cancellation, so page 1 ends normally in a job that is already
    // cancelled. Its result is kept.
    testing_support::write_file(gate, "");
  }
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Cancelled);
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  EXPECT_EQ(r.pages[1].state, JobState::Queued);
  auto methods = w.engine_methods();
  // One call proves that the runner looked at the job's state again before it began page 2.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "ocr.page"), 1);
}

TEST(Runner, CancellingAnotherJobDoesNotInterruptTheRunningOne) {
  RunnerWorld w;
  logging::Capture log;
  fs::path gate = w.root / "gate";
  auto running = w.make_job({{"pages", 2}, {"page", {{"1", {{"gate", gate.string()}}}}}}, "2024-01-01T00:00:00Z", 2);
  // The later creation time puts this job behind the first, so it is still queued when it is
  // cancelled.
  auto queued = w.make_job({{"pages", 1}}, "2024-01-01T00:00:05Z", 1);
  {
    Pass pass(*w.runner);
    ASSERT_TRUE(eventually([&] { return testing_support::read_file(w.engine_log).find("ocr.page") != std::string::npos; }));
    EXPECT_EQ(w.runner->cancel(queued.id).state, JobState::Cancelled);
    testing_support::write_file(gate, "");
  }
  // The line is logged for a queued job too, but `stopped=false` says that no engine call was
  // interrupted. The gated page then completes both pages of the other job.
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

// The engine's `CANCELLED` code is treated as a cancellation even though no one called `cancel`.
// The job ends cancelled, and the page keeps neither a failed state nor an error.
TEST(Runner, AnEngineCancellationNobodyAskedForEndsTheJobCancelled) {
  RunnerWorld w;
  auto job = w.make_job({{"pages", 2}, {"page", {{"1", {{"code", "CANCELLED"}}}}}}, "2024-01-01T00:00:00Z", 2);
  w.runner->process_one();
  auto r = w.get(job.id);
  EXPECT_EQ(r.state, JobState::Cancelled);
  EXPECT_EQ(r.pages[0].state, JobState::Queued);
  EXPECT_FALSE(r.pages[0].error);
}

// Seconds of the day of a captured log line ("...T08:05:09.123456Z ...").
double stamp_of(const std::vector<std::string>& lines, const std::string& needle) {
  // The first line that contains the needle decides. Its first `T` must be the one in the time
  // stamp: `T08:05:09.123456` gives 28800 + 300 + 9.123456 = 29109.123456 seconds.
  for (const auto& l : lines) {
    if (l.find(needle) == std::string::npos) continue;
    auto t = l.find('T');
    return std::stod(l.substr(t + 1, 2)) * 3600 + std::stod(l.substr(t + 4, 2)) * 60 + std::stod(l.substr(t + 7, 9));
  }
  // Every ordering comparison with NaN is false, so a log line that was not found makes the checks
  // below fail instead of passing by chance.
  return NAN;
}

TEST(RunnerLoop, KeepsOneWakeUpAndCatchesUpOverdueTicks) {
  RunnerWorld w;
  logging::Capture log;
  // A takes 3.2 s; the period is 1 s, so ticks at 1, 2 and 3 fall due while
  // it runs. B, C and D then follow at once (a schedule counted from each
  // tick taken would start D two periods after A), E waits for the tick at 4.
  auto a = w.make_job({{"pages", 1}, {"page", {{"1", {{"delay", 3.2}}}}}}, "2024-01-01T00:00:00Z", 1);
  // The rising creation times fix the order in which the jobs are claimed.
  auto b = w.make_job({{"pages", 1}}, "2024-01-01T00:00:01Z", 1);
  auto c = w.make_job({{"pages", 1}}, "2024-01-01T00:00:02Z", 1);
  auto d = w.make_job({{"pages", 1}}, "2024-01-01T00:00:03Z", 1);
  auto e = w.make_job({{"pages", 1}}, "2024-01-01T00:00:04Z", 1);
  w.jobs->wait_for_work_until(std::chrono::steady_clock::now());  // use up the creations' wake-up
  // The clock starts before the loop's thread does, so the time measured for E cannot come out too
  // short.
  auto started = std::chrono::steady_clock::now();
  std::jthread loop([&](std::stop_token stop) { w.runner->run(1s, stop); });
  ASSERT_TRUE(w.wait_state(e.id, JobState::Done));
  auto e_done = std::chrono::steady_clock::now() - started;
  loop.request_stop();
  loop.join();

  auto lines = log.lines();
  double a_done = stamp_of(lines, "任务完成 id=" + a.id);
  double d_start = stamp_of(lines, "开始任务 id=" + d.id);
  double e_start = stamp_of(lines, "开始任务 id=" + e.id);
  double a_start = stamp_of(lines, "开始任务 id=" + a.id);
  // Caught up: D starts less than a period after A ends.
  EXPECT_LT(d_start - a_done, 1.0);
  // E is claimed at the tick due 4 s after the start, not before.
  EXPECT_GE(e_start - a_start, 3.9);
  EXPECT_GE(e_done, 3900ms);

  // One wake-up kept: two jobs queued while another runs give one more pass.
  auto f = w.make_job({{"pages", 1}, {"page", {{"1", {{"delay", 0.5}}}}}}, "2024-01-02T00:00:00Z", 1);
  // With a period of one hour no further tick falls into the test, so later passes can come only
  // from wake-ups.
  std::jthread loop2([&](std::stop_token stop) { w.runner->run(1h, stop); });
  ASSERT_TRUE(w.wait_state(f.id, JobState::Running));
  auto g = w.make_job({{"pages", 1}}, "2024-01-02T00:00:01Z", 1);
  auto h = w.make_job({{"pages", 1}}, "2024-01-02T00:00:02Z", 1);
  ASSERT_TRUE(w.wait_state(g.id, JobState::Done));
  // A surplus pass would need a moment to claim H, and this pause gives it the time to show
  // itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.get(h.id).state, JobState::Queued);
  // H was left behind without a wake-up of its own, and an explicit one is enough to get it run.
  w.jobs->wake();
  EXPECT_TRUE(w.wait_state(h.id, JobState::Done));
  // The destructor of the `jthread` joins the loop, and it runs before the runner's world and the
  // log capture are destroyed.
  loop2.request_stop();
}

TEST(RunnerLoop, SweepsExpiredJobsAtEachTick) {
  RunnerWorld w;
  logging::Capture log;
  for (int i = 0; i < 2; ++i) {
    auto j = w.make_job({{"pages", 1}}, "2024-01-01T00:00:0" + std::to_string(i) + "Z", 1);
    // The jobs are marked done so that the runner does not claim them, and an expiry of 1 lies far
    // in the past.
    w.jobs->update(j.id, [](jobs::JobRecord& r) {
      r.state = JobState::Done;
      r.expires_at = 1;
    });
  }
  std::jthread loop([&](std::stop_token stop) { w.runner->run(200ms, stop); });
  // Both jobs go in one sweep, which logs a single line with the total.
  EXPECT_TRUE(eventually([&] { return log.contains("清理过期任务 removed=2"); }));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(w.jobs->size(), 0u);
  // Many sweeps may find nothing to remove, and those must stay silent or they would fill the log
  // at every tick.
  EXPECT_FALSE(log.contains("清理过期任务 removed=0"));
}

}  // namespace
