// The book commands through the command table: argument rules, the catalogue,
// membership and covers, as the page calls them.
#include <gtest/gtest.h>

#include "store/books/books.hpp"
#include "commands/commands.hpp"
#include "support/command_world.hpp"
#include "support/runner_support.hpp"
#include "support/job_totals.hpp"

namespace {

namespace fs = std::filesystem;
using jobs::JobState;
using jobs::OcrMode;
using testing_support::read_file;
using testing_support::write_file;

// Commands run straight from the table, with no host.
struct BookWorld : testing_support::CommandWorld {
  BookWorld() : CommandWorld(testing_support::CommandRoute::DirectWithoutHost) {}

  // Goes through the create_book command instead of the store, so the book starts the way the page
  // would leave it, at version 1. Later checks on the version count from there.
  std::string new_book(const std::string& mode = "tibetan", const std::string& title = "Book") {
    return value("create_book", {{"title", title}, {"mode", mode}})["id"].get<std::string>();
  }
  // A job made directly in the store, its pages holding the given texts.
  std::string add_job(OcrMode mode = OcrMode::Tibetan, JobState job_state = JobState::Done,
                      std::vector<std::string> texts = {"text"}, std::string owner = "local") {
    jobs::JobRecord r;
    r.id = "job_" + text::uuid_v4_hex();
    r.owner = std::move(owner);
    // The name takes the first eight characters of the id, that is "job_" and four hex digits, and
    // then ".pdf".
    r.name = r.id.substr(0, 8) + ".pdf";
    r.mode = mode;
    r.state = job_state;
    r.created_at = r.updated_at = "2024-01-01T00:00:00Z";
    r.total_pages = static_cast<uint32_t>(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      jobs::PageResult p;
      // Page numbers start at 1 while the texts are counted from 0, so texts[0] becomes page 1.
      p.index = static_cast<uint32_t>(i + 1);
      // Each page takes the job's own state, so a Queued or Failed job has pages that agree with
      // it.
      p.state = job_state;
      p.text = texts[i];
      r.pages.push_back(p);
    }
    // Must follow the loop above and come before create, as it is handed the record with its pages
    // filled in.
    testing_support::refresh_totals(r);
    return jobs->create(r).id;
  }
  // The id must name a stored book, because the lookup result is dereferenced unchecked. The
  // record comes back by value, so a test can keep one and compare it with a later one.
  books::BookRecord record(const std::string& id) { return *books->record(id); }
  // Reads the raw text on disk, which lets a test tell a key that is absent from one that is
  // stored empty.
  std::string file(const std::string& id) { return read_file(books->book_dir(id) / "book.json"); }
};

// Repeats one character n times. The default is a Tibetan letter that takes three bytes in UTF-8,
// so chars(240) is 720 bytes long. A limit that accepts it must be counting characters, not bytes.
std::string chars(size_t n, const std::string& ch = "ཀ") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += ch;
  return s;
}

// ---- Catalogue -------------------------------------------------------------------

TEST(BookCommands, CreateBookRules) {
  BookWorld w;
  // "paddle" is accepted as another name for the "books" mode. Both the reply and the stored file
  // hold "books", so the alias does not reach the disk.
  auto paddle = w.value("create_book", {{"title", "P"}, {"mode", "paddle"}});
  EXPECT_EQ(paddle["mode"], "books");
  EXPECT_NE(w.file(paddle["id"]).find(R"("mode": "books")"), std::string::npos);
  // Modes are matched exactly: a capital letter or a leading space is enough for a refusal. The
  // second call also has a blank title and still gets the mode message, so the mode is checked
  // before the title.
  EXPECT_EQ(w.error("create_book", {{"title", "T"}, {"mode", "Tibetan"}}), "未知的识别入口：Tibetan");
  EXPECT_EQ(w.error("create_book", {{"title", " "}, {"mode", " tibetan"}}), "未知的识别入口： tibetan");

  const std::string title_rule = "书名不能为空且不能超过 240 个字符";
  // The ideographic space U+3000 counts as white space too, so this title is empty once trimmed.
  EXPECT_EQ(w.error("create_book", {{"title", " \u3000\n"}, {"mode", "tibetan"}}), title_rule);
  EXPECT_EQ(w.error("create_book", {{"title", chars(241)}, {"mode", "tibetan"}}), title_rule);
  EXPECT_EQ(w.value("create_book", {{"title", chars(240)}, {"mode", "tibetan"}})["title"], chars(240));
  // 244 characters as sent and 240 after trimming: the limit applies to the trimmed title, and the
  // trimmed title is what gets stored.
  auto spaced = w.value("create_book", {{"title", "  " + chars(240) + "  "}, {"mode", "tibetan"}});
  EXPECT_EQ(spaced["title"], chars(240));
  EXPECT_EQ(w.error("create_book", {{"mode", "tibetan"}}),
            "invalid args `title` for command `create_book`: command create_book missing required key title");

  // The raw body is searched because the order of the keys matters here. The long run of fields
  // has to begin exactly where "status" is first found, which fixes both their order and their
  // empty values.
  std::string body = w.call("create_book", {{"title", "X"}, {"mode", "books"}}).body;
  EXPECT_EQ(body.find(R"("status":"empty","progress":0,"fileCount":0,"pageCount":0,"donePages":0,)"),
            body.find("\"status\""));
  // The expected ending is 11 characters long, so the file list has to be the last key of the
  // object.
  EXPECT_EQ(body.substr(body.size() - 11), R"("files":[]})");
}

TEST(BookCommands, RenameAndCatalogue) {
  BookWorld w;
  std::string id = w.new_book();
  // The book is unknown as well, yet the title message comes back: the title is checked before the
  // book is looked up.
  EXPECT_EQ(w.error("rename_book", {{"id", "book_none"}, {"title", ""}}), "书名不能为空且不能超过 240 个字符");
  EXPECT_EQ(w.error("rename_book", {{"id", "book_none"}, {"title", "x"}}), "书籍不存在");
  EXPECT_EQ(w.value("rename_book", {{"id", id}, {"title", " Book "}})["title"], "Book");
  EXPECT_EQ(w.record(id).version, 2u);  // the same title is still a change

  // Unlike the other book commands here, this one takes its fields inside an "args" object.
  auto set = w.value(
      "update_book_catalog",
      {{"args", {{"id", id}, {"author", " A "}, {"publisher", "P"}, {"publishedAt", "1990"}, {"language", "bo"}}}});
  EXPECT_EQ(set["author"], "A");
  EXPECT_EQ(set["language"], "bo");
  // The update replaces the whole set of catalogue fields. A blank author and a null publisher are
  // cleared, and so are publishedAt and language, which the call leaves out. A caller has to send
  // every field it wants to keep.
  auto cleared = w.value("update_book_catalog", {{"args", {{"id", id}, {"author", "  "}, {"publisher", nullptr}}}});
  for (const char* key : {"author", "publisher", "publishedAt", "language"}) EXPECT_FALSE(cleared.contains(key)) << key;
  // A cleared field loses its key in the file as well, and is not kept as an empty string.
  EXPECT_EQ(w.file(id).find("author"), std::string::npos);

  // The language must match exactly and is not trimmed, although the author is. The mixed cases
  // fix the order of the checks: a long publisher is reported before a bad language, and a bad
  // language before an unknown book.
  struct Bad {
    json::Value args;
    std::string message;
  } bad[] = {
      {{{"id", id}, {"language", "BO"}}, "文种只能是 bo / zh / en / und"},
      {{{"id", id}, {"language", " bo"}}, "文种只能是 bo / zh / en / und"},
      {{{"id", id}, {"language", ""}}, "文种只能是 bo / zh / en / und"},
      {{{"id", id}, {"author", chars(121)}}, "作者不能超过 120 个字符"},
      {{{"id", id}, {"publishedAt", chars(41, "a")}}, "出版信息不能超过 40 个字符"},
      {{{"id", id}, {"publisher", chars(121)}, {"language", "x"}}, "出版社不能超过 120 个字符"},
      {{{"id", "book_none"}, {"language", "x"}}, "文种只能是 bo / zh / en / und"},
      {{{"id", "book_none"}}, "书籍不存在"},
  };
  // Taken before the refused updates, to show that none of them counts as a change.
  uint32_t version = w.record(id).version;
  for (const auto& b : bad) EXPECT_EQ(w.error("update_book_catalog", {{"args", b.args}}), b.message) << b.args;
  EXPECT_EQ(w.record(id).version, version);
  EXPECT_EQ(w.value("update_book_catalog", {{"args", {{"id", id}, {"author", chars(120)}}}})["author"], chars(120));
}

TEST(BookCommands, TableOfContents) {
  BookWorld w;
  std::string id = w.new_book();
  json::Value many = json::Value::array();
  // This entry breaks the rules for title, level and page at once. With the 200 good ones it makes
  // 201, and the answer is about the count, so the count is checked before any single entry.
  many.push_back({{"title", ""}, {"level", 0}, {"pageNumber", 0}});
  for (int i = 0; i < 200; ++i) many.push_back({{"title", "t"}, {"level", 1}, {"pageNumber", 1}});
  EXPECT_EQ(w.error("save_book_toc", {{"id", id}, {"toc", many}}), "目录不能超过 200 条");
  // Dropping the bad entry leaves exactly 200, the largest number accepted.
  many.erase(0);
  EXPECT_EQ(w.value("save_book_toc", {{"id", id}, {"toc", many}})["toc"].size(), 200u);

  const std::string title_rule = "目录标题不能为空且不能超过 240 字";
  const std::string number_rule = "目录层级或页码无效";
  // The first case has 239 letters and a space at each end, 241 characters in all, and is refused.
  // Here the length is measured before trimming, unlike the title of a book. Levels 0 and 7 and
  // page 0 lie outside the accepted ranges.
  struct Bad {
    json::Value node;
    std::string message;
  } bad[] = {
      {{{"title", " " + chars(239) + " "}, {"level", 1}, {"pageNumber", 1}}, title_rule},
      {{{"title", " "}, {"level", 1}, {"pageNumber", 1}}, title_rule},
      {{{"title", "t"}, {"level", 0}, {"pageNumber", 1}}, number_rule},
      {{{"title", "t"}, {"level", 7}, {"pageNumber", 1}}, number_rule},
      {{{"title", "t"}, {"level", 1}, {"pageNumber", 0}}, number_rule},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(w.error("save_book_toc", {{"id", id}, {"toc", json::Value::array({b.node})}}), b.message) << b.node;
  }
  // A bare string is neither of the two element forms, so it fails while the arguments are read,
  // with a message about types instead of one of the rules above.
  EXPECT_EQ(w.error("save_book_toc", {{"id", id}, {"toc", json::Value::array({"x"})}}),
            "invalid args `toc` for command `save_book_toc`: invalid type: string \"x\", expected struct TocNode");

  // Both element forms; titles stored trimmed; no upper page bound; order and duplicates kept.
  json::Value toc = json::parse(R"([[" b ",2,999],{"title":"a","level":1,"pageNumber":1},["b",2,999]])");
  // In the array form the positions are title, level and page number. All entries come back in the
  // object form, whichever way they were sent.
  auto saved = w.value("save_book_toc", {{"id", id}, {"toc", toc}});
  EXPECT_EQ(
      json::compact(saved["toc"]),
      R"([{"level":2,"pageNumber":999,"title":"b"},{"level":1,"pageNumber":1,"title":"a"},{"level":2,"pageNumber":999,"title":"b"}])");
  uint32_t version = w.record(id).version;
  // Saving the same contents again still counts as a change and raises the version by one.
  w.value("save_book_toc", {{"id", id}, {"toc", toc}});
  EXPECT_EQ(w.record(id).version, version + 1);

  // An empty list and no list are different things. The empty list is stored as [], while leaving
  // toc out removes the key from the file.
  w.value("save_book_toc", {{"id", id}, {"toc", json::Value::array()}});
  EXPECT_NE(w.file(id).find(R"("toc": [])"), std::string::npos);
  auto none = w.value("save_book_toc", {{"id", id}});
  EXPECT_FALSE(none.contains("toc"));
  EXPECT_EQ(w.file(id).find("toc"), std::string::npos);
  // A null toc passes the argument check, so the call gets as far as the lookup and fails there.
  EXPECT_EQ(w.error("save_book_toc", {{"id", "book_none"}, {"toc", nullptr}}), "书籍不存在");
}

TEST(BookCommands, ArchiveListAndDelete) {
  BookWorld w;
  std::string first = w.new_book("tibetan", "First");
  std::string second = w.new_book("tibetan", "Second");
  auto archived = w.value("archive_book", {{"id", first}, {"archived", true}});
  EXPECT_TRUE(archived["archivedAt"].is_string());
  EXPECT_EQ(w.error("archive_book", {{"id", first}, {"archived", "yes"}}),
            "invalid args `archived` for command `archive_book`: invalid type: string \"yes\", expected a boolean");

  auto listed = w.value("list_books", json::Value::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], second);
  // A null includeArchived works like a missing one: archived books stay hidden.
  EXPECT_EQ(w.value("list_books", {{"includeArchived", nullptr}}).size(), 1u);
  EXPECT_EQ(w.value("list_books", {{"includeArchived", true}}).size(), 2u);

  // Unarchiving a book that is not archived is still a change.
  uint32_t version = w.record(second).version;
  EXPECT_FALSE(w.value("archive_book", {{"id", second}, {"archived", false}}).contains("archivedAt"));
  EXPECT_EQ(w.record(second).version, version + 1);

  // Delete: the folder goes; the jobs stay and can join another book.
  std::string job = w.add_job();
  w.value("attach_jobs", {{"id", first}, {"jobIds", {job}}});
  // An extra file beside book.json shows that the whole folder is removed, not just the record.
  write_file(w.books->book_dir(first) / "cover.jpg", "x");
  EXPECT_EQ(w.call("delete_book", {{"id", first}}).body, "null");
  EXPECT_FALSE(fs::exists(w.books->book_dir(first)));
  EXPECT_EQ(w.error("delete_book", {{"id", first}}), "书籍不存在");
  EXPECT_EQ(w.error("get_book", {{"id", first}}), "书籍不存在");
  // This works because the deletion released the job. A job still held by another book would be
  // refused, as AttachRules shows.
  EXPECT_EQ(w.value("attach_jobs", {{"id", second}, {"jobIds", {job}}})["fileCount"], 1);
  // A folder removed by hand does not stop the deletion.
  fs::remove_all(w.books->book_dir(second));
  EXPECT_EQ(w.call("delete_book", {{"id", second}}).body, "null");
  EXPECT_EQ(w.value("list_books", {{"includeArchived", true}}).size(), 0u);
}

TEST(BookCommands, ListNewestChangeFirst) {
  BookWorld w;
  for (const char* stamp : {"2024-01-02T00:00:00Z", "2025-01-01T00:00:00Z", "2024-01-02T00:00:01Z"}) {
    // Joins the year and the seconds into an id, giving book_202400, book_202500 and book_202401.
    // The first and last stamps differ by one second, so the seconds are needed to keep the ids
    // apart.
    std::string id = "book_" + std::string(stamp).substr(0, 4) + std::string(stamp).substr(17, 2);
    write_file(w.books->root() / id / "book.json",
               R"({"id":")" + id + R"(","title":"T","mode":"tibetan","createdAt":"c","updatedAt":")" + stamp +
                   R"(","jobIds":[]})");
  }
  w.books = books::BookStore::open(w.books->root());
  // The files were written after the first store had been opened, so it is opened again. The state
  // needs the new store as well, or the commands would go on using the old one.
  w.state->books = w.books;
  std::vector<std::string> order;
  for (const auto& b : w.value("list_books", json::Value::object())) order.push_back(b["updatedAt"]);
  EXPECT_EQ(order, (std::vector<std::string>{"2025-01-01T00:00:00Z", "2024-01-02T00:00:01Z", "2024-01-02T00:00:00Z"}));
}

// ---- Membership ------------------------------------------------------------------

TEST(BookCommands, AttachRules) {
  BookWorld w;
  std::string book = w.new_book();
  std::string other = w.new_book();
  std::string a = w.add_job();
  std::string b = w.add_job(OcrMode::Tibetan, JobState::Queued);
  std::string c = w.add_job(OcrMode::Tibetan, JobState::Failed);
  std::string held = w.add_job();
  std::string wrong_mode = w.add_job(OcrMode::Books);
  std::string foreign = w.add_job(OcrMode::Tibetan, JobState::Done, {"x"}, "someone");
  w.value("attach_jobs", {{"id", other}, {"jobIds", {held}}});
  // Archiving does not release the jobs of a book: held still belongs to the other book in the
  // cases below.
  w.value("archive_book", {{"id", other}, {"archived", true}});

  // An empty selection is reported before the unknown book.
  EXPECT_EQ(w.error("attach_jobs", {{"id", "book_none"}, {"jobIds", json::Value::array()}}), "至少选择一个文件任务");
  EXPECT_EQ(w.error("attach_jobs", {{"id", "book_none"}, {"jobIds", {a}}}), "书籍不存在");
  // Existence and mode are checked job by job in the order given, so the first bad job decides the
  // message. Whether a job is in another book is checked after that for the whole list: held
  // followed by job_none reports the missing job. A job of another owner is reported just like one
  // that does not exist.
  struct Bad {
    std::vector<std::string> ids;
    std::string message;
  } bad[] = {
      {{wrong_mode, "job_none"}, "文件入口与书籍类型不一致"},
      {{"job_none", wrong_mode}, "文件任务不存在或不可挂载"},
      {{held, "job_none"}, "文件任务不存在或不可挂载"},
      {{held, wrong_mode}, "文件入口与书籍类型不一致"},
      {{a, held}, "该文件已在其他书中"},
      {{foreign}, "文件任务不存在或不可挂载"},
  };
  for (const auto& x : bad)
    EXPECT_EQ(w.error("attach_jobs", {{"id", book}, {"jobIds", x.ids}}), x.message) << x.message;
  // Attaching is all or nothing: a was acceptable in the list with held, but it was not added.
  EXPECT_EQ(w.record(book).version, 1u);

  // The same job twice in one request is added once.
  w.value("attach_jobs", {{"id", book}, {"jobIds", {a, a}}});
  EXPECT_EQ(w.record(book).job_ids, std::vector<std::string>{a});
  // New jobs go to the end in the order of the request, and a keeps its place. Asking for c, b, a
  // therefore gives a, c, b.
  auto reply = w.value("attach_jobs", {{"id", book}, {"jobIds", {c, b, a}}});
  EXPECT_EQ(w.record(book).job_ids, (std::vector<std::string>{a, c, b}));
  // One queued job is enough to make the whole book queued, even beside a finished and a failed
  // one.
  EXPECT_EQ(reply["status"], "queued");

  // Nothing new: nothing written.
  auto before = w.record(book);
  std::string file = w.file(book);
  auto same = w.value("attach_jobs", {{"id", book}, {"jobIds", {b, a}}});
  EXPECT_EQ(w.record(book), before);
  EXPECT_EQ(w.file(book), file);
  // The time of the last change stays too, so a repeated attach does not move the book up in the
  // list.
  EXPECT_EQ(same["updatedAt"], before.updated_at);
}

TEST(BookCommands, DetachAndReorder) {
  BookWorld w;
  std::string a = w.add_job();
  std::string b = w.add_job();
  std::string c = w.add_job();
  // A stored book without a version.
  std::string id = "book_stored";
  write_file(w.books->root() / id / "book.json",
             R"({"id":"book_stored","title":"T","mode":"tibetan","createdAt":"c","updatedAt":"u","jobIds":[")" + a +
                 R"(",")" + b + R"("]})");
  w.books = books::BookStore::open(w.books->root());
  w.state->books = w.books;

  // The book holds a and b, and a new order must name exactly these, once each. The cases are one
  // missing, one too many, one repeated, a stranger in place of b, and none at all. Two of them
  // have the right length, so comparing lengths would not be enough.
  for (const auto& ids : std::vector<std::vector<std::string>>{{a}, {a, b, c}, {a, a}, {a, c}, {}}) {
    EXPECT_EQ(w.error("reorder_book", {{"id", id}, {"jobIds", ids}}), "文件顺序不完整或有重复");
  }
  // A record stored without a version is read as version 0, and the refused orders leave it there.
  EXPECT_EQ(w.record(id).version, 0u);
  auto reordered = w.value("reorder_book", {{"id", id}, {"jobIds", {b, a}}});
  EXPECT_EQ(reordered["files"][0]["jobId"], b);
  EXPECT_EQ(reordered["files"][0]["startPage"], 1);
  // The first change takes the version from 0 to 2, as if the stored book had been at 1. Later
  // changes add one each.
  EXPECT_EQ(w.record(id).version, 2u);
  // Giving the order the book already has is written again, unlike attaching jobs it already
  // holds.
  w.value("reorder_book", {{"id", id}, {"jobIds", {b, a}}});
  EXPECT_EQ(w.record(id).version, 3u);

  w.value("detach_book_job", {{"id", id}, {"jobId", c}});  // not held: still a change
  EXPECT_EQ(w.record(id).version, 4u);
  EXPECT_EQ(w.value("detach_book_job", {{"id", id}, {"jobId", b}})["fileCount"], 1);
  EXPECT_EQ(w.error("detach_book_job", {{"id", "book_none"}, {"jobId", a}}), "书籍不存在");
  EXPECT_EQ(w.error("reorder_book", {{"id", "book_none"}, {"jobIds", {a}}}), "书籍不存在");

  // A job cleared behind the book's back stays listed, as missing.
  w.value("attach_jobs", {{"id", id}, {"jobIds", {c}}});
  // Removes the job straight from the job store. The delete_job command would also have taken it
  // out of the book. The book holds a and then c at this point, so a is the first file shown.
  w.jobs->remove(a, "local");
  auto shown = w.value("get_book", {{"id", id}});
  EXPECT_EQ(shown["status"], "partial");
  EXPECT_EQ(shown["files"][0]["status"], "missing");
  // The missing job still counts as a member, so an order has to name it until it is detached.
  EXPECT_EQ(w.error("reorder_book", {{"id", id}, {"jobIds", {c}}}), "文件顺序不完整或有重复");
  w.value("reorder_book", {{"id", id}, {"jobIds", {c, a}}});
  w.value("attach_jobs", {{"id", id}, {"jobIds", {c}}});
  EXPECT_EQ(w.record(id).job_ids, (std::vector<std::string>{c, a}));
  w.value("detach_book_job", {{"id", id}, {"jobId", a}});
  EXPECT_EQ(w.record(id).job_ids, std::vector<std::string>{c});
}

TEST(BookCommands, DeletingAJobTakesItOutOfEveryBook) {
  BookWorld w;
  std::string job = w.add_job();
  std::string lone = w.add_job();
  // Two stored books listing one job, which attaching never produces.
  for (const char* id : {"book_one", "book_two"}) {
    // Each book lists the job twice, so removing just the first match would leave one behind.
    write_file(w.books->root() / id / "book.json",
               std::string(R"({"id":")") + id +
                   R"(","title":"T","mode":"tibetan","createdAt":"c","updatedAt":"u","version":1,"jobIds":[")" + job +
                   R"(",")" + job + R"("]})");
  }
  w.books = books::BookStore::open(w.books->root());
  w.state->books = w.books;
  EXPECT_EQ(w.call("delete_job", {{"id", job}}).body, "null");
  EXPECT_TRUE(w.record("book_one").job_ids.empty());
  EXPECT_TRUE(w.record("book_two").job_ids.empty());
  // Both entries go in a single change, from version 1 to 2.
  EXPECT_EQ(w.record("book_two").version, 2u);

  // The lone job is in no book, so deleting it must leave the book's file as it is.
  std::string before = w.file("book_one");
  EXPECT_EQ(w.call("delete_job", {{"id", lone}}).body, "null");
  EXPECT_EQ(w.file("book_one"), before);
  EXPECT_EQ(w.record("book_one").version, 2u);
}

// ---- Covers ----------------------------------------------------------------------

std::string big_endian(uint32_t v, int bytes) {
  // Writes the lowest bytes of v, the highest of them first: big_endian(13, 4) gives 00 00 00 0D.
  // Anything above the requested width is dropped.
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The start of a PNG file: signature and header chunk, with a size.
std::string png_bytes(uint32_t width = 60, uint32_t height = 90) {
  // The header chunk's length of 13 is made up of four bytes of width, four of height and five
  // more. Those five include zero bytes, so the string needs its explicit length or it would end
  // early. The text "crc!" stands where the checksum belongs, so a reader that verified it would
  // refuse this file.
  return std::string("\x89PNG\r\n\x1a\n", 8) + big_endian(13, 4) + "IHDR" + big_endian(width, 4) +
         big_endian(height, 4) + std::string("\x08\x02\0\0\0", 5) + "crc!";
}

// The start of a JPEG file as cameras write it: an application segment, then
// the frame header with a size.
std::string jpeg_bytes(uint16_t width = 60, uint16_t height = 90) {
  // A segment length counts its own two bytes: 16 is 2 and 14 of content, and 11 is 2 and one byte
  // of precision, two of height, two of width and four more. Height comes before width, the other
  // way round from PNG. Change a length whenever the content changes.
  return std::string("\xFF\xD8\xFF\xE0", 4) + big_endian(16, 2) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14) +
         std::string("\xFF\xC0", 2) + big_endian(11, 2) + "\x08" + big_endian(height, 2) + big_endian(width, 2) +
         std::string("\x01\x01\x11\0", 4) + std::string("\xFF\xD9", 2);
}

TEST(BookCommands, Covers) {
  BookWorld w;
  std::string id = w.new_book();
  fs::path src = w.root / "src";
  // Capital letters in the extension are accepted, and the stored name is the plain cover.jpg or
  // cover.png.
  write_file(src / "photo.JPEG", jpeg_bytes());
  write_file(src / "scan.PNG", png_bytes());
  // A name that is just a dot and letters has no extension for std::filesystem, so this file is
  // refused by its kind.
  write_file(src / ".png", "x");
  write_file(src / "anim.gif", "x");
  write_file(src / "noext", "x");
  // A folder with an accepted extension is answered as if the file did not exist.
  fs::create_directories(src / "folder.png");

  // A book without a cover answers null, which is not an error.
  EXPECT_EQ(w.call("book_cover", {{"id", id}}).body, "null");
  struct Bad {
    fs::path path;
    std::string message;
  } bad[] = {{src / ".png", "封面只支持 JPG 或 PNG"},
             {src / "anim.gif", "封面只支持 JPG 或 PNG"},
             {src / "noext", "封面只支持 JPG 或 PNG"},
             {src / "folder.png", "封面文件不存在"},
             {src / "absent.jpg", "封面文件不存在"}};
  for (const auto& b : bad) EXPECT_EQ(w.error("set_book_cover", {{"id", id}, {"path", b.path.string()}}), b.message);
  EXPECT_EQ(w.record(id).version, 1u);

  fs::path dir = w.books->book_dir(id);
  EXPECT_EQ(w.value("set_book_cover", {{"id", id}, {"path", (src / "scan.PNG").string()}})["cover"], "cover.png");
  EXPECT_EQ(read_file(dir / "cover.png"), png_bytes());
  // The cover comes back as a data URL, and its media type follows the stored file.
  EXPECT_EQ(w.value("book_cover", {{"id", id}}).get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  EXPECT_EQ(w.value("set_book_cover", {{"id", id}, {"path", (src / "photo.JPEG").string()}})["cover"], "cover.jpg");
  // Changing from PNG to JPEG removes the old file, so the folder does not keep two covers.
  EXPECT_FALSE(fs::exists(dir / "cover.png"));
  EXPECT_EQ(read_file(dir / "cover.jpg"), jpeg_bytes());
  EXPECT_EQ(w.value("book_cover", {{"id", id}}).get<std::string>().rfind("data:image/jpeg;base64,/9j/4A", 0), 0u);

  // The current cover chosen again is not lost on the way.
  EXPECT_EQ(w.value("set_book_cover", {{"id", id}, {"path", (dir / "cover.jpg").string()}})["cover"], "cover.jpg");
  EXPECT_EQ(read_file(dir / "cover.jpg"), jpeg_bytes());

  fs::remove(dir / "cover.jpg");
  // The record still names a cover but its file is gone. That is an error, unlike the null for a
  // book that has no cover.
  EXPECT_EQ(w.error("book_cover", {{"id", id}}), "封面不存在");
  uint32_t version = w.record(id).version;
  EXPECT_FALSE(w.value("clear_book_cover", {{"id", id}}).contains("cover"));
  EXPECT_FALSE(w.value("clear_book_cover", {{"id", id}}).contains("cover"));
  // Clearing works when the file is already gone, and again when no cover is left. Both calls
  // count as changes, hence the two.
  EXPECT_EQ(w.record(id).version, version + 2);
  EXPECT_EQ(w.call("book_cover", {{"id", id}}).body, "null");

  EXPECT_EQ(w.error("book_cover", {{"id", "book_none"}}), "书籍不存在");
  EXPECT_EQ(w.error("clear_book_cover", {{"id", "book_none"}}), "书籍不存在");
  // An unknown id gets the file work before the lookup, as the page never sends one.
  EXPECT_EQ(w.error("set_book_cover", {{"id", "book_none"}, {"path", (src / "scan.PNG").string()}}), "书籍不存在");
  EXPECT_TRUE(fs::exists(w.books->root() / "book_none" / "cover.png"));
  // An id that could lead outside the store's folder touches nothing.
  for (const char* hostile : {"../escape", "book_x/../../escape", "/tmp/escape"}) {
    EXPECT_EQ(w.error("set_book_cover", {{"id", hostile}, {"path", (src / "scan.PNG").string()}}), "书籍不存在");
    EXPECT_EQ(w.error("clear_book_cover", {{"id", hostile}}), "书籍不存在");
  }
  // The first two ids would both end up here, beside the store's folder, if they were joined to
  // its path.
  EXPECT_FALSE(fs::exists(w.books->root().parent_path() / "escape"));
  EXPECT_FALSE(fs::exists("/tmp/escape"));
}

// A cover is what its content is, whatever its name says, and only an image.
TEST(BookCommands, CoverContentDecidesItsKind) {
  BookWorld w;
  std::string id = w.new_book();
  fs::path src = w.root / "src";
  fs::path dir = w.books->book_dir(id);
  // The fill case puts an extra FF before a marker and a small segment ahead of the usual ones,
  // which a JPEG reader has to step over. The cut file ends after 12 bytes, inside a segment that
  // claims 16. The PNG without a size has width 0, and the last JPEG reaches its scan marker
  // without a frame header.
  struct Case {
    std::string name, bytes, stored;  // stored: the cover name, or the refusal
  } cases[] = {
      {"png-inside.jpg", png_bytes(), "cover.png"},
      {"jpeg-inside.png", jpeg_bytes(), "cover.jpg"},
      {"jpeg-with-fill.jpeg", std::string("\xFF\xD8\xFF\xFF\xE1", 5) + big_endian(4, 2) + "ex" + jpeg_bytes().substr(2),
       "cover.jpg"},
      {"text.png", "not an image at all", "封面文件不是有效的 JPG 或 PNG 图片"},
      {"empty.jpg", "", "封面文件不是有效的 JPG 或 PNG 图片"},
      {"cut.jpg", jpeg_bytes().substr(0, 12), "封面文件不是有效的 JPG 或 PNG 图片"},
      {"no-size.png", png_bytes(0, 90), "封面文件不是有效的 JPG 或 PNG 图片"},
      {"no-frame.jpg", std::string("\xFF\xD8\xFF\xDA\0\x02\xFF\xD9", 8), "封面文件不是有效的 JPG 或 PNG 图片"},
  };
  for (const Case& c : cases) {
    write_file(src / c.name, c.bytes);
    // Uses call instead of value or error, because the same line serves accepted and refused
    // files.
    auto r = w.call("set_book_cover", {{"id", id}, {"path", (src / c.name).string()}});
    if (c.stored.rfind("cover.", 0) == 0) {
      ASSERT_TRUE(r.ok) << c.name << ": " << r.body;
      EXPECT_EQ(json::parse(r.body)["cover"], c.stored) << c.name;
      // The stored cover is an exact copy of the source, not an image written anew.
      EXPECT_EQ(read_file(dir / c.stored), c.bytes) << c.name;
      const std::string type = c.stored == "cover.png" ? "image/png" : "image/jpeg";
      EXPECT_EQ(w.value("book_cover", {{"id", id}}).get<std::string>().rfind("data:" + type + ";", 0), 0u) << c.name;
    } else {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.body, c.stored) << c.name;
    }
  }

  // Up to 20 MB, and not a byte more, before anything is read whole.
  const uintmax_t limit = 20u * 1024 * 1024;
  write_file(src / "large.png", png_bytes());
  // Growing the file fills it with zeros behind the valid header, so it still passes as a PNG and
  // the size alone decides. The limit is 20,971,520 bytes.
  fs::resize_file(src / "large.png", limit);
  EXPECT_EQ(w.value("set_book_cover", {{"id", id}, {"path", (src / "large.png").string()}})["cover"], "cover.png");
  uint32_t version = w.record(id).version;
  fs::resize_file(src / "large.png", limit + 1);
  EXPECT_EQ(w.error("set_book_cover", {{"id", id}, {"path", (src / "large.png").string()}}), "封面图片不能超过 20 MB");
  EXPECT_EQ(w.record(id).version, version);
  // The refused file leaves the earlier cover in place, at exactly the limit.
  EXPECT_EQ(fs::file_size(dir / "cover.png"), limit);
}

// The record's cover names a file in the book's folder: a stored name that
// could lead anywhere else reads as no cover at all.
TEST(BookCommands, StoredCoverNameNeverLeavesTheBookFolder) {
  BookWorld w;
  fs::path src = w.root / "src";
  write_file(src / "c.png", png_bytes());
  std::vector<std::string> ids;
  // Three names that must be ignored and then the proper one as a control. COVER.PNG differs in
  // case alone, so the stored name has to match exactly.
  for (const char* stored : {"../../../../etc/passwd", "/etc/passwd", "COVER.PNG", "cover.png"}) {
    std::string id = w.new_book();
    // Sets a real cover first, so the image is there in the folder and the stored name is the one
    // thing that differs.
    w.value("set_book_cover", {{"id", id}, {"path", (src / "c.png").string()}});
    std::string file = w.file(id);
    const std::string from = "\"cover\": \"cover.png\"";
    // The searched text must match the spacing the store writes. If it were not found, replace
    // would throw and the test would fail instead of passing on an unchanged file.
    file.replace(file.find(from), from.size(), "\"cover\": " + json::Value(stored).dump());
    write_file(w.books->book_dir(id) / "book.json", file);
    ids.push_back(id);
  }
  // The edits were made on disk behind the open store, so the commands need a newly opened one to
  // see them.
  w.state->books = books::BookStore::open(w.books->root());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w.call("book_cover", {{"id", ids[i]}}).body, "null");
    EXPECT_FALSE(w.value("get_book", {{"id", ids[i]}}).contains("cover"));
  }
  // The control went through the same edit and keeps its cover, so the three above lost theirs
  // because of the name and not because the file was rewritten.
  EXPECT_EQ(w.value("get_book", {{"id", ids[3]}})["cover"], "cover.png");
}

}  // namespace
