// The job record's writers pinned byte for byte on records of many shapes
// (job.json, peers and the page read these bytes), and the store's size
// estimate held to the size of what the writer writes.
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "store/jobs/jobs.hpp"
#include "store/jobs/jobs_internal.hpp"
#include "support/test_paths.hpp"
#include "support/job_totals.hpp"

namespace {

using jobs::JobRecord;
using jobs::JobState;
using jobs::PageResult;

PageResult page_result(uint32_t index, JobState state, std::string text) {
  PageResult p;
  p.index = index;
  p.state = state;
  p.text = std::move(text);
  return p;
}

JobRecord head(std::string id) {
  JobRecord r;
  r.id = std::move(id);
  r.owner = "local";
  r.name = "a.pdf";
  r.state = JobState::Done;
  r.created_at = "2024-03-01T08:05:09Z";
  r.updated_at = "2024-03-01T08:06:00Z";
  r.expires_at = 1709251200000;
  return r;
}

// Pages in every state, blank and not, with and without each optional member.
std::vector<PageResult> varied_pages() {
  std::vector<PageResult> pages;
  PageResult done = page_result(1, JobState::Done, "  ཀ་ཁ་ག་\n");
  done.lines = json::parse(R"([{"id":"b1","text":"ཀ་ཁ་ག་","bbox":{"x":1,"y":2.5,"w":-0.0,"h":1e-7}},[],{},null,7])");
  done.dimensions = jobs::PageDimensions{1654, 2339.75};
  done.segmentation = json::parse(R"({"method":"document","blockCount":1,"blocks":[{"kind":"text"}],"empty":{}})");
  pages.push_back(done);
  PageResult failed = page_result(2, JobState::Failed, "");
  failed.error = "OCR 引擎响应超时";
  pages.push_back(failed);
  pages.push_back(page_result(3, JobState::Queued, ""));
  PageResult edited = page_result(4, JobState::Done, "ང་ཅ་\n\nཆ་ཇ་");
  edited.lines = json::Value::array();
  edited.edited = true;
  edited.dimensions = jobs::PageDimensions{800, 600};
  pages.push_back(edited);
  PageResult cancelled = page_result(5, JobState::Cancelled, " \u3000\t");
  cancelled.error = "超出页数上限（4 页），未识别";
  pages.push_back(cancelled);
  pages.push_back(page_result(6, JobState::Running, "x"));
  PageResult dims_only = page_result(7, JobState::Done, "end");
  dims_only.dimensions = jobs::PageDimensions{0.1, 1e21};
  pages.push_back(dims_only);
  return pages;
}

// Text that needs escapes: quotation marks, backslashes, every control
// character class, DEL (written as it is) and Tibetan.
const std::string kEscapes = std::string("q\"b\\ \b\f\n\r\t \x01\x1f\x7f ") + std::string(1, '\0') + " ཀ \"一\"";

// Bytes that are not UTF-8, at the start, the middle and the end of a text
// (the writers replace them).
const std::string kBroken[] = {"\x80start", "mid \xff\xfe x", "end\xe0\xa4", "\xc0\xaf overlong"};

struct Shape {
  std::string name;
  JobRecord record;
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  out.push_back({"default", JobRecord{}});

  JobRecord bare = head("job_bare");
  bare.state = JobState::Queued;
  out.push_back({"no pages", bare});

  JobRecord one = head("job_one");
  one.name = "དཔེ་ཆ \"一\"";
  one.kind = jobs::JobKind::Image;
  one.mode = jobs::OcrMode::Books;
  one.total_pages = 1;
  one.pages.push_back(page_result(1, JobState::Done, "ཀ"));
  one.pages[0].lines = json::parse(R"([{"text":"ཀ","id":"l1"}])");
  one.pages[0].dimensions = jobs::PageDimensions{1240, 1754.5};
  testing_support::refresh_totals(one);
  out.push_back({"one page", one});

  JobRecord many = head("job_many");
  many.account_fingerprint = "0123456789abcdef0123456789abcdef";
  many.state = JobState::Running;
  many.pages = varied_pages();
  many.total_pages = 9;
  many.error = "第 5 页超出页数上限";
  testing_support::refresh_totals(many);
  out.push_back({"many pages", many});

  JobRecord escapes = head("job_escapes");
  escapes.name = kEscapes;
  escapes.owner = "own\ter";
  escapes.error = kEscapes;
  escapes.account_fingerprint = "\"";
  escapes.pages.push_back(page_result(1, JobState::Done, kEscapes));
  escapes.pages[0].lines = json::Value::array({json::Value{{"text", kEscapes}, {"id", "a\"b"}}});
  escapes.pages[0].segmentation = json::Value{{"note", kEscapes}};
  escapes.pages.push_back(page_result(2, JobState::Failed, "\n"));
  escapes.pages[1].error = kEscapes;
  escapes.total_pages = 2;
  testing_support::refresh_totals(escapes);
  out.push_back({"escapes", escapes});

  JobRecord broken = head("job_broken");
  broken.name = kBroken[0];
  broken.error = kBroken[1];
  for (uint32_t i = 0; i < 4; ++i) broken.pages.push_back(page_result(i + 1, JobState::Done, kBroken[i]));
  broken.pages[1].lines = json::Value::array({json::Value{{"text", kBroken[2]}}});
  broken.pages[2].segmentation = json::Value{{"note", kBroken[3]}};
  broken.pages[3].error = kBroken[2];
  broken.total_pages = 4;
  testing_support::refresh_totals(broken);
  out.push_back({"not utf-8", broken});

  // The whole-text correction: a job text the pages do not make.
  JobRecord corrected = many;
  corrected.id = "job_corrected";
  corrected.text = "ཀ་ corrected \"text\"\n";
  out.push_back({"text set whole", corrected});

  JobRecord blank = head("job_blank");
  blank.pages = {page_result(1, JobState::Done, " "), page_result(2, JobState::Failed, "")};
  blank.pages[1].error = "engine failed";
  blank.total_pages = 2;
  testing_support::refresh_totals(blank);
  out.push_back({"blank pages", blank});

  JobRecord extremes = head("job_extremes");
  extremes.total_pages = UINT32_MAX;
  extremes.done_pages = 0;
  extremes.expires_at = INT64_MIN;
  extremes.pages.push_back(page_result(UINT32_MAX, JobState::Done, "a"));
  extremes.pages[0].dimensions = jobs::PageDimensions{-1.5, 123456789.125};
  extremes.text = "a";
  out.push_back({"extremes", extremes});
  return out;
}

// What the store holds of a record: its head, page states and contents.
struct Held {
  JobRecord head;
  std::vector<jobs::PageState> pages;
  std::shared_ptr<const jobs::JobContents> contents;

  explicit Held(JobRecord record) { jobs::split(std::move(record), head, pages, contents); }
  jobs::JobSnapshot snapshot() const { return jobs::JobSnapshot(head, pages, contents, 1); }
};

// Every writer's text of every shape, by "shape: writer".
std::vector<std::pair<std::string, std::string>> written() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Shape& s : shapes()) {
    auto put = [&](const std::string& writer, std::string text) { out.emplace_back(s.name + ": " + writer, text); };
    put("document", jobs::to_document(s.record));
    put("value", jobs::value_text(s.record));
    put("dynamic value", json::compact(jobs::to_value(s.record)));
    std::string page_values;
    for (const auto& p : s.record.pages) page_values += json::compact(jobs::to_value(p)) + "\n";
    put("page values", page_values);
    Held held(s.record);
    put("held document", held.snapshot().document());
    put("held value", held.snapshot().value_text());
    // The changed pages in the order given, the last first.
    std::vector<size_t> positions;
    for (size_t i = s.record.pages.size(); i-- > 0;) positions.push_back(i);
    put("delta of every page", held.snapshot().delta_text(positions));
    put("delta of no page", held.snapshot().delta_text({}));
  }
  return out;
}

const std::string kGolden = (testing_support::fixtures_dir() / "jobs" / "writers.json").string();

// Writes the fixture from the writers as they are: run once with
// KELSA_WRITE_JOB_GOLDEN=1 when the record's form changes on purpose.
TEST(RecordWriters, EveryWriterWritesThePinnedBytes) {
  std::vector<std::pair<std::string, std::string>> texts = written();
  if (std::getenv("KELSA_WRITE_JOB_GOLDEN")) {
    json::Ordered golden = json::Ordered::object();
    for (const auto& [key, text] : texts) golden[key] = text;
    std::ofstream(kGolden, std::ios::binary) << json::pretty(golden) << "\n";
  }
  std::ifstream in(kGolden, std::ios::binary);
  ASSERT_TRUE(in) << kGolden;
  std::stringstream bytes;
  bytes << in.rdbuf();
  json::Value golden = json::parse(bytes.str());
  EXPECT_EQ(golden.size(), texts.size());
  for (const auto& [key, text] : texts) {
    ASSERT_TRUE(golden.contains(key)) << key;
    EXPECT_EQ(text, golden[key].get<std::string>()) << key;
  }
}

TEST(RecordWriters, TheDocumentReadsBackAsTheRecord) {
  for (const Shape& s : shapes()) {
    std::string doc = jobs::to_document(s.record);
    JobRecord back = jobs::read_record(doc);
    // Bytes that are not UTF-8 come back replaced; written again they stay so.
    if (s.name == "not utf-8") {
      EXPECT_EQ(jobs::to_document(back), doc);
    } else {
      EXPECT_EQ(back, s.record) << s.name;
    }
    // Read without the contents: the pages' states and errors, nothing else.
    JobRecord slim = jobs::read_record_parts(doc, false);
    JobRecord expected = back;
    expected.text.clear();
    for (auto& p : expected.pages) p = PageResult{p.index, p.state, {}, {}, p.error, {}, {}, p.edited, p.error_kind};
    EXPECT_EQ(slim, expected) << s.name;
  }
}

// Every page a job may get: those of every shape, and one with nothing.
std::vector<PageResult> page_pool() {
  std::vector<PageResult> pool{PageResult{}};
  for (const Shape& s : shapes()) {
    for (const auto& p : s.record.pages) pool.push_back(p);
  }
  return pool;
}

// The store judges a change's size before it makes it, from the change
// alone: the estimate must be what the written record grows or shrinks by,
// or a change that passes the check fails at its write and is lost.
TEST(RecordSize, APageChangeIsEstimatedAsTheWrittenRecordChanges) {
  const std::vector<PageResult> pool = page_pool();
  for (const Shape& s : shapes()) {
    if (s.record.pages.empty()) continue;
    Held before(s.record);
    const size_t before_size = before.snapshot().document().size();
    for (size_t i = 0; i < before.pages.size(); ++i) {
      for (size_t k = 0; k < pool.size(); ++k) {
        const PageResult& p = pool[k];
        jobs::PageState state{before.pages[i].index, p.state, p.error, p.edited, p.error_kind};
        jobs::PageContent content{p.text, p.lines, p.dimensions, p.segmentation};
        long long estimate = jobs::page_change_bytes(*before.contents, i, before.pages[i], state, content);
        Held after = before;
        auto contents = std::make_shared<jobs::JobContents>(*before.contents);
        contents->pages[i] = std::make_shared<const jobs::PageContent>(content);
        contents->text.reset();
        after.contents = contents;
        after.pages[i] = state;
        long long actual = static_cast<long long>(after.snapshot().document().size()) -
                           static_cast<long long>(before_size);
        EXPECT_EQ(estimate, actual) << s.name << ", page " << i << " becomes pool page " << k;
      }
    }
  }
}

TEST(RecordSize, AWholeTextIsEstimatedAsTheWrittenRecordChanges) {
  const std::string texts[] = {"", "ཀ་ཁ", kEscapes, kBroken[1], kBroken[2], std::string(70, '\x01')};
  for (const Shape& s : shapes()) {
    Held before(s.record);
    const size_t before_size = before.snapshot().document().size();
    for (const std::string& text : texts) {
      long long estimate = jobs::text_change_bytes(*before.contents, text);
      Held after = before;
      auto contents = std::make_shared<jobs::JobContents>(*before.contents);
      contents->text = std::make_shared<const std::string>(text);
      after.contents = contents;
      long long actual = static_cast<long long>(after.snapshot().document().size()) -
                         static_cast<long long>(before_size);
      EXPECT_EQ(estimate, actual) << s.name << " gets the text " << json::compact(json::Value(text));
    }
  }
}

TEST(RecordSize, PagesAddedAreEstimatedAsTheWrittenRecordGrows) {
  for (const Shape& s : shapes()) {
    Held before(s.record);
    const size_t before_size = before.snapshot().document().size();
    for (uint32_t added : {1u, 3u}) {
      Held after = before;
      auto contents = std::make_shared<jobs::JobContents>(*before.contents);
      for (uint32_t k = 1; k <= added; ++k) {
        after.pages.push_back(jobs::PageState{1000 * k, JobState::Queued, std::nullopt, false, std::nullopt});
        contents->pages.push_back(std::make_shared<const jobs::PageContent>());
      }
      after.contents = contents;
      size_t estimate = jobs::pages_added_bytes(after.pages, *contents, before.pages.size());
      EXPECT_EQ(estimate, after.snapshot().document().size() - before_size) << s.name << " gets " << added;
    }
  }
}

}  // namespace
