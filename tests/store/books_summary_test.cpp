// The book summary: page ranges, per-file and whole-book progress, status.
#include <gtest/gtest.h>

#include "store/books/books.hpp"

namespace {

using jobs::JobState;
using jobs::JobSummary;

// The zero check keeps a job without pages at progress 0.0 instead of dividing by zero. Otherwise
// 1 of 3 pages gives about 0.333; a test may overwrite the value afterwards.
JobSummary job(std::string id, JobState state, uint32_t total, uint32_t done,
               std::optional<std::string> error = std::nullopt) {
  JobSummary s;
  s.id = std::move(id);
  s.name = s.id + ".pdf";
  s.mode = jobs::OcrMode::Tibetan;
  s.state = state;
  s.total_pages = total;
  s.done_pages = done;
  s.progress = total == 0 ? 0.0 : static_cast<double>(done) / total;
  s.error = std::move(error);
  return s;
}

// The book's mode is Books while job() uses Tibetan, so an expected mode shows whether a file
// entry took it from its job or from the book.
books::BookRecord book(std::vector<std::string> ids) {
  books::BookRecord r;
  r.id = "book_1";
  r.title = "T";
  r.mode = jobs::OcrMode::Books;
  r.created_at = "c";
  r.updated_at = "u";
  r.job_ids = std::move(ids);
  r.version = 1;
  return r;
}

// The reply as the page reads it, members in their written order.
json::Ordered ordered(const books::PublicBook& book) { return json::Ordered::parse(books::to_json(book)); }

TEST(BookSummary, EmptyBookAndItsJson) {
  auto b = books::public_book(book({}), {});
  EXPECT_EQ(books::to_json(b),
            R"({"id":"book_1","title":"T","mode":"books","status":"empty","progress":0,"fileCount":0,)"
            R"("pageCount":0,"donePages":0,"createdAt":"c","updatedAt":"u","files":[]})");
}

TEST(BookSummary, RangesStopAtTheFirstMissingOrEmptyFile) {
  // Job b is done but has no pages, so nothing after it gets a range: a covers 1 to 10 and c has
  // none. The 5 pages of c still count in the total of 15.
  std::vector<JobSummary> jobs = {job("a", JobState::Done, 10, 10), job("b", JobState::Done, 0, 0),
                                  job("c", JobState::Done, 5, 5)};
  auto b = books::public_book(book({"a", "b", "c"}), jobs);
  ASSERT_EQ(b.files.size(), 3u);
  EXPECT_EQ(b.files[0].start_page, 1u);
  EXPECT_EQ(b.files[0].end_page, 10u);
  EXPECT_FALSE(b.files[1].start_page);
  EXPECT_FALSE(b.files[2].start_page);
  EXPECT_EQ(b.status, "completed");
  EXPECT_EQ(b.page_count, 15u);

  // No summary has the id "gone". Its entry keeps its place and counts as a file, and c loses its
  // range just as it does after an empty file.
  auto m = books::public_book(book({"a", "gone", "c"}), jobs);
  EXPECT_EQ(m.files[0].end_page, 10u);
  EXPECT_EQ(m.files[1].file_name, "文件不可用");
  EXPECT_EQ(m.files[1].status, "missing");
  EXPECT_EQ(m.files[1].mode, jobs::OcrMode::Books);  // the book's mode
  EXPECT_FALSE(m.files[2].start_page);
  EXPECT_EQ(m.status, "partial");
  EXPECT_EQ(m.file_count, 3u);
  // The order member is the 1-based position, so index 1 shows 2. An unset startPage or endPage is
  // left out, not written as null.
  EXPECT_EQ(json::compact(ordered(m)["files"][1]),
            R"({"jobId":"gone","order":2,"fileName":"文件不可用","mode":"books","status":"missing",)"
            R"("progress":0,"donePages":0,"pageCount":0})");
  EXPECT_EQ(json::compact(ordered(m)["files"][0]),
            R"({"jobId":"a","order":1,"fileName":"a.pdf","mode":"tibetan","status":"done",)"
            R"("progress":100,"donePages":10,"pageCount":10,"startPage":1,"endPage":10})");
}

TEST(BookSummary, ProgressRounding) {
  // Files round to the nearest percent: 33.3 gives 33 and 66.7 gives 67. The book has 3 of 6 pages
  // done, which is 50.
  std::vector<JobSummary> jobs = {job("a", JobState::Running, 3, 1), job("b", JobState::Running, 3, 2)};
  auto b = books::public_book(book({"a", "b"}), jobs);
  EXPECT_EQ(b.files[0].progress, 33u);
  EXPECT_EQ(b.files[1].progress, 67u);
  EXPECT_EQ(b.progress, 50u);
  auto one = books::public_book(book({"b"}), jobs);
  EXPECT_EQ(one.progress, 66u);  // whole-number division for the book
  EXPECT_EQ(one.files[0].progress, 67u);

  JobSummary odd = job("x", JobState::Done, 2, 5);  // more done than total: limited to 100
  odd.progress = 2.5;
  // NaN fails every ordered comparison, so a limit built on comparisons alone could let it
  // through. It has to come out as 0.
  JobSummary nan = job("y", JobState::Done, 1, 0);
  nan.progress = std::nan("");
  auto limits = books::public_book(book({"x", "y"}), {odd, nan});
  EXPECT_EQ(limits.files[0].progress, 100u);
  EXPECT_EQ(limits.files[1].progress, 0u);
}

TEST(BookSummary, StatusPrecedence) {
  // Each row mixes states to show which one wins: running over failed, queued over failed and
  // missing, missing over failed and cancelled, failed over cancelled, cancelled over done. In the
  // fourth row the failed job comes second, so the order of the files does not decide.
  struct Case {
    std::vector<JobSummary> jobs;
    std::vector<std::string> ids;
    std::string status;
  } cases[] = {
      {{job("a", JobState::Done, 1, 1), job("b", JobState::Running, 1, 0), job("c", JobState::Failed, 1, 0)},
       {"a", "b", "c"},
       "processing"},
      {{job("a", JobState::Done, 1, 1), job("b", JobState::Queued, 1, 0), job("c", JobState::Failed, 1, 0)},
       {"a", "b", "c", "gone"},
       "queued"},
      {{job("a", JobState::Failed, 1, 0), job("b", JobState::Cancelled, 1, 0)}, {"a", "b", "gone"}, "partial"},
      {{job("a", JobState::Cancelled, 1, 0), job("b", JobState::Failed, 1, 0)}, {"a", "b"}, "failed"},
      {{job("a", JobState::Cancelled, 1, 0), job("b", JobState::Done, 1, 1)}, {"a", "b"}, "cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(books::public_book(book(c.ids), c.jobs).status, c.status) << c.status;
}

TEST(BookSummary, ErrorOnlyWhenSetAndOptionalsCopied) {
  auto r = book({"a", "b"});
  r.author = "au";
  r.toc = std::vector<books::TocNode>{{"h", 1, 1}};
  auto b = books::public_book(r, {job("a", JobState::Failed, 1, 0, "boom"), job("b", JobState::Done, 1, 1)});
  std::string text = books::to_json(b);
  // One string running from updatedAt to files pins both the place and the order of author and
  // toc, which a search for each alone would not.
  EXPECT_NE(text.find(R"("updatedAt":"u","author":"au","toc":[{"title":"h","level":1,"pageNumber":1}],"files")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("endPage":1,"error":"boom"})"), std::string::npos);
  EXPECT_EQ(ordered(b)["files"][1].count("error"), 0u);
  EXPECT_EQ(text.find("version"), std::string::npos);
  // The file entries do carry jobId, so the final s matters: it matches only the record's own
  // list.
  EXPECT_EQ(text.find("jobIds"), std::string::npos);
}

}  // namespace
