// Job records: the strict reader, the three JSON forms, summaries, the clock
// and the retention setting.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "store/jobs/jobs.hpp"
#include "support/job_totals.hpp"

namespace {

using jobs::JobRecord;
using jobs::JobState;

// A record with every required member; `extra` is spliced in before the end.
std::string record_text(const std::string& extra = "") {
  // The base text stops right after the last member's value, without a closing brace, so `extra`
  // must be empty or begin with a comma. It leaves out `mode`, `accountFingerprint`, `pages`,
  // `text` and `error`, which lets a test splice one of those in without making a duplicate;
  // splicing `id` again is how the duplicate case is made.
  std::string text = R"({"id":"job_1","owner":"local","name":"n","kind":"pdf","state":"done",)"
                     R"("createdAt":"2024-03-01T08:05:09Z","updatedAt":"2024-03-01T08:05:09Z",)"
                     R"("totalPages":1,"donePages":1,"expiresAt":0)";
  return text + extra + "}";
}

// Gives the parse error's text, or an empty string when the record was read, so a test compares
// with "" to say "accepted". Only json::Error is caught: an exception of another type leaves the
// function and fails the test.
std::string read_error(std::string_view text) {
  try {
    jobs::read_record(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "";
}

TEST(RecordReader, RefusalsNameTheProblemAndPosition) {
  struct Case {
    std::string text;
    std::string error;  // a part of the expected description
  } cases[] = {
      {R"({"id":"a","owner":"local","name":"n","kind":"pdf","state":"done","createdAt":"c","updatedAt":"u","totalPages":1,"donePages":1})",
       "missing field `expiresAt` at line 1 column"},
      {R"({"owner":"local","kind":"pdf","state":"done","createdAt":"c","updatedAt":"u","totalPages":1,"donePages":1,"expiresAt":0})",
       "missing field `id`"},
      {record_text(R"(,"id":"again")"), "duplicate field `id`"},
      {record_text(R"(,"pages":[],"pages":[])"), "duplicate field `pages`"},
      {R"({"id":"job_1","owner":"local","name":"n","kind":"pdf","state":"done","createdAt":"c","updatedAt":"u","totalPages":-1,"donePages":1,"expiresAt":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"job_1","owner":"local","name":"n","kind":"pdf","state":"done","createdAt":"c","updatedAt":"u","totalPages":4294967296,"donePages":1,"expiresAt":0})",
       "invalid value: integer `4294967296`"},
      {R"({"id":"job_1","owner":"local","name":"n","kind":"pdf","state":"done","createdAt":"c","updatedAt":"u","totalPages":1.5,"donePages":1,"expiresAt":0})",
       "invalid type: floating point `1.5`"},
      {R"({"id":"job_1","owner":"local","name":"n","kind":"pdf","state":"Done","createdAt":"c","updatedAt":"u","totalPages":1,"donePages":1,"expiresAt":0})",
       "unknown variant `Done`, expected one of `queued`, `running`, `done`, `failed`, `cancelled`"},
      {R"({"id":"job_1","owner":"local","name":"n","kind":"jpg","state":"done","createdAt":"c","updatedAt":"u","totalPages":1,"donePages":1,"expiresAt":0})",
       "unknown variant `jpg`, expected `pdf` or `image`"},
      {record_text(R"(,"mode":"fast")"), "expected one of `tibetan`, `books`, `paddle`"},
      {record_text(R"(,"mode":null)"), "invalid type: null"},
      {record_text(R"(,"pages":null)"), "invalid type: null"},
      {record_text(R"(,"text":null)"), "invalid type: null"},
      {record_text(R"(,"pages":[{"state":"done"}])"), "missing field `index`"},
      {record_text(R"(,"pages":[{"index":1}])"), "missing field `state`"},
      {record_text(R"(,"pages":[{"index":1,"state":"done","dimensions":{"width":800}}])"), "missing field `height`"},
      {record_text(R"(,"pages":[{"index":1,"state":"done","dimensions":{"width":800,"height":null}}])"),
       "invalid type: null"},
      {record_text(R"(,"pages":[{"index":1,"state":"done","text":"a","text":"b"}])"), "duplicate field `text`"},
      {record_text() + "{}", "trailing characters"},
      {record_text() + ",", "trailing characters"},
      {"[]", "invalid type: sequence"},
      {"", "EOF"},
      // A required member is named only after the whole object was read: a
      // malformed value later in the file is reported first.
      {R"({"owner":"local","totalPages":"x"})", "invalid type: string \"x\", expected u32"},
      {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column"},
  };
  // Rows hold only a part of the message, so wording around it may change freely. A text that is
  // wrongly accepted gives "", which fails the first check and skips the second.
  for (const auto& c : cases) {
    std::string error = read_error(c.text);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n  gave: " << error;
    if (!error.empty()) {
      // The position is asked of every refusal, also in the rows whose expected part does not
      // mention it.
      EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    }
  }
}

TEST(RecordReader, AcceptsWhatTheRulesAllow) {
  // Whitespace after the closing brace is accepted, whereas a second object or a comma there is
  // refused as trailing characters.
  JobRecord r = jobs::read_record(record_text() + "\n\r\n \t");
  // These are the values a record gets when its optional members are absent. For `mode` that is
  // Tibetan.
  EXPECT_EQ(r.mode, jobs::OcrMode::Tibetan);
  EXPECT_FALSE(r.account_fingerprint);
  EXPECT_TRUE(r.pages.empty());
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.error);

  // "paddle" is a second spelling of the Books mode on reading; the writer gives it back as
  // "books".
  EXPECT_EQ(jobs::read_record(record_text(R"(,"mode":"paddle")")).mode, jobs::OcrMode::Books);
  // Null means the same as absent for this member, unlike `mode`, `pages` and `text`, where null
  // is refused.
  EXPECT_EQ(jobs::read_record(record_text(R"(,"accountFingerprint":null)")), r);
  // Unknown members are skipped whatever they hold, and names are matched by exact case: "Id" is
  // an unknown member here, not a second `id`.
  EXPECT_EQ(jobs::read_record(record_text(R"(,"expiresAt2":[1,{"a":null}],"Id":"x")")), r);
  // Written out in full because record_text() already carries an `expiresAt` of 0, and splicing in
  // another would repeat the member. The value is signed, so -1 is read as it stands.
  EXPECT_EQ(jobs::read_record(R"({"id":"job_1","owner":"local","name":"n","kind":"pdf","state":"done",)"
                              R"("createdAt":"2024-03-01T08:05:09Z","updatedAt":"2024-03-01T08:05:09Z",)"
                              R"("totalPages":1,"donePages":1,"expiresAt":-1})")
                .expires_at,
            -1);

  // The first page gives its optional members as null or not at all; the second gives them in an
  // order other than the record's own, with an unknown `depth` among the dimensions.
  JobRecord paged = jobs::read_record(record_text(
      R"(,"pages":[{"index":1,"state":"done","segmentation":null,"extra":{}},)"
      R"({"index":2,"state":"failed","lines":[{"text":"ཀ","id":"b"}],"dimensions":{"height":1200,"width":800,"depth":1},"segmentation":{"z":1,"a":2}}])"));
  // ASSERT rather than EXPECT: the lines below index both pages and would read past the end of a
  // shorter vector.
  ASSERT_EQ(paged.pages.size(), 2u);
  // Absent lines stay a JSON null and do not become an empty array; the two are different values,
  // and each is written back as itself.
  EXPECT_TRUE(paged.pages[0].lines.is_null());
  EXPECT_FALSE(paged.pages[0].segmentation);
  EXPECT_EQ(paged.pages[0].text, "");
  // Members are matched by name, not by place: the text has the height first, the struct the
  // width.
  EXPECT_EQ(paged.pages[1].dimensions, (jobs::PageDimensions{800, 1200}));
  // Free JSON inside a page does not keep its key order: `text` came before `id` in the input, and
  // the parsed value lists its keys sorted.
  EXPECT_EQ(json::compact(paged.pages[1].lines), R"([{"id":"b","text":"ཀ"}])");
  EXPECT_EQ(json::compact(*paged.pages[1].segmentation), R"({"a":2,"z":1})");
}

TEST(RecordReader, DepthCountsTheRecordAsFirstLevel) {
  // record(1) > pages(2) > page(3) > lines(4..): 124 nested arrays reach 127.
  auto with_lines_depth = [](int arrays) {
    return record_text(R"(,"pages":[{"index":1,"state":"done","lines":)" + std::string(arrays, '[') +
                       std::string(arrays, ']') + "}]");
  };
  EXPECT_EQ(read_error(with_lines_depth(124)), "");
  // One array more makes 3 + 125 = 128 levels, one over the limit. The skipped member below sits
  // directly in the record, so there 127 arrays are enough: 1 + 127 = 128.
  EXPECT_NE(read_error(with_lines_depth(125)).find("recursion limit exceeded"), std::string::npos);
  // Skipped members obey the same limit.
  EXPECT_NE(read_error(record_text(R"(,"skipped":)" + std::string(127, '[') + std::string(127, ']')))
                .find("recursion limit exceeded"),
            std::string::npos);
}

// Shared by the writer tests, whose expected texts spell out these values, so a change here must
// be made there too. The account fingerprint, the errors and the segmentation stay unset to show
// how each form writes a missing value.
JobRecord sample_record() {
  JobRecord r;
  r.id = "job_1";
  r.owner = "local";
  r.name = "དཔེ་ཆ \"一\"";
  r.kind = jobs::JobKind::Image;
  r.mode = jobs::OcrMode::Books;
  r.state = JobState::Done;
  r.created_at = "2024-03-01T08:05:09Z";
  r.updated_at = "2024-03-01T08:06:00Z";
  r.total_pages = 1;
  r.done_pages = 1;
  jobs::PageResult p;
  p.index = 1;
  p.state = JobState::Done;
  p.text = "ཀ";
  p.lines = json::parse(R"([{"text":"ཀ","id":"l1"}])");
  // One whole and one fractional number: the whole one must still be written as a decimal, 1240.0.
  p.dimensions = jobs::PageDimensions{1240, 1754.5};
  r.pages.push_back(p);
  r.text = "ཀ";
  // Too large for 32 bits, so a narrowed field or writer would show up in the expected texts.
  r.expires_at = 1709251200000;
  return r;
}

TEST(RecordWriters, DocumentFormIsPrettyInDeclarationOrderWithNulls) {
  // Compared byte for byte, with two-space indents and no newline at the end. The record's own
  // members keep declaration order, while the keys inside `lines` come out sorted. `errorKind` and
  // `edited` are not in it: unlike `error`, they are left out when unset instead of being written
  // as null.
  const char* expected = R"({
  "id": "job_1",
  "owner": "local",
  "accountFingerprint": null,
  "name": "དཔེ་ཆ \"一\"",
  "kind": "image",
  "mode": "books",
  "state": "done",
  "createdAt": "2024-03-01T08:05:09Z",
  "updatedAt": "2024-03-01T08:06:00Z",
  "totalPages": 1,
  "donePages": 1,
  "pages": [
    {
      "index": 1,
      "state": "done",
      "text": "ཀ",
      "lines": [
        {
          "id": "l1",
          "text": "ཀ"
        }
      ],
      "error": null,
      "dimensions": {
        "width": 1240.0,
        "height": 1754.5
      },
      "segmentation": null
    }
  ],
  "text": "ཀ",
  "error": null,
  "expiresAt": 1709251200000
})";
  JobRecord r = sample_record();
  EXPECT_EQ(jobs::to_document(r), expected);
  EXPECT_EQ(jobs::read_record(jobs::to_document(r)), r);

  // Reading and writing again is not byte-preserving: the old mode word comes back as "books" and
  // the unknown member is dropped.
  JobRecord bare = jobs::read_record(record_text(R"(,"mode":"paddle","unknown":1)"));
  std::string doc = jobs::to_document(bare);
  EXPECT_NE(doc.find("\"pages\": [],"), std::string::npos);
  EXPECT_NE(doc.find("\"mode\": \"books\""), std::string::npos);
  EXPECT_NE(doc.find("\"text\": \"\",\n  \"error\": null"), std::string::npos);
  EXPECT_EQ(doc.find("unknown"), std::string::npos);
}

TEST(RecordWriters, ValueFormSortsKeysAndSummaryIsCompact) {
  std::string value = json::compact(jobs::to_value(sample_record()));
  // rfind() with position 0 can match only at the very start, so a result of 0 means "begins
  // with".
  EXPECT_EQ(value.rfind(R"({"accountFingerprint":null,"createdAt":"2024-03-01T08:05:09Z","donePages":1,"error":null,)"
                        R"("expiresAt":1709251200000,"id":"job_1",)",
                        0),
            0u)
      << value;
  EXPECT_NE(value.find(R"("pages":[{"dimensions":{"height":1754.5,"width":1240.0},"error":null,"index":1,)"
                       R"("lines":[{"id":"l1","text":"ཀ"}],"segmentation":null,"state":"done","text":"ཀ"}])"),
            std::string::npos)
      << value;
  // The last 35 characters are the 11 of the quoted key, the colon, the 22 of the quoted time and
  // the closing brace; `updatedAt` sorts last.
  EXPECT_EQ(value.substr(value.size() - 35), R"("updatedAt":"2024-03-01T08:06:00Z"})");

  JobRecord r = sample_record();
  r.total_pages = 4;
  r.done_pages = 3;
  r.error = "note";
  // The summary has an order of its own, neither sorted nor the document's, and carries no owner,
  // pages, text or expiry. Progress is 3 / 4 = 0.75.
  EXPECT_EQ(jobs::summary_json(jobs::JobSummary::from(r)),
            R"({"id":"job_1","name":"དཔེ་ཆ \"一\"","kind":"image","mode":"books","state":"done","totalPages":4,)"
            R"("donePages":3,"progress":0.75,"createdAt":"2024-03-01T08:05:09Z","updatedAt":"2024-03-01T08:06:00Z",)"
            R"("error":"note"})");
  EXPECT_EQ(jobs::summary_json(std::vector<jobs::JobSummary>{}), "[]");
}

// The kind of a failure stands beside its error, in the job and in a page,
// and only when it is known: a record written before it existed reads as it
// did and is written again as it was, and a word this program does not know
// (a later one's) reads as none rather than losing the record.
TEST(RecordErrorKind, BesideTheErrorOnlyWhenKnown) {
  // One page each for a known kind, a word that is not known, and no kind at all.
  const std::string pages =
      R"(,"pages":[{"index":1,"state":"failed","error":"图像文件已损坏或不完整","errorKind":"damaged"},)"
      R"({"index":2,"state":"failed","error":"x","errorKind":"cosmic"},{"index":3,"state":"failed","error":"y"}])";
  JobRecord r = jobs::read_record(record_text(R"(,"error":"存储错误：满了","errorKind":"storage")" + pages));
  EXPECT_EQ(r.error_kind, kelsa::FailureKind::Storage);
  ASSERT_EQ(r.pages.size(), 3u);
  EXPECT_EQ(r.pages[0].error_kind, kelsa::FailureKind::Damaged);
  EXPECT_FALSE(r.pages[1].error_kind);
  EXPECT_FALSE(r.pages[2].error_kind);
  EXPECT_FALSE(jobs::read_record(record_text(R"(,"errorKind":null)")).error_kind);
  // Leniency covers unknown words and null only: a value that is not a string is still a parse
  // error.
  EXPECT_NE(read_error(record_text(R"(,"errorKind":3)")), "");

  std::string document = jobs::to_document(r);
  EXPECT_NE(document.find("\"error\": \"存储错误：满了\",\n  \"errorKind\": \"storage\",\n  \"expiresAt\""),
            std::string::npos)
      << document;
  EXPECT_NE(document.find("\"error\": \"图像文件已损坏或不完整\",\n      \"errorKind\": \"damaged\","),
            std::string::npos)
      << document;
  // The round trip holds even for the page with "cosmic": the word was already dropped on reading,
  // so nothing of it is written and nothing comes back.
  EXPECT_EQ(jobs::read_record(document), r);
  std::string value = jobs::value_text(r);
  EXPECT_NE(value.find(R"("error":"存储错误：满了","errorKind":"storage","expiresAt":0,)"), std::string::npos) << value;
  EXPECT_EQ(json::compact(jobs::to_value(r)), value);
  // In the summary the kind is the last member, so the expected part ends with the closing brace.
  EXPECT_NE(jobs::summary_json(jobs::JobSummary::from(r)).find(R"("error":"存储错误：满了","errorKind":"storage"})"),
            std::string::npos);

  // Without a kind nothing is written of it: the forms stay as they were.
  JobRecord old = jobs::read_record(
      record_text(R"(,"error":"note","pages":[{"index":1,"state":"failed","error":"y"}])"));
  EXPECT_EQ(jobs::to_document(old).find("errorKind"), std::string::npos);
  EXPECT_EQ(jobs::value_text(old).find("errorKind"), std::string::npos);
  EXPECT_EQ(jobs::summary_json(jobs::JobSummary::from(old)).find("errorKind"), std::string::npos);
}

TEST(RecordWriters, TheRecordTextIsTheDynamicValueDumped) {
  // The reply is written straight from the record; it must be exactly the
  // dynamic value's text, whatever the record holds.
  JobRecord varied = sample_record();
  varied.account_fingerprint = "0123456789abcdef0123456789abcdef";
  // Covers the escapes a JSON string needs: quote, backslash, newline, tab and another control
  // character, with DEL beside them, which JSON lets stand unescaped.
  varied.error = "note \"quoted\" \\ \n\t\x01 \x7f";
  // The byte 0xff never occurs in UTF-8, so both ways of writing must replace it alike. It is also
  // why this text is set anew before the round trip below.
  varied.text = std::string("bad \xff utf-8 and ཀ");
  varied.pages[0].segmentation = json::parse(R"({"z":[1,-2,3.5e21,{"y":null}],"a":{},"m":[],"t":true})");
  // `lines` is free JSON and need not hold objects only. The small exponent and the negative zero
  // are numbers two writers could easily format differently.
  varied.pages[0].lines = json::parse(R"([{"text":"\u0000 ctl","id":"x","bbox":{"w":1e-7,"x":-0.0}},7,"s",null])");
  jobs::PageResult bare;
  bare.index = 2;
  bare.state = JobState::Failed;
  bare.error = "OCR 引擎响应超时";
  varied.pages.push_back(bare);
  // The default-constructed record adds the case where strings and pages are empty and no optional
  // member is set.
  for (const JobRecord& r : {sample_record(), varied, JobRecord{}}) {
    EXPECT_EQ(jobs::value_text(r), json::compact(jobs::to_value(r)));
  }
  // Read back as written, but for the bytes that are not UTF-8 (written replaced).
  varied.text = "ཀ";
  EXPECT_EQ(jobs::read_record(jobs::to_document(varied)), varied);
}

TEST(JobSummary, ProgressIsAnUnclampedFraction) {
  JobRecord r;
  // With no pages the fraction would be 0 / 0; the result must be a plain 0.0 and not NaN, which
  // would fail this comparison.
  EXPECT_EQ(jobs::JobSummary::from(r).progress, 0.0);
  EXPECT_NE(jobs::summary_json(jobs::JobSummary::from(r)).find("\"progress\":0.0,"), std::string::npos);
  r.total_pages = 4;
  r.done_pages = 3;
  EXPECT_EQ(jobs::JobSummary::from(r).progress, 0.75);
  // More pages done than there are gives 5 / 4 = 1.25 as it is; whoever shows the value must bound
  // it.
  r.done_pages = 5;
  EXPECT_EQ(jobs::JobSummary::from(r).progress, 1.25);
}

TEST(JobStoreErrors, DisplayTexts) {
  using kelsa::Error;
  using kelsa::ErrorKind;
  const std::string no_entry = std::string(std::strerror(ENOENT)) + " (os error 2)";
  // Each pair sets what a helper makes beside the error spelled out in full. For a running job the
  // cause is the refused action, which also ends the message; not_done() has the storage prefix in
  // its text but a kind of its own.
  const std::pair<Error, Error> made_and_meant[] = {
      {jobs::errors::not_found(), Error(ErrorKind::NotFound, "任务不存在")},
      {jobs::errors::owned_by_other(), Error(ErrorKind::OwnedByOther, "任务属于其他用户")},
      {jobs::errors::running(std::string(jobs::kRefusedDelete)),
       Error::with_cause(ErrorKind::Running, "任务正在运行，无法删除", "删除")},
      {jobs::errors::running(std::string(jobs::kRefusedSave)),
       Error::with_cause(ErrorKind::Running, "任务正在运行，无法保存修改", "保存修改")},
      {jobs::errors::not_done(), Error(ErrorKind::NotDone, "存储错误：任务尚未完成，无法编辑")},
      {jobs::errors::corrupt("y"), Error::with_cause(ErrorKind::Corrupt, "任务记录损坏：y", "y")},
      {jobs::errors::from_errno(ENOENT), Error::from_errno(ENOENT, "存储错误：")},
      {jobs::errors::too_large(), Error(ErrorKind::TooLarge, "任务记录超出大小上限（64 MiB），未保存")},
  };
  for (const auto& [made, meant] : made_and_meant) {
    // Both messages and the made error's cause are printed, since two errors can differ in the
    // cause while their texts look the same.
    EXPECT_EQ(made, meant) << meant.message() << " made as " << made.message() << " (cause " << made.cause() << ")";
    // Thrown, it reads as the page's text.
    EXPECT_STREQ(kelsa::Raised(made).what(), meant.message().c_str());
  }
}

TEST(Clock, IsoFormFromMilliseconds) {
  EXPECT_EQ(jobs::iso_from_ms(0), "1970-01-01T00:00:00Z");
  // Times before the epoch are clamped to it.
  EXPECT_EQ(jobs::iso_from_ms(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(jobs::iso_from_ms(1709251200000), "2024-03-01T00:00:00Z");
  // Milliseconds are cut off, not rounded: one millisecond before midnight is still 23:59:59 of
  // the leap day.
  EXPECT_EQ(jobs::iso_from_ms(1709251199999), "2024-02-29T23:59:59Z");
  // 2000 is a leap year although it divides by 100, because it also divides by 400.
  EXPECT_EQ(jobs::iso_from_ms(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(jobs::iso_from_ms(4102444799000), "2099-12-31T23:59:59Z");
  // The form has a fixed width, four-digit year to final Z: 20 characters, with no fraction of a
  // second.
  EXPECT_EQ(jobs::now_iso().size(), 20u);
  // The bound lies in November 2023 when counted in milliseconds; a clock that returned seconds
  // would fall far below it.
  EXPECT_GT(jobs::now_ms(), 1700000000000);
}

TEST(Retention, ParsedFromTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    // Only a positive whole number that fits 64 bits gives hours. Whitespace around it is trimmed,
    // the ideographic space included, but not allowed inside. One above INT64_MAX gives none
    // instead of being cut down to the maximum.
    std::optional<int64_t> hours;
  } cases[] = {
      {"48", 48},
      {" 48 ", 48},
      {"\n48\r\n", 48},
      {"+48", 48},
      {"0048", 48},
      {"9223372036854775807", INT64_MAX},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"4 8", std::nullopt},
      {"1.5", std::nullopt},
      {"48h", std::nullopt},
      {"1e3", std::nullopt},
      {"1_000", std::nullopt},
      {"+-5", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"\u300048\u3000", 48},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Set to an empty string and not set at all are separate rows, and both give none.
    if (c.value) {
      env::set("KELSA_OCR_JOB_TTL_HOURS", c.value);
    } else {
      env::remove("KELSA_OCR_JOB_TTL_HOURS");
    }
    EXPECT_EQ(jobs::retention_hours(), c.hours) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so a value left behind would reach the tests
  // that run after this one.
  env::remove("KELSA_OCR_JOB_TTL_HOURS");
}

TEST(Retention, ExpirySaturates) {
  env::remove("KELSA_OCR_JOB_TTL_HOURS");
  // 0 stands for no expiry when no retention is set.
  EXPECT_EQ(jobs::expiry_ms(), 0);
  env::set("KELSA_OCR_JOB_TTL_HOURS", "48");
  // expiry_ms() reads the clock itself, so its exact result cannot be known. Readings before and
  // after the call enclose it: the expiry must lie 172800000 ms (48 hours) after some moment
  // between them.
  int64_t before = jobs::now_ms();
  int64_t expiry = jobs::expiry_ms();
  int64_t after = jobs::now_ms();
  EXPECT_GE(expiry, before + 48 * 3600000LL);
  EXPECT_LE(expiry, after + 48 * 3600000LL);
  // The product is 9223372036854000000, which still fits with 775807 ms to spare; adding the
  // current time is what overflows, and the sum must stop at the maximum instead of wrapping round
  // to a negative time.
  env::set("KELSA_OCR_JOB_TTL_HOURS", "2562047788015");  // hours x 3600000 just below the limit
  EXPECT_EQ(jobs::expiry_ms(), INT64_MAX);
  // Here the multiplication by 3600000 overflows before any time is added, so both steps need the
  // guard.
  env::set("KELSA_OCR_JOB_TTL_HOURS", "9223372036854775807");
  EXPECT_EQ(jobs::expiry_ms(), INT64_MAX);
  env::remove("KELSA_OCR_JOB_TTL_HOURS");
}

TEST(JobText, TrimsLeavesOutBlankPagesAndJoins) {
  auto page = [](std::string text, JobState state = JobState::Done) {
    jobs::PageResult p;
    p.text = std::move(text);
    p.state = state;
    return p;
  };
  EXPECT_EQ(jobs::job_text({}), "");
  EXPECT_EQ(jobs::job_text({page(" \u3000\n")}), "");
  // The middle page holds only a tab and a no-break space. It is left out together with its
  // separator, so one empty line stands between the others, not two.
  EXPECT_EQ(jobs::job_text({page("ཀ"), page(" \t\u00A0"), page("  ཁ  ")}), "ཀ\n\nཁ");
  JobRecord r;
  // A failed page's text still goes into the job's text, but the page is not counted as done: two
  // done pages, three parts.
  r.pages = {page("a", JobState::Done), page("b ", JobState::Failed), page("c", JobState::Done)};
  // Set beforehand to show that the rebuild replaces the text instead of adding to it.
  r.text = "old";
  testing_support::refresh_totals(r);
  EXPECT_EQ(r.done_pages, 2u);
  EXPECT_EQ(r.text, "a\n\nb\n\nc");
}

}  // namespace
