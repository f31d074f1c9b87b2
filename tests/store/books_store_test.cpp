// The book store on disk: what opening loads and skips, the atomic write, the
// change pattern and what a failed write leaves.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/books/books.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string record_text(const std::string& id, const std::string& title = "T", const std::string& extra = "") {
  return R"({"id":")" + id + R"(","title":")" + title +
         R"(","mode":"tibetan","createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z","jobIds":[])" +
         extra + "}";
}

TEST(BookStore, OpenLoadsValidBooksAndSkipsTheRest) {
  TempDir tmp;
  fs::path root = tmp.path / "data" / "books";
  write_file(root / "book_good" / "book.json", record_text("book_good", "ཀ", R"(,"version":4)"));
  // Skipped with a warning: damaged, mismatched id, blank title, duplicate member.
  write_file(root / "book_bad" / "book.json", "{not json");
  write_file(root / "book_other" / "book.json", record_text("book_else"));
  write_file(root / "book_blank" / "book.json", record_text("book_blank", " \u3000 "));
  write_file(root / "book_twice" / "book.json", record_text("book_twice", "T", R"(,"title":"again")"));
  // Skipped silently.
  write_file(root / "book_" / "book.json", record_text("book_"));
  write_file(root / "book_a-b" / "book.json", record_text("book_a-b"));
  write_file(root / "book_file", record_text("book_file"));
  fs::create_directories(root / "book_nojson");
  fs::create_directories(root / "book_dirjson" / "book.json");
  fs::create_directories(tmp.path / "elsewhere");
  write_file(tmp.path / "elsewhere" / "book.json", record_text("book_link"));
  fs::create_directory_symlink(tmp.path / "elsewhere", root / "book_link");
  // A link to a regular book.json counts as one.
  write_file(tmp.path / "linked.json", record_text("book_viafile"));
  fs::create_directories(root / "book_viafile");
  fs::create_symlink(tmp.path / "linked.json", root / "book_viafile" / "book.json");

  logging::Capture log;
  auto store = books::BookStore::open(root);
  EXPECT_EQ(store->size(), 2u);
  ASSERT_TRUE(store->record("book_good"));
  EXPECT_EQ(store->record("book_good")->version, 4u);
  EXPECT_TRUE(store->record("book_viafile"));

  std::vector<std::string> warned;
  for (const auto& line : log.lines()) {
    if (line.find("跳过损坏的书籍索引") == std::string::npos) continue;
    EXPECT_NE(line.find("WARN kelsa_ocr_lib::books: 跳过损坏的书籍索引 dir=" + root.string() + "/book_"),
              std::string::npos)
        << line;
    warned.push_back(line.substr(line.rfind('/') + 1));
  }
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, (std::vector<std::string>{"book_bad", "book_blank", "book_other", "book_twice"}));
  // Damaged books are set aside whole, where no later opening loads them.
  for (const char* name : {"book_bad", "book_blank", "book_other", "book_twice"}) {
    EXPECT_FALSE(fs::exists(root / name)) << name;
    EXPECT_TRUE(fs::exists(root / (std::string(name) + ".corrupt") / "book.json")) << name;
  }
  EXPECT_EQ(read_file(root / "book_bad.corrupt" / "book.json"), "{not json");
  // What is no book folder at all is left as it was.
  EXPECT_TRUE(fs::exists(root / "book_a-b" / "book.json"));
  EXPECT_EQ(books::BookStore::open(root)->size(), 2u);
}

// A damaged book is set aside, not lost: its folder (cover and all) is kept
// under another name, the user is told where, and the jobs it listed stay
// kept from the expiry sweep at this opening and every later one.
TEST(BookStore, ADamagedBookIsSetAsideAndStillKeepsItsJobs) {
  TempDir tmp;
  fs::path root = tmp.path / "books";
  auto book_text = [](const std::string& id, const std::string& tail) {
    return R"({"id":")" + id +
           R"(","title":"T","mode":"tibetan","createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z",)"
           R"("jobIds":["job_kept1","job_kept2"])" +
           tail + "}";
  };
  const std::string whole = book_text("book_short", "");
  struct Case {
    const char* what;
    std::string text;
    bool members_known;
  } cases[] = {
      {"trailing comma", book_text("book_comma", ","), true},
      {"deep member", book_text("book_deep", R"(,"x":)" + std::string(200, '[') + std::string(200, ']')), true},
      {"mismatched id", book_text("book_other", ""), true},
      // Cut off inside its list of jobs: which jobs it held cannot be known.
      {"cut short", whole.substr(0, whole.find("job_kept2") + 4), false},
  };
  const std::string folders[] = {"book_comma", "book_deep", "book_mismatch", "book_short"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    fs::remove_all(root);
    write_file(root / folders[i] / "book.json", c.text);
    write_file(root / folders[i] / "cover.png", "png");
    for (int opening = 0; opening < 2; ++opening) {
      auto store = books::BookStore::open(root);
      EXPECT_EQ(store->size(), 0u) << c.what;
      EXPECT_EQ(read_file(root / (folders[i] + ".corrupt") / "book.json"), c.text) << c.what;
      EXPECT_TRUE(fs::exists(root / (folders[i] + ".corrupt") / "cover.png")) << c.what;
      EXPECT_TRUE(store->lists_job("job_kept1")) << c.what;
      EXPECT_TRUE(store->lists_job("job_kept2")) << c.what;
      // Jobs of unknown books are all kept while the damaged one is there.
      EXPECT_EQ(store->lists_job("job_loose"), !c.members_known) << c.what;
      // Told once, when it is set aside, with where it now is.
      if (opening == 0) {
        ASSERT_EQ(store->damage_notices().size(), 1u) << c.what;
        EXPECT_NE(store->damage_notices()[0].find((root / (folders[i] + ".corrupt") / "book.json").string()),
                  std::string::npos)
            << store->damage_notices()[0];
      } else {
        EXPECT_TRUE(store->damage_notices().empty()) << c.what;
      }
    }
  }
  // Once the set-aside folder is gone, its jobs are the sweep's again.
  fs::remove_all(root / "book_short.corrupt");
  EXPECT_FALSE(books::BookStore::open(root)->lists_job("job_kept1"));
}

TEST(BookStore, OpenFailsWhenTheRootCannotBeMade) {
  TempDir tmp;
  write_file(tmp.path / "data", "a file where the data folder belongs");
  try {
    books::BookStore::open(tmp.path / "data" / "books");
    FAIL();
  } catch (const kelsa::Raised& e) {
    EXPECT_EQ(e.error().kind(), kelsa::ErrorKind::Os);
    EXPECT_EQ(e.error().os_error(), ENOTDIR);
    EXPECT_EQ(e.error().cause(), text::os_error(ENOTDIR));
    EXPECT_STREQ(e.what(), ("存储错误：" + text::os_error(ENOTDIR)).c_str());
  }
}

TEST(BookStore, ChangesAreWrittenAtOnceAndSurviveAReopen) {
  TempDir tmp;
  fs::path root = tmp.path / "books";
  write_file(root / "book_old" / "book.json", record_text("book_old", "Old", R"(,"unknown":1,"author":null)"));
  auto store = books::BookStore::open(root);
  store->rename("book_old", "  New  ");
  auto r = store->record("book_old");
  EXPECT_EQ(r->title, "New");
  EXPECT_EQ(r->version, 2u);  // read without a version: 0 counts as 1
  EXPECT_NE(r->updated_at, "2024-01-01T00:00:00Z");
  std::string doc = read_file(root / "book_old" / "book.json");
  EXPECT_EQ(doc, books::to_document(*r));
  EXPECT_EQ(doc.find("unknown"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "book_old" / ".book-book_old.tmp"));

  // A folder removed by hand is made again by the next write.
  fs::remove_all(root / "book_old");
  store->detach("book_old", "job_x");
  EXPECT_EQ(books::BookStore::open(root)->record("book_old"), store->record("book_old"));
  EXPECT_EQ(store->record("book_old")->version, 3u);

  EXPECT_THROW(store->rename("book_none", "x"), kelsa::Raised);
}

// A change told as failed is never written later: the book is left as it
// was, in memory and on disk, and the next change does not carry it.
TEST(BookStore, AFailedWriteLeavesTheBookAsItWas) {
  TempDir tmp;
  fs::path root = tmp.path / "books";
  auto store = books::BookStore::open(root);
  std::string id = store->create("Before", jobs::OcrMode::Tibetan).id;
  std::string before = read_file(root / id / "book.json");
  books::BookRecord held = *store->record(id);
  // A folder where the temporary file must go makes the write fail.
  fs::create_directories(root / id / (".book-" + id + ".tmp") / "x");
  const std::vector<std::function<void()>> changes = {[&] { store->rename(id, "After"); },
                                                      [&] { store->reorder(id, {}); }};
  for (const auto& change : changes) {
    try {
      change();
      FAIL();
    } catch (const kelsa::Raised& e) {
      EXPECT_EQ(e.error().kind(), kelsa::ErrorKind::Os);
      EXPECT_EQ(e.error().os_error(), EISDIR);
      EXPECT_EQ(e.error().cause(), text::os_error(EISDIR));
      EXPECT_STREQ(e.what(), ("存储错误：" + text::os_error(EISDIR)).c_str());
    }
    EXPECT_EQ(store->record(id), held);
    EXPECT_EQ(read_file(root / id / "book.json"), before);
  }

  // The next successful write carries only its own change.
  fs::remove_all(root / id / (".book-" + id + ".tmp"));
  store->save_toc(id, std::vector<books::TocNode>{});
  auto reread = books::BookStore::open(root)->record(id);
  EXPECT_EQ(reread->title, "Before");
  EXPECT_EQ(reread->version, 2u);
}

TEST(BookStore, CreateWritesBeforeTheBookIsVisible) {
  TempDir tmp;
  fs::path root = tmp.path / "books";
  auto store = books::BookStore::open(root);
  auto b = store->create(" \t ཀཁ ", jobs::OcrMode::Books);
  EXPECT_EQ(b.title, "ཀཁ");
  EXPECT_EQ(b.status, "empty");
  EXPECT_EQ(b.created_at, b.updated_at);
  auto r = store->record(b.id);
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(read_file(root / b.id / "book.json"), books::to_document(*r));

  // A root that went away: the write fails and no book appears.
  fs::remove_all(root);
  write_file(root, "a file where the root belongs");
  EXPECT_THROW(store->create("x", jobs::OcrMode::Books), kelsa::Raised);
  EXPECT_EQ(store->size(), 1u);
}

// A running program whose data folder was moved, and another program started
// on a fresh folder of that name, writes nothing into the other's books.
TEST(BookStore, AStoreWhoseFolderWasMovedWritesNothingElsewhere) {
  TempDir tmp;
  fs::path root = tmp.path / "data" / "books";
  auto store = books::BookStore::open(root);
  std::string id = store->create("Before", jobs::OcrMode::Tibetan).id;
  fs::rename(tmp.path / "data", tmp.path / "moved");
  fs::create_directories(root);
  const std::string refusal = "存储错误：数据目录已被移动或删除（" + root.string() +
                              " 已不是程序启动时打开的文件夹），未保存；请重新启动 Kelsa OCR";
  for (const auto& write :
       std::vector<std::function<void()>>{[&] { store->create("x", jobs::OcrMode::Books); },
                                          [&] { store->rename(id, "After"); }, [&] { store->remove(id); }}) {
    try {
      write();
      ADD_FAILURE() << "not refused";
    } catch (const kelsa::Raised& e) {
      EXPECT_EQ(e.what(), refusal);
    }
  }
  EXPECT_TRUE(fs::is_empty(root));
  ASSERT_TRUE(store->record(id));
  EXPECT_EQ(store->record(id)->title, "Before");
  EXPECT_EQ(books::BookStore::open(tmp.path / "moved" / "books")->record(id)->title, "Before");
}

}  // namespace
