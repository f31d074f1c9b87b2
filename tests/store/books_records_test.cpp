// book.json: the exact written form, the strict reader, and the two forms of
// a table-of-contents node.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "store/books/books.hpp"
#include "base/text.hpp"
#include "support/test_paths.hpp"

namespace {

using books::BookRecord;
using books::TocNode;

// Fills optional members as well as the required ones, so a writer that drops, renames or moves
// one of them changes the text. It returns a fresh record by value, so a test can alter its copy
// without affecting the others.
BookRecord full_record() {
  BookRecord r;
  r.id = "book_0123456789abcdef0123456789abcdef";
  r.title = "བོད་ཡིག \"一\"";
  r.mode = jobs::OcrMode::Books;
  r.created_at = "2024-01-01T00:00:00Z";
  r.updated_at = "2024-01-02T00:00:00Z";
  r.job_ids = {"job_a", "job_b"};
  r.version = 3;
  r.archived_at = "2024-01-03T00:00:00Z";
  r.author = "a";
  r.publisher = "p";
  r.published_at = "1990";
  r.language = "bo";
  r.cover = "cover.png";
  r.toc = std::vector<TocNode>{{"ཀ", 1, 2}};
  return r;
}

TEST(BookRecords, WritesEveryMemberInOrderAndReadsItBack) {
  BookRecord r = full_record();
  const char* expected = R"({
  "id": "book_0123456789abcdef0123456789abcdef",
  "title": "བོད་ཡིག \"一\"",
  "mode": "books",
  "createdAt": "2024-01-01T00:00:00Z",
  "updatedAt": "2024-01-02T00:00:00Z",
  "jobIds": [
    "job_a",
    "job_b"
  ],
  "version": 3,
  "archivedAt": "2024-01-03T00:00:00Z",
  "author": "a",
  "publisher": "p",
  "publishedAt": "1990",
  "language": "bo",
  "cover": "cover.png",
  "toc": [
    {
      "title": "ཀ",
      "level": 1,
      "pageNumber": 2
    }
  ]
})";
  // The comparison covers the whole text: two-space indent, member order, and no newline after the
  // closing brace.
  EXPECT_EQ(books::to_document(r), expected);
  EXPECT_EQ(books::read_record(expected), r);
}

TEST(BookRecords, LenientWhereTheFormAllowsIt) {
  // No version, the old mode name, nulls, a member of another program.
  BookRecord r = books::read_record(R"({"id":"book_1","title":"T","mode":"paddle","createdAt":"c",
    "updatedAt":"u","jobIds":[],"author":null,"toc":null,"extra":{"x":[1,2]}})");
  // A missing version reads as 0, not as an error, and 0 is then written out explicitly below.
  EXPECT_EQ(r.version, 0u);
  EXPECT_EQ(r.mode, jobs::OcrMode::Books);
  EXPECT_FALSE(r.author);
  EXPECT_FALSE(r.toc);
  // Writing normalises what was read: "paddle" becomes "books", the null author and toc are left
  // out, and the unknown member "extra" is dropped.
  EXPECT_EQ(books::to_document(r), R"({
  "id": "book_1",
  "title": "T",
  "mode": "books",
  "createdAt": "c",
  "updatedAt": "u",
  "jobIds": [],
  "version": 0
})");
  // A saved empty table differs from none.
  r.toc = std::vector<TocNode>{};
  EXPECT_NE(books::to_document(r).find("\"toc\": []"), std::string::npos);
  // The optional must come back set but empty. An unset optional never equals a vector, so this
  // fails if the reader turns [] into no table.
  EXPECT_EQ(books::read_record(books::to_document(r)).toc, std::vector<TocNode>{});
}

TEST(BookRecords, RefusesWhatIsNotARecord) {
  // The object is left open on purpose: each case appends its own members and the closing brace.
  // The bare "}" case is therefore a complete object that lacks only jobIds.
  const std::string head = R"({"id":"book_1","title":"T","mode":"tibetan","createdAt":"c","updatedAt":"u")";
  const std::string cases[] = {
      head + R"(,"jobIds":[],"title":"again"})",
      head + R"(,"jobIds":[]} x)",
      head + "}",
      head + R"(,"jobIds":"job_a"})",
      head + R"(,"jobIds":[],"version":-1})",
      head + R"(,"jobIds":[],"version":1.5})",
      head + R"(,"jobIds":[],"version":4294967296})",
      R"({"id":"book_1","title":"T","mode":"fast","createdAt":"c","updatedAt":"u","jobIds":[]})",
      head + R"(,"jobIds":[],"toc":[{"title":"a","level":-1,"pageNumber":1}]})",
      head + R"(,"jobIds":[],"toc":[{"title":"a","level":1.5,"pageNumber":1}]})",
      head + R"(,"jobIds":[],"toc":[{"title":"a","level":1,"pageNumber":4294967296}]})",
      head + R"(,"jobIds":[],"toc":[{"title":"a","level":1}]})",
      head + R"(,"jobIds":[],"author":5})",
      "[]",
  };
  for (const auto& text : cases) {
    EXPECT_THROW(books::read_record(text), json::Error) << text;
  }
  // The largest version a u32 holds is accepted. The refused 4294967296 above is exactly one more,
  // so the two together pin the limit.
  EXPECT_EQ(books::read_record(head + R"(,"jobIds":[],"version":4294967295})").version, UINT32_MAX);
}

TEST(BookRecords, TocNodeForms) {
  TocNode n{"ཀ", 2, 7};
  BookRecord holder = full_record();
  holder.toc = std::vector<TocNode>{n};
  EXPECT_NE(books::to_json(books::public_book(holder, {})).find(R"("toc":[{"title":"ཀ","level":2,"pageNumber":7}])"),
            std::string::npos);
  // The same node as a JSON value prints its keys alphabetically (level, pageNumber, title),
  // whereas the book text above keeps title first. Text from the two paths can't be compared
  // directly.
  EXPECT_EQ(json::compact(books::toc_value(n)), R"({"level":2,"pageNumber":7,"title":"ཀ"})");

  // The argument form: an object by name (other members ignored) or an array by position.
  EXPECT_EQ(books::read_toc_node(json::parse(R"(["x",1,3])")), (TocNode{"x", 1, 3}));
  // By name, the order of members doesn't matter: pageNumber comes first here and the node is
  // still {"x", 1, 3}.
  EXPECT_EQ(books::read_toc_node(json::parse(R"({"pageNumber":3,"title":"x","level":1,"y":0})")), (TocNode{"x", 1, 3}));
  struct Bad {
    const char* json;
    const char* message;
  } bad[] = {
      {R"("x")", "invalid type: string \"x\", expected struct TocNode"},
      {R"(["x",1])", "invalid length 2, expected struct TocNode with 3 elements"},
      // The length is judged before the items, and a longer array is named as such.
      {R"([1,1])", "invalid length 2, expected struct TocNode with 3 elements"},
      {R"(["x",1,1,1])", "invalid length 4, expected struct TocNode with 3 elements"},
      {R"({"title":"x","level":1})", "missing field `pageNumber`"},
      {R"({"title":"x","level":-1,"pageNumber":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"title":"x","level":1.5,"pageNumber":1})", "invalid type: floating point `1.5`, expected u32"},
      {R"([1,1,1])", "invalid type: integer `1`, expected a string"},
  };
  // The node is read from an already parsed value, so the texts carry no line or column. [1,1,1]
  // has the right length and gets as far as its first item, where the title must be a string;
  // [1,1] has the same bad title but is refused for its length.
  for (const auto& b : bad) {
    try {
      books::read_toc_node(json::parse(b.json));
      // Reached only if nothing was thrown. It records the failure without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << b.json;
    } catch (const json::Error& e) {
      EXPECT_EQ(e.message(), b.message) << b.json;
    }
  }
}

// Binary mode keeps line endings as they are, which the byte-for-byte comparison needs. A file
// that can't be opened gives an empty string and no error, so callers must notice that themselves.
std::string fixture(const std::string& name) {
  std::ifstream in(testing_support::fixtures_dir() / "books" / name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Files users already hold come back byte for byte: escapes, Tibetan and
// Chinese text, every optional member, a saved empty table, the largest
// numbers a record holds.
TEST(BookRecords, StoredFilesReadAndWrittenBackUnchanged) {
  for (const char* name : {"full.json", "plain.json"}) {
    const std::string bytes = fixture(name);
    // Stops here with the file's name if the fixture is missing, before the reader throws on empty
    // text.
    ASSERT_FALSE(bytes.empty()) << name;
    EXPECT_EQ(books::to_document(books::read_record(bytes)), bytes) << name;
  }
  const BookRecord full = books::read_record(fixture("full.json"));
  // The title mixes characters that JSON must escape (quote, backslash, newline, tab, control
  // character 1) with a slash, which needs no escape.
  EXPECT_EQ(full.title, "བོད་ཀྱི་ལོ་རྒྱུས། \"卷一\" \\ a/b\n\t\x01");
  EXPECT_EQ(full.version, 42u);
  ASSERT_TRUE(full.toc);
  EXPECT_EQ(full.toc->back(), (TocNode{"第二章 \"引\"", 6, UINT32_MAX}));
  EXPECT_EQ(books::read_record(fixture("plain.json")).toc, std::vector<TocNode>{});
}

// The refusals name the fault and where it stands, as the store logs them
// when it sets a damaged book aside.
TEST(BookRecords, RefusalTexts) {
  // This head is 75 characters long, which is the base for the columns below: the lone "}" is
  // column 76, and after ,"jobIds":[] the text has reached column 87. Changing the head shifts
  // nearly all of the expected columns.
  const std::string head = R"({"id":"book_1","title":"T","mode":"tibetan","createdAt":"c","updatedAt":"u")";
  struct Case {
    std::string json;
    const char* what;
  } cases[] = {
      {head + R"(,"jobIds":[],"title":"again"})", "duplicate field `title` at line 1 column 96"},
      {head + R"(,"jobIds":[]} x)", "trailing characters at line 1 column 90"},
      {head + "}", "missing field `jobIds` at line 1 column 76"},
      {head + R"(,"jobIds":"job_a"})", "invalid type: string \"job_a\", expected a sequence at line 1 column 92"},
      {head + R"(,"jobIds":[1]})", "invalid type: integer `1`, expected a string at line 1 column 87"},
      {head + R"(,"jobIds":[],"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 100"},
      {head + R"(,"jobIds":[],"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 101"},
      {R"({"id":"book_1","title":"T","mode":"fast","createdAt":"c","updatedAt":"u","jobIds":[]})",
       "unknown variant `fast`, expected one of `tibetan`, `books`, `paddle` at line 1 column 40"},
      {head + R"(,"jobIds":[],"cover":7})", "invalid type: integer `7`, expected a string at line 1 column 97"},
      {head + R"(,"jobIds":[],"toc":{}})", "invalid type: map, expected a sequence at line 1 column 94"},
      {head + R"(,"jobIds":[],"toc":[["a",1,1]]})",
       "invalid type: sequence, expected struct TocNode at line 1 column 95"},
      {head + R"(,"jobIds":[],"toc":[{"title":"a","level":1}]})", "missing field `pageNumber` at line 1 column 118"},
      {head + R"(,"jobIds":[],"toc":[{"title":"a","level":1,"pageNumber":1,"level":2}]})",
       "duplicate field `level` at line 1 column 141"},
      {head + R"(,"jobIds":[],"toc":[{"title":null,"level":1,"pageNumber":1}]})",
       "invalid type: null, expected a string at line 1 column 104"},
      {"[]", "invalid type: sequence, expected struct BookRecord at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The column depends on the fault. A wrong string or number is reported at its last character:
  // "job_a" fills columns 86 to 92 and gives 92. A wrong map, sequence or null is reported one
  // column before it starts, so the {} at 95 gives 94, and "[]" at the very start gives 0. A
  // duplicate is reported at the colon after the repeated name: "title" ends at 95 and gives 96.
  for (const auto& c : cases) {
    try {
      books::read_record(c.json);
      ADD_FAILURE() << c.json;
    } catch (const json::Error& e) {
      // Here what() is compared, which includes the position; TocNodeForms compares message(),
      // which has none.
      EXPECT_STREQ(e.what(), c.what) << c.json;
    }
  }
}

// The summary the page receives carries the record's members in the order
// and form book.json gives them.
TEST(BookRecords, SummaryWritesTheRecordsMembersAsTheFileDoes) {
  BookRecord record = books::read_record(fixture("full.json"));
  // Holds a stray byte, a cut-off UTF-8 sequence and a control character, so the two writers must
  // also agree on how they treat text that isn't valid UTF-8.
  record.publisher = std::string("\xff mid \xe0\xa4 \x1f");
  const json::Ordered file = json::Ordered::parse(books::to_document(record));
  const json::Ordered summary = json::Ordered::parse(books::to_json(books::public_book(record, {})));
  json::Ordered shared = json::Ordered::object();
  // Members that only the summary has are skipped. The shared ones keep the summary's order, so
  // the dump comparison below checks order as well as values.
  for (const auto& [key, value] : summary.items()) {
    if (file.contains(key)) shared[key] = value;
  }
  json::Ordered expected = file;
  // The summary doesn't carry jobIds or version, so they leave the expected side. Any other member
  // of the file must appear in the summary; a new one that is kept out of it has to be erased here
  // too.
  expected.erase("jobIds");
  expected.erase("version");
  EXPECT_EQ(shared.dump(), expected.dump());
  // The file's table is converted to json::Value first, so that both sides print their keys in the
  // same order.
  EXPECT_EQ(json::compact(books::toc_value(*record.toc)), json::compact(json::Value(file["toc"])));
}

TEST(BookRecords, Ids) {
  std::string id = books::new_book_id();
  // "book_" is 5 characters, which leaves 32 for the part that differs between books.
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(id.rfind("book_", 0), 0u);
  EXPECT_TRUE(books::is_book_id(id));
  // An id is also the name of the book's folder, so a slash or ".." in it could lead to another
  // path. An empty tail, a hyphen, a capital in the prefix and a non-ASCII letter are refused too.
  for (const char* bad : {"book_", "book_a-b", "book_../x", "Book_a", "book_a/b", "book_ä"}) {
    EXPECT_FALSE(books::is_book_id(bad)) << bad;
  }
  EXPECT_TRUE(books::is_book_id("book_Ab9"));
}

TEST(BookRecords, ErrorTexts) {
  using kelsa::Error;
  using kelsa::ErrorKind;
  // The system's wording for an errno differs between platforms, so the expected text is built
  // from it and not spelled out.
  const std::string full = text::os_error(ENOSPC);
  EXPECT_EQ(books::errors::not_found(), Error(ErrorKind::NotFound, "书籍不存在"));
  EXPECT_EQ(books::errors::failed("m"), Error(ErrorKind::Failed, "m"));
  EXPECT_EQ(books::errors::from_errno(ENOSPC), Error::from_errno(ENOSPC, "存储错误："));
  EXPECT_EQ(books::errors::from_errno(ENOSPC).message(), "存储错误：" + full);
  // Thrown, a failure reads as the page's text.
  EXPECT_STREQ(kelsa::Raised(books::errors::from_errno(ENOSPC)).what(), ("存储错误：" + full).c_str());
}

}  // namespace
