// Record edits: requeueing jobs and pages, page and block text, the whole
// text, and the rule that rebuilds a job's text from its pages.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "store/jobs/jobs.hpp"
#include "support/job_store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/job_totals.hpp"

using jobs::JobRecord;
using jobs::JobState;
using jobs::PageResult;
namespace fs = std::filesystem;

namespace {

using testing_support::read_file;

PageResult page(uint32_t index, JobState state, std::string text = "", const char* lines = nullptr) {
  PageResult p;
  p.index = index;
  p.state = state;
  p.text = std::move(text);
  if (lines) p.lines = json::parse(lines);
  if (state == JobState::Failed) p.error = "engine failed";
  return p;
}

class JobEditsTest : public testing_support::OpenJobStoreFixture {
 protected:
  // Creates a job and uses up the wake-up its creation gave.
  JobRecord add(JobState state, std::vector<PageResult> pages, std::string id = "job_a") {
    JobRecord r = testing_support::job_record(id, state);
    r.name = "a.pdf";
    r.total_pages = static_cast<uint32_t>(pages.size());
    r.pages = std::move(pages);
    testing_support::refresh_totals(r);
    if (state == JobState::Failed) r.error = "failed";
    store->create(r);
    EXPECT_TRUE(store->wait_for_work_until(std::chrono::steady_clock::now()));
    return r;
  }

  bool woken() { return store->wait_for_work_until(std::chrono::steady_clock::now()); }

  // The error's display text of a refused edit, checking that nothing changed.
  std::string refusal(const std::function<void()>& edit) {
    JobRecord before = store->get("job_a", "local");
    std::string on_disk = read_file(job_file("job_a"));
    std::string text;
    try {
      edit();
      ADD_FAILURE() << "not refused";
    } catch (const kelsa::Raised& e) {
      text = e.what();
      refused_kind = e.error().kind();
    }
    EXPECT_EQ(store->get("job_a", "local"), before);
    EXPECT_EQ(read_file(job_file("job_a")), on_disk);
    EXPECT_FALSE(woken());
    return text;
  }
  // The kind of the last refusal().
  std::optional<kelsa::ErrorKind> refused_kind;
};

TEST_F(JobEditsTest, RequeueOfAFullyDoneJobPutsBackEveryPage) {
  add(JobState::Done, {page(1, JobState::Done, "ཀ", "[]"), page(2, JobState::Done, "ཁ"), page(3, JobState::Done, "ག")});
  JobRecord r = store->requeue("job_a", "local");
  EXPECT_EQ(r.state, JobState::Queued);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.done_pages, 0u);
  EXPECT_EQ(r.text, "ཀ\n\nཁ\n\nག");
  for (const auto& p : r.pages) {
    EXPECT_EQ(p.state, JobState::Queued);
    EXPECT_FALSE(p.error);
  }
  EXPECT_EQ(r.pages[0].text, "ཀ");
  EXPECT_TRUE(r.pages[0].lines.is_array());
  EXPECT_TRUE(woken());
  EXPECT_EQ(read_file(job_file("job_a")), jobs::to_document(r));
}

TEST_F(JobEditsTest, RequeuePutsBackOnlyPagesNotDone) {
  add(JobState::Done, {page(1, JobState::Done, "ཀ"), page(2, JobState::Failed), page(3, JobState::Done, "ག")});
  JobRecord r = store->requeue("job_a", "local");
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  EXPECT_EQ(r.pages[1].state, JobState::Queued);
  EXPECT_FALSE(r.pages[1].error);
  EXPECT_EQ(r.pages[2].state, JobState::Done);
  EXPECT_EQ(r.done_pages, 2u);
}

TEST_F(JobEditsTest, RequeueOfQueuedAndPagelessJobs) {
  add(JobState::Failed, {});
  JobRecord r = store->requeue("job_a", "local");
  EXPECT_EQ(r.state, JobState::Queued);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.done_pages, 0u);
  EXPECT_TRUE(woken());

  add(JobState::Queued, {page(1, JobState::Failed), page(2, JobState::Done, "x")}, "job_b");
  JobRecord before = store->get("job_b", "local");
  JobRecord q = store->requeue("job_b", "local");
  EXPECT_EQ(q.state, JobState::Queued);
  EXPECT_FALSE(q.pages[0].error);
  EXPECT_EQ(q.pages[1].state, JobState::Done);
  EXPECT_NE(q.updated_at, before.updated_at);
  EXPECT_TRUE(woken());
}

TEST_F(JobEditsTest, RefusalsChangeNothingAndWakeNobody) {
  add(JobState::Running, {page(1, JobState::Done, "ཀ", R"([{"id":"b1","text":"ཀ"}])")});
  // Each refusal says what was refused: nothing was to be deleted.
  EXPECT_EQ(refusal([&] { store->requeue("job_a", "local"); }), "任务正在运行，无法重试");
  EXPECT_EQ(refusal([&] { store->requeue_page("job_a", "local", 1); }), "任务正在运行，无法重试");
  EXPECT_EQ(refusal([&] { store->edit_page_text("job_a", "local", 1, "x").record(); }), "任务正在运行，无法保存修改");
  EXPECT_EQ(refusal([&] { store->edit_block("job_a", "local", 1, "b1", "x").record(); }), "任务正在运行，无法保存修改");
  // The run's end writes the text the pages make: a whole text saved now would be lost then.
  EXPECT_EQ(refusal([&] { store->set_text("job_a", "x"); }), "任务正在运行，无法保存修改");
  EXPECT_EQ(refused_kind, kelsa::ErrorKind::Running);
  EXPECT_EQ(store->get("job_a", "local").text, "ཀ");
  EXPECT_EQ(refusal([&] { store->requeue("job_a", "other"); }), "任务属于其他用户");
  EXPECT_EQ(refusal([&] { store->requeue("job_none", "local"); }), "任务不存在");

  store->update("job_a", [](JobRecord& r) { r.state = JobState::Done; });
  EXPECT_EQ(refusal([&] { store->requeue_page("job_a", "local", 9); }), "任务不存在");
  EXPECT_EQ(refusal([&] { store->edit_page_text("job_a", "local", 0, "x").record(); }), "任务不存在");
  EXPECT_EQ(refusal([&] { store->edit_block("job_a", "local", 1, "b2", "x").record(); }), "任务不存在");
  EXPECT_EQ(refusal([&] { store->edit_block("job_a", "local", 2, "b1", "x").record(); }), "任务不存在");

  for (auto state : {JobState::Queued, JobState::Failed, JobState::Cancelled}) {
    store->update("job_a", [&](JobRecord& r) { r.state = state; });
    EXPECT_EQ(refusal([&] { store->edit_block("job_a", "local", 1, "b1", "x").record(); }),
              "存储错误：任务尚未完成，无法编辑");
    // A refusal, not a disk failure: callers that handle storage errors must not take it for one.
    EXPECT_EQ(refused_kind, kelsa::ErrorKind::NotDone);
  }
  // The run a queued job waits for writes the text its pages make: a whole
  // text saved before it would be answered as saved and then lost.
  store->update("job_a", [](JobRecord& r) { r.state = JobState::Queued; });
  EXPECT_EQ(refusal([&] { store->set_text("job_a", "x"); }), "存储错误：任务尚未完成，无法编辑");
  EXPECT_EQ(refused_kind, kelsa::ErrorKind::NotDone);
}

TEST_F(JobEditsTest, RequeuePageOfADoneJob) {
  add(JobState::Done, {page(1, JobState::Done, "ཀ"), page(2, JobState::Done, "ཁ"), page(3, JobState::Done, "ག")});
  JobRecord r = store->requeue_page("job_a", "local", 2);
  EXPECT_EQ(r.state, JobState::Queued);
  EXPECT_EQ(r.pages[1].state, JobState::Queued);
  EXPECT_EQ(r.pages[1].text, "ཁ");
  EXPECT_EQ(r.done_pages, 2u);
  EXPECT_TRUE(woken());
}

TEST_F(JobEditsTest, ARetryOfTheJobKeepsThePagesTheUserCorrected) {
  add(JobState::Done, {page(1, JobState::Done, "ཀ", R"([{"id":"b1","text":"ཀ"}])"), page(2, JobState::Done, "ཁ"),
                       page(3, JobState::Done, "ག")});
  JobRecord r = store->edit_block("job_a", "local", 1, "b1", "ཀཀ").record();
  EXPECT_TRUE(r.pages[0].edited);
  r = store->edit_page_text("job_a", "local", 3, "གག").record();
  EXPECT_EQ((std::vector<bool>{r.pages[0].edited, r.pages[1].edited, r.pages[2].edited}),
            (std::vector<bool>{true, false, true}));
  // On disk only the corrected pages carry the mark; the page's reply has it too.
  std::string on_disk = read_file(job_file("job_a"));
  EXPECT_EQ(on_disk, jobs::to_document(r));
  EXPECT_NE(on_disk.find("\"segmentation\": null,\n      \"edited\": true\n    }"), std::string::npos);
  size_t marks = 0;
  for (size_t at = on_disk.find("\"edited\""); at != std::string::npos; at = on_disk.find("\"edited\"", at + 1))
    ++marks;
  EXPECT_EQ(marks, 2u);
  EXPECT_EQ(store->snapshot("job_a", "local").value_text(), json::compact(jobs::to_value(r)));
  EXPECT_EQ(jobs::to_value(r)["pages"][0]["edited"], true);
  EXPECT_FALSE(jobs::to_value(r)["pages"][1].contains("edited"));

  // Every page done: the job's retry reads again only the page nobody corrected.
  r = store->requeue("job_a", "local");
  EXPECT_EQ(r.state, JobState::Queued);
  EXPECT_EQ(r.pages[0].state, JobState::Done);
  EXPECT_EQ(r.pages[1].state, JobState::Queued);
  EXPECT_EQ(r.pages[2].state, JobState::Done);
  EXPECT_EQ(r.pages[0].lines[0]["text"], "ཀཀ");
  EXPECT_EQ(r.done_pages, 2u);
  EXPECT_TRUE(woken());

  // The mark survives the store's next opening.
  store.reset();
  store = open_store();
  r = store->get("job_a", "local");
  EXPECT_TRUE(r.pages[0].edited);
  EXPECT_TRUE(r.pages[2].edited);

  // A retry of the page itself is the user's ask to read it again: the mark goes.
  store->update("job_a", [](JobRecord& job) { job.state = JobState::Done; });
  r = store->requeue_page("job_a", "local", 3);
  EXPECT_EQ(r.pages[2].state, JobState::Queued);
  EXPECT_FALSE(r.pages[2].edited);
  EXPECT_EQ(read_file(job_file("job_a")), jobs::to_document(r));
}

TEST_F(JobEditsTest, PageTextIsStoredAsSentAndTheJobTextRebuilt) {
  add(JobState::Failed, {page(1, JobState::Done, "ཀ"), page(2, JobState::Failed), page(3, JobState::Done, "ག")});
  JobRecord r = store->edit_page_text("job_a", "local", 2, "  ཁ  ").record();
  EXPECT_EQ(r.pages[1].text, "  ཁ  ");
  // The user's text is the page's reading: the page is done.
  EXPECT_EQ(r.pages[1].state, JobState::Done);
  EXPECT_FALSE(r.pages[1].error);
  EXPECT_EQ(r.text, "ཀ\n\nཁ\n\nག");
  EXPECT_EQ(r.done_pages, 3u);
  EXPECT_FALSE(woken());

  r = store->edit_page_text("job_a", "local", 2, " \u3000\n").record();
  EXPECT_EQ(r.pages[1].text, " \u3000\n");
  EXPECT_EQ(r.text, "ཀ\n\nག");
}

// A page typed by hand before the engine read it (the job cancelled or
// failed first) is done: a retry of the job leaves it so, and nothing
// invites a retry of that page, which would replace the user's text.
TEST_F(JobEditsTest, APageTypedByHandIsDoneAndAJobRetryLeavesItSo) {
  for (JobState state : {JobState::Cancelled, JobState::Queued, JobState::Failed}) {
    add(state, {page(1, JobState::Done, "ཀ"), page(2, JobState::Queued), page(3, JobState::Failed),
                page(4, JobState::Queued)});
    JobRecord r = store->edit_page_text("job_a", "local", 2, "ཁ").record();
    r = store->edit_page_text("job_a", "local", 3, "ག").record();
    EXPECT_EQ((std::vector<JobState>{r.pages[0].state, r.pages[1].state, r.pages[2].state, r.pages[3].state}),
              (std::vector<JobState>{JobState::Done, JobState::Done, JobState::Done, JobState::Queued}));
    EXPECT_FALSE(r.pages[2].error);
    EXPECT_EQ(r.done_pages, 3u);
    EXPECT_EQ(read_file(job_file("job_a")), jobs::to_document(r));
    r = store->requeue("job_a", "local");
    EXPECT_EQ((std::vector<JobState>{r.pages[0].state, r.pages[1].state, r.pages[2].state, r.pages[3].state}),
              (std::vector<JobState>{JobState::Done, JobState::Done, JobState::Done, JobState::Queued}));
    EXPECT_EQ(r.pages[1].text, "ཁ");
    EXPECT_EQ(r.done_pages, 3u);
    store->remove("job_a", "local");
  }
}

TEST_F(JobEditsTest, WholeTextLastsUntilTheNextRebuild) {
  add(JobState::Cancelled, {page(1, JobState::Done, "ཀ"), page(2, JobState::Queued)});
  JobRecord r = store->set_text("job_a", "corrected whole text");
  EXPECT_EQ(r.text, "corrected whole text");
  EXPECT_EQ(r.pages[0].text, "ཀ");
  EXPECT_FALSE(woken());
  store->update("job_a", [](JobRecord& job) { job.state = JobState::Done; });
  r = store->edit_page_text("job_a", "local", 2, "ཁ").record();
  EXPECT_EQ(r.text, "ཀ\n\nཁ");
}

TEST_F(JobEditsTest, BlockEditSetsEveryMatchingBlockAndRebuildsTexts) {
  const char* lines = R"([
    {"id":"b1","tag":"paragraph","text":"old","bbox":[1,2,3,4]},
    {"id":"b2","text":" keep spaces "},
    {"id":"b1"},
    {"id":3,"text":"number id"},
    {"id":"b4","text":5},
    {"id":"b5","text":null},
    {"text":"no id"},
    "not a block"
  ])";
  add(JobState::Done, {page(1, JobState::Done, "x", lines), page(2, JobState::Done, "ག")});
  JobRecord r = store->edit_block("job_a", "local", 1, "b1", "ཀ").record();
  const auto& l = r.pages[0].lines;
  EXPECT_EQ(l[0]["text"], "ཀ");
  EXPECT_EQ(l[0]["bbox"], json::parse("[1,2,3,4]"));
  EXPECT_EQ(l[2]["text"], "ཀ");
  EXPECT_EQ(r.pages[0].text, "ཀ\n\n keep spaces \n\nཀ");
  EXPECT_EQ(r.text, "ཀ\n\n keep spaces \n\nཀ\n\nག");
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_FALSE(woken());

  r = store->edit_block("job_a", "local", 1, "b1", "").record();
  EXPECT_EQ(r.pages[0].lines[0]["text"], "");
  EXPECT_EQ(r.pages[0].text, " keep spaces ");
  EXPECT_EQ(r.text, "keep spaces\n\nག");

  // An "id" that is a number never matches its digits given as text.
  EXPECT_EQ(refusal([&] { store->edit_block("job_a", "local", 1, "3", "x").record(); }), "任务不存在");
}

// A page's text keeps the shape its blocks gave it: the lines of a woodblock
// page one to a line, the paragraphs of a book page apart by an empty line.
TEST_F(JobEditsTest, ABlockEditKeepsTheWayThePagesBlocksWereJoined) {
  struct Case {
    const char* what;
    const char* lines;
    const char* page_text;  // as the engine (or the user) left it
    const char* after;  // once the second block reads "ཁཁ"
  } cases[] = {
      {"lines of a leaf", R"([{"id":"l1","text":"ཀ"},{"id":"l2","text":"ཁ"},{"id":"l3","text":"ག"}])", "ཀ\nཁ\nག",
       "ཀ\nཁཁ\nག"},
      {"paragraphs of a book page",
       R"([{"id":"b1","tag":"heading","text":"ཀ"},{"id":"b2","tag":"paragraph","text":"ཁ"}])", "ཀ\n\nཁ", "ཀ\n\nཁཁ"},
      {"a leaf laid out in paragraphs",
       R"([{"id":"b1","tag":"paragraph","text":"ཀ"},{"id":"b2","tag":"paragraph","text":"ཁ"}])", "ཀ\nཁ", "ཀ\nཁཁ"},
      {"a book page read line by line", R"([{"id":"l1","text":"ཀ"},{"id":"l2","text":"ཁ"}])", "ཀ\n\nཁ", "ཀ\n\nཁཁ"},
      {"lines of a leaf typed over", R"([{"id":"l1","text":"ཀ"},{"id":"l2","text":"ཁ"}])", "typed", "ཀ\nཁཁ"},
      {"paragraphs typed over",
       R"([{"id":"b1","tag":"paragraph","text":"ཀ"},{"id":"b2","tag":"paragraph","text":"ཁ"}])", "typed", "ཀ\n\nཁཁ"},
      {"one paragraph read, one blank", R"([{"id":"b1","tag":"paragraph","text":"ཀ"},{"id":"b2","tag":"paragraph"}])",
       "ཀ", "ཀ\n\nཁཁ"},
  };
  for (const auto& c : cases) {
    const std::string id = "job_" + std::to_string(&c - cases);
    add(JobState::Done, {page(1, JobState::Done, c.page_text, c.lines), page(2, JobState::Done, "ང")}, id);
    std::string block = json::parse(c.lines)[1]["id"].get<std::string>();
    JobRecord r = store->edit_block(id, "local", 1, block, "ཁཁ").record();
    EXPECT_EQ(r.pages[0].text, c.after) << c.what;
    EXPECT_EQ(r.text, std::string(c.after) + "\n\nང") << c.what;
  }
}

// A page saved whole gives its lines back to the page's blocks, one to each,
// where their counts agree: a line edited afterwards changes that line of the
// saved text. Where they do not, the saved text is the page's reading and a
// line edit would throw it away: it is refused, and the text stays.
TEST_F(JobEditsTest, ALineEditAfterAWholePageSaveKeepsTheSavedText) {
  const char* leaf = R"([{"id":"l1","text":"ཀ"},{"id":"l2","text":"ཁ"},{"id":"l3","text":"ག"}])";
  const char* book = R"([{"id":"b1","tag":"heading","text":"ཀ"},{"id":"b2","tag":"paragraph","text":"ཁ"}])";
  struct Case {
    const char* what;
    const char* lines;
    const char* page_text;
    const char* saved;
    const char* after;  // once the second block reads "NEW"; none: refused
  } cases[] = {
      {"lines of a leaf", leaf, "ཀ\nཁ\nག", "WHOLE A\nWHOLE B\nWHOLE C", "WHOLE A\nNEW\nWHOLE C"},
      {"paragraphs of a book page", book, "ཀ\n\nཁ", "A\nA2\n\nB", "A\nA2\n\nNEW"},
      {"a leaf saved with empty lines between its lines", leaf, "ཀ\nཁ\nག", "A\n\nB\n\nC", "A\n\nNEW\n\nC"},
      {"a line the engine left blank, typed in",
       R"([{"id":"l1","text":"ཀ"},{"id":"l2","text":""},{"id":"l3","text":"ག"}])", "ཀ\nག", "A\nB\nC", "A\nNEW\nC"},
      {"a line added", leaf, "ཀ\nཁ\nག", "WHOLE A\nWHOLE B\nWHOLE C\nWHOLE D", nullptr},
      {"a line emptied", leaf, "ཀ\nཁ\nག", "WHOLE A\n\nWHOLE C", nullptr},
      {"one paragraph for two", book, "ཀ\n\nཁ", "A B", nullptr},
  };
  for (const auto& c : cases) {
    const std::string id = "job_" + std::to_string(&c - cases);
    add(JobState::Done, {page(1, JobState::Done, c.page_text, c.lines), page(2, JobState::Done, "ང")}, id);
    std::string block = json::parse(c.lines)[1]["id"].get<std::string>();
    JobRecord saved = store->edit_page_text(id, "local", 1, c.saved).record();
    EXPECT_EQ(saved.pages[0].text, c.saved) << c.what;
    if (c.after) {
      JobRecord r = store->edit_block(id, "local", 1, block, "NEW").record();
      EXPECT_EQ(r.pages[0].text, c.after) << c.what;
      EXPECT_EQ(r.text, std::string(c.after) + "\n\nང") << c.what;
      continue;
    }
    std::string on_disk = read_file(job_file(id));
    try {
      store->edit_block(id, "local", 1, block, "NEW");
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const kelsa::Raised& e) {
      EXPECT_EQ(std::string(e.what()),
                "本页已作为整页文本校对保存，其中的行与识别出的行对不上，无法单独修改一行；请在整页文本中修改")
          << c.what;
      EXPECT_EQ(e.error().kind(), kelsa::ErrorKind::Refused) << c.what;
    }
    EXPECT_EQ(store->get(id, "local"), saved) << c.what;
    EXPECT_EQ(read_file(job_file(id)), on_disk) << c.what;
  }
}

// A save told as failed is not saved later: the record is left as it was, in
// memory and on disk, and the next save of another page does not carry it.
TEST_F(JobEditsTest, AnEditWhoseWriteFailsLeavesTheRecordAsItWas) {
  auto answered = [](const jobs::JobSnapshot&) {};
  const std::pair<const char*, std::function<void()>> edits[] = {
      {"page text", [&] { store->edit_page_text("job_a", "local", 1, "refused"); }},
      {"page text with its answer", [&] { store->edit_page_text("job_a", "local", 1, "refused", answered); }},
      {"line", [&] { store->edit_block("job_a", "local", 1, "l1", "refused"); }},
      {"whole text", [&] { store->set_text("job_a", "refused"); }},
      {"retry of the job", [&] { store->requeue("job_a", "local"); }},
      {"retry of a page", [&] { store->requeue_page("job_a", "local", 1); }},
  };
  add(JobState::Done, {page(1, JobState::Done, "ཀ", R"([{"id":"l1","text":"ཀ"}])"), page(2, JobState::Done, "ཁ")});
  const fs::path blocker = root() / "job_a" / ".job-job_a.tmp";  // the temporary file's name taken by a folder
  for (const auto& [what, edit] : edits) {
    fs::create_directories(blocker);
    EXPECT_EQ(refusal(edit).rfind("存储错误：", 0), 0u) << what;
    EXPECT_EQ(refused_kind, kelsa::ErrorKind::Os) << what;
    fs::remove(blocker);
  }
  store->edit_page_text("job_a", "local", 2, "ཁཁ");
  store.reset();
  store = open_store();
  JobRecord r = store->get("job_a", "local");
  EXPECT_EQ(r.pages[0].text, "ཀ");
  EXPECT_EQ(r.pages[0].lines[0]["text"], "ཀ");
  EXPECT_FALSE(r.pages[0].edited);
  EXPECT_EQ(r.text, "ཀ\n\nཁཁ");
  EXPECT_EQ(r.state, JobState::Done);
}

}  // namespace
