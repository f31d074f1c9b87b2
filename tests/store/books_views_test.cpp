// Review and preview: page flattening, automatic headings, sampling, and the
// two commands over real jobs.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "store/books/books.hpp"
#include "commands/commands.hpp"
#include "support/runner_support.hpp"
#include "support/job_totals.hpp"

namespace {

namespace fs = std::filesystem;

// An engine file object with the given page texts and optional blocks.
json::Value file(const std::string& id, std::vector<std::string> texts, std::vector<json::Value> blocks = {}) {
  // Page indexes start at 1 in each file. A page with no entry in the blocks argument gets a null
  // value, and blocks and lines always hold the same value, as in a real engine file object.
  json::Value pages = json::Value::array();
  for (size_t i = 0; i < texts.size(); ++i) {
    json::Value lines = i < blocks.size() ? blocks[i] : json::Value();
    pages.push_back({{"blocks", lines}, {"image", ""}, {"index", i + 1}, {"lines", lines}, {"text", texts[i]}});
  }
  return {{"id", id}, {"mode", "tibetan"}, {"name", id + ".pdf"}, {"pages", pages}, {"text", ""}};
}

// The toc stays unset here, which is what makes the review build its own contents and report the
// source as "auto".
books::BookRecord record() {
  books::BookRecord r;
  r.id = "book_1";
  r.title = "T";
  return r;
}

TEST(BookViews, EmptyBook) {
  // These payloads come out with their members sorted by name, unlike the book summary, which
  // keeps its written order.
  EXPECT_EQ(json::compact(books::book_review_payload(record(), {})),
            R"({"candidates":[],"review":{"emptyPages":[],"figures":0,"formulas":0,"items":[],"scriptJumps":0,)"
            R"("skippedPages":[],"tables":0},"title":"T","toc":[],"tocSource":"auto"})");
  EXPECT_EQ(json::compact(books::book_preview_payload(record(), {})),
            R"({"completedPages":0,"pages":[],"sampled":0,"title":"T","totalPages":0})");
  auto saved = record();
  // An empty table that was saved differs from none saved: the optional is set, so the source is
  // "edited" and the contents stay empty.
  saved.toc = std::vector<books::TocNode>{};
  auto review = books::book_review_payload(saved, {});
  EXPECT_EQ(review["tocSource"], "edited");
  EXPECT_EQ(review["toc"], json::Value::array());
}

TEST(BookViews, NumberingAndEmptyPages) {
  // The second page holds only a space, a newline and an ideographic space (U+3000), which counts
  // as empty just like "". File e has no pages and so uses up no page number.
  std::vector<json::Value> files = {file("a", {"1", " \n\u3000", "3"}), file("e", {}), file("b", {"", "5"})};
  auto pages = books::flatten_pages(files);
  std::vector<std::pair<uint32_t, uint32_t>> numbers;
  for (const auto& p : pages) numbers.push_back({p.page_number, p.page_index});
  // The page number runs on through the whole book while the page index restarts in each file: the
  // first page of b is page 4 with index 1.
  EXPECT_EQ(numbers, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 2}, {3, 3}, {4, 1}, {5, 2}}));

  auto review = books::book_review_payload(record(), files);
  EXPECT_EQ(review["review"]["emptyPages"], json::parse("[2,4]"));
  EXPECT_EQ(json::compact(review["review"]["items"][1]),
            R"({"fileName":"b.pdf","jobId":"b","kind":"empty","pageIndex":1,"pageNumber":4})");
  auto preview = books::book_preview_payload(record(), files);
  // Empty pages count in the total but not as completed, so 5 pages less pages 2 and 4 leave 3.
  // These are also the pages sampled, so the third sample is page 5.
  EXPECT_EQ(preview["completedPages"], 3);
  EXPECT_EQ(preview["totalPages"], 5);
  EXPECT_EQ(json::compact(preview["pages"][2]),
            R"({"fileName":"b.pdf","jobId":"b","pageIndex":2,"pageNumber":5,"text":"5"})");
}

TEST(BookViews, PreviewSamplesFirstMiddleLast) {
  struct Case {
    size_t n;
    // The middle pick is page (n + 1) / 2 in whole-number division: 4 pages give 2 and 10 give 5.
    // With 2 pages the middle is the first page again, and it must not be listed twice.
    std::vector<int> picked;  // 1-based page numbers
  } cases[] = {{2, {1, 2}}, {3, {1, 2, 3}}, {4, {1, 2, 4}}, {5, {1, 3, 5}}, {10, {1, 5, 10}}};
  for (const auto& c : cases) {
    std::vector<std::string> texts(c.n, "x");
    auto preview = books::book_preview_payload(record(), {file("a", texts)});
    std::vector<int> got;
    for (const auto& p : preview["pages"]) got.push_back(p["pageNumber"].get<int>());
    EXPECT_EQ(got, c.picked) << c.n;
    EXPECT_EQ(preview["sampled"], c.picked.size());
  }
}

TEST(BookViews, AutomaticHeadings) {
  // The title is trimmed before it is cut to 240 characters. Cutting first would spend two of them
  // on the leading spaces and leave 238 letters.
  std::string long_title(300, 'h');
  // Three of the six blocks become entries. The kind must match "heading" exactly, so "Heading" is
  // dropped, as is a blank title. A level that is absent or not a whole number becomes 1, while 9
  // is kept as given.
  json::Value blocks = json::Value::array({
      {{"kind", "heading"}, {"text", "  " + long_title + " "}},
      {{"kind", "heading"}, {"text", "nine"}, {"level", 9}},
      {{"kind", "Heading"}, {"text", "no"}},
      {{"kind", "paragraph"}, {"text", "no"}},
      {{"kind", "heading"}, {"text", "  "}},
      {{"kind", "heading"}, {"text", "fraction"}, {"level", 1.5}},
  });
  // The first page's blocks are an object instead of an array; it must yield no headings and cause
  // no failure. The real blocks sit on the second page, hence page 2 in the entries.
  auto files = std::vector<json::Value>{file("a", {"x", "y"}, {json::Value::object(), blocks})};
  auto toc = books::auto_toc(books::flatten_pages(files));
  ASSERT_EQ(toc.size(), 3u);
  EXPECT_EQ(toc[0], (books::TocNode{std::string(240, 'h'), 1, 2}));
  EXPECT_EQ(toc[1], (books::TocNode{"nine", 9, 2}));
  EXPECT_EQ(toc[2].level, 1u);

  // At most 200, in page order; the saved table wins for `toc` but candidates stay.
  json::Value many = json::Value::array();
  // Two pages of 150 headings make 300. The limit of 200 keeps all of page 1 and the first 50 of
  // page 2, so the last candidate is on page 2.
  for (int i = 0; i < 150; ++i) many.push_back({{"kind", "heading"}, {"text", "h"}});
  auto big = std::vector<json::Value>{file("a", {"x", "y"}, {many, many})};
  auto saved = record();
  saved.toc = std::vector<books::TocNode>{{"mine", 1, 1}};
  auto review = books::book_review_payload(saved, big);
  EXPECT_EQ(review["candidates"].size(), 200u);
  EXPECT_EQ(review["candidates"][199]["pageNumber"], 2);
  EXPECT_EQ(json::compact(review["toc"]), R"([{"level":1,"pageNumber":1,"title":"mine"}])");
  EXPECT_EQ(books::book_review_payload(record(), big)["toc"].size(), 200u);
}

TEST(BookViews, CommandsReadTheJobsAfresh) {
  testing_support::RunnerWorld w;
  auto store = books::BookStore::open(w.app_dir / "books");
  auto state = std::make_shared<AppState>();
  state->jobs = w.jobs;
  state->books = store;
  state->runner = w.runner;
  // Looks the command up by name and runs it with the book id as its only argument. On failure the
  // reply's body is the bare message, which the checks for an unknown book compare.
  auto call = [&](const std::string& name, const std::string& id) {
    return commands::run(*commands::find(name), commands::Context{state, nullptr}, {{"id", id}});
  };

  std::vector<std::string> ids;
  for (int j = 0; j < 3; ++j) {
    jobs::JobRecord r;
    r.id = "job_" + text::uuid_v4_hex();
    r.owner = "local";
    r.name = fmt::format("f{}.pdf", j);
    r.state = jobs::JobState::Done;
    r.created_at = r.updated_at = "2024-01-01T00:00:00Z";
    for (uint32_t i = 1; i <= 2; ++i) {
      jobs::PageResult p;
      p.index = i;
      p.state = jobs::JobState::Done;
      // The text names its file and page, such as "1-2" for the second page of f1.pdf, so a wrong
      // sample shows at once.
      p.text = fmt::format("{}-{}", j, i);
      p.lines = json::parse(R"([{"text":"l","bbox":{"x":1,"y":2,"w":3,"h":4}}])");
      r.pages.push_back(p);
    }
    r.total_pages = 2;
    testing_support::refresh_totals(r);
    ids.push_back(w.jobs->create(r).id);
  }
  std::string book = store->create("Views", jobs::OcrMode::Tibetan).id;
  store->attach(book, ids, *w.jobs, "local");
  // The job goes only after it was attached, so the commands meet a book that has lost a file. Its
  // pages take no numbers: f1.pdf starts at page 1 and 4 pages remain.
  w.jobs->remove(ids[0], "local");

  auto preview = call("preview_book", book);
  ASSERT_TRUE(preview.ok) << preview.body;
  // Of the 4 pages the first, the middle (5 / 2 = 2) and the last are sampled, so page 3 is
  // absent. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(preview.body,
            fmt::format(R"({{"completedPages":4,"pages":[)"
                        R"({{"fileName":"f1.pdf","jobId":"{0}","pageIndex":1,"pageNumber":1,"text":"1-1"}},)"
                        R"({{"fileName":"f1.pdf","jobId":"{0}","pageIndex":2,"pageNumber":2,"text":"1-2"}},)"
                        R"({{"fileName":"f2.pdf","jobId":"{1}","pageIndex":2,"pageNumber":4,"text":"2-2"}}],)"
                        R"("sampled":3,"title":"Views","totalPages":4}})",
                        ids[1], ids[2]));
  auto review = call("review_book", book);
  ASSERT_TRUE(review.ok);
  // The stored lines do have a bbox, so this shows that the review leaves the layout data out.
  EXPECT_EQ(review.body.find("bbox"), std::string::npos);
  EXPECT_EQ(call("review_book", "book_none").body, "书籍不存在");
  EXPECT_EQ(call("preview_book", "book_none").body, "书籍不存在");

  // The engine file object: sorted members, the image path only when the file exists.
  fs::path image = w.jobs->root() / ids[1] / "pages" / "page-001.jpg";
  // Only the first page gets an image on disk, so the second page must report an empty path.
  testing_support::write_file(image, "jpg");
  auto object = books::engine_file(w.get(ids[1]), w.jobs->root());
  EXPECT_EQ(json::compact(object["pages"][0]),
            R"({"blocks":[{"bbox":{"h":4,"w":3,"x":1,"y":2},"text":"l"}],"image":")" + image.string() +
                R"(","index":1,"lines":[{"bbox":{"h":4,"w":3,"x":1,"y":2},"text":"l"}],"text":"1-1"})");
  EXPECT_EQ(object["pages"][1]["image"], "");
  EXPECT_EQ(object["mode"], "tibetan");
}

}  // namespace

namespace scripts_review {

// The kind is paragraph throughout, so these blocks add no headings to the contents.
json::Value blocks_of(std::vector<std::string> texts) {
  json::Value blocks = json::Value::array();
  for (const auto& t : texts) blocks.push_back({{"kind", "paragraph"}, {"text", t}});
  return blocks;
}

// What a book page's blocks hold, and whether the review lists the page as a
// script jump: text read in its own script is none, however many scripts the
// page has; what a reader made of print it does not know is one.
TEST(BookViews, ScriptJumpsAreTheGarbledReadings) {
  struct Case {
    std::vector<std::string> blocks;
    bool jump;
  };
  // The position in this list is the page number, and the jumps are pages 5 to 8. Page 5 starts
  // with a sound Tibetan block, so one garbled block is enough to list a page.
  std::vector<Case> cases = {
      {{"བོད་ཀྱི་ཡི་གེ་ནི་རྒྱལ་པོ།", "这部著作对于研究西藏的宗教、文化和社会生活具有重要的价值。",
        "ISBN 978-7-105-12345-6. First edition, printed in March 2024.", "此經由藏文譯為漢文，譯者於每章之後"},
       false},
      {{"དཔེ་ཆ་འདིའི་མིང་ནི་ Tibetan Studies 2024 ཡིན། །"}, false},
      {{"我们使用OCR技术识别藏文书籍。"}, false},
      {{"ལོ་༢༠༢༤ ཟླ་བ་༣ ཚེས་༡༥ ༼ཀ༽"}, false},
      // Chinese and Latin paragraphs read by the Tibetan model, as books mode once read them.
      {{"བོད་ཀྱི་ཡི་གེ།", "321#།# 78 31-917:017902 2 32(%#1#7724::5/175 8 9ཇཿ"}, true},
      {{"1813] 978-7-105-12345-6. 1*115‡ ©6011[1011, ]21111766 111 ],[310]] 2024. ]°11]2]181166"}, true},
      // A backslash is a stray sign like the brackets beside it.
      {{"ཀ\\ཁ \\1\\ ༢\\༣"}, true},
      // Tibetan read by the Chinese model.
      {{"计放AgaqSSS全sa亲SSSwAaGsqqal"}, true},
  };
  std::vector<json::Value> blocks;
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    blocks.push_back(blocks_of(c.blocks));
    std::string joined;
    // The page text repeats the blocks, so no page counts as empty; an "empty" item would break
    // the check below that every item is a jump.
    for (const auto& b : c.blocks) joined += (joined.empty() ? "" : "\n\n") + b;
    texts.push_back(joined);
  }
  auto review = books::book_review_payload(record(), {file("a", texts, blocks)});
  std::vector<int> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].jump) expected.push_back(static_cast<int>(i + 1));
  }
  std::vector<int> listed;
  for (const auto& item : review["review"]["items"]) {
    EXPECT_EQ(item["kind"], "jump");
    listed.push_back(item["pageNumber"].get<int>());
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(review["review"]["scriptJumps"], expected.size());
  // A page without blocks is judged by its text.
  auto plain = books::book_review_payload(record(), {file("b", {"ok བོད་", "计放AgaqSSS全sa亲SSSwAaGsqqal"})});
  EXPECT_EQ(json::compact(plain["review"]["items"]),
            R"([{"fileName":"b.pdf","jobId":"b","kind":"jump","pageIndex":2,"pageNumber":2}])");
}

// A heading the reader garbled is no entry of the automatic contents.
TEST(BookViews, GarbledHeadingsAreNoContentsEntries) {
  // The page text is a harmless "x", so the outcome rests on the headings alone. The one that is
  // kept has no level and gets 1.
  json::Value blocks = json::parse(
      R"([{"kind":"heading","text":"321#།# 78 31-917:017902 2 32(%#1#7724"},{"kind":"heading","text":"序言"}])");
  auto review = books::book_review_payload(record(), {file("a", {"x"}, {blocks})});
  EXPECT_EQ(json::compact(review["candidates"]), R"([{"level":1,"pageNumber":1,"title":"序言"}])");
}

}  // namespace scripts_review
