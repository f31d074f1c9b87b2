// Job export through the `export_job` command: refusals in their order, the
// files written by the program (Word, text formats) and by the engine (the
// searchable PDF), the params the engine receives, and one run against the
// real worker whose PDF is read back with PyMuPDF.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/account.hpp"
#include "startup/app_state.hpp"
#include "store/books/books.hpp"
#include "commands/commands.hpp"
#include "export/docx.hpp"
#include "base/env.hpp"
#include "export/export.hpp"
#include "store/jobs/jobs.hpp"
#include "base/json.hpp"
#include "engine/sidecar.hpp"
#include "support/private_mount.hpp"
#include "support/temp_dir.hpp"
#include "base/text.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Answers each method from the reply file the test writes, logging every
// request; "write" puts bytes at params.output as the engine's PDF would.
constexpr const char* kFakeWorker = R"PY(
import json, os, sys
for raw in sys.stdin:
    if not raw.strip():
        continue
    req = json.loads(raw)
    with open(os.environ["KELSA_EXPORT_FAKE_LOG"], "a") as log:
        log.write(raw.strip() + "\n")
    with open(os.environ["KELSA_EXPORT_FAKE_REPLIES"]) as f:
        replies = json.load(f)
    r = replies.get(req["method"], {"ok": True, "result": None})
    if "write" in r:
        with open(req["params"]["output"], "w") as out:
            out.write(r["write"])
    msg = {"id": req["id"], "ok": r["ok"]}
    msg.update({"result": r.get("result")} if r["ok"] else {"error": r["error"]})
    sys.stdout.write(json.dumps(msg, ensure_ascii=False) + "\n")
    sys.stdout.flush()
)PY";

// Outside ASCII on purpose: one character takes several bytes in UTF-8, so a size counted in
// characters would not match the byte counts the tests compare.
const std::string kTib = "བཀྲ་ཤིས་བདེ་ལེགས།";

// One test's surroundings: a folder of its own, the stores, and an engine, fake or real, wired
// into an AppState. The member order matters: dir comes first because log and replies are built
// from it, and it is destroyed last, after the state that works inside it.
struct World {
  TempDir dir{"kelsa-export"};
  fs::path log = dir.path / "engine.log";
  fs::path replies = dir.path / "replies.json";
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  // With the fake engine a worker.py is written into the test's own folder; with the real one the
  // sidecar is pointed at the checkout's engine folder, and the log and reply file go unused.
  explicit World(bool real_engine = false) {
    fs::path engine = dir.path / "engine";
    if (real_engine) {
      engine = testing_support::checkout_dir() / "engine";
    } else {
      write_file(engine / "worker.py", kFakeWorker);
    }
    // The fake worker finds both files through its environment, which a child process takes over
    // from this one, so they are set before the sidecar is made.
    env::set("KELSA_EXPORT_FAKE_LOG", log.string());
    env::set("KELSA_EXPORT_FAKE_REPLIES", replies.string());
    // The fake opens the reply file on each request, so it must exist from the start. With an
    // empty object a method has no entry and is answered ok with a null result.
    set_replies(json::Value::object());
    state->account = std::make_shared<account::AccountStore>(dir.path / "app" / "desktop-key.json");
    // The same owner that job() writes into its records. The refusal test changes a record's owner
    // to get the other answer.
    state->jobs = jobs::JobStore::open_for_owner(dir.path / "jobs", "local");
    state->sidecar = sidecar::Sidecar::with_account(engine, "/usr/bin/python3", state->account);
    state->app_dir = dir.path / "app";
    state->data_dir = dir.path;
  }
  // Runs before the members are destroyed, so the worker is told to stop while its folder, log and
  // reply file are still in place.
  ~World() { state->sidecar->shutdown(); }

  // Takes effect with the next request, without a new worker, because the fake reads the file anew
  // for each one. The whole table is replaced: a method left out falls back to ok with null.
  void set_replies(const json::Value& r) { write_file(replies, r.dump()); }

  // The requests since the test began, oldest first, parsed from the log with one JSON text per
  // line. If the engine was never asked there is no log file, the stream fails to open and the
  // result is empty, which is how tests prove that a refusal came before the engine.
  std::vector<json::Value> requests() {
    std::vector<json::Value> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }

  // A job in the given state whose pages carry texts and lines; with
  // `images`, each page's image file is written too.
  jobs::JobRecord job(jobs::JobState state_ = jobs::JobState::Done, uint32_t pages = 2, bool images = true,
                      std::string name = "scan.pdf") {
    jobs::JobRecord r;
    // A random id, so that several jobs can sit in one store, as the refusal tests need.
    r.id = "job_" + text::uuid_v4_hex();
    r.owner = "local";
    r.name = std::move(name);
    r.state = state_;
    r.created_at = r.updated_at = jobs::now_iso();
    // Both counts are the number of pages, though page 2 is marked failed below: a finished job
    // may still hold a failed page.
    r.total_pages = r.done_pages = pages;
    for (uint32_t i = 1; i <= pages; ++i) {
      jobs::PageResult p;
      p.index = i;
      // Page 2 is the failed one, with an empty text, so a job of two pages or more also checks
      // how an export treats a failed page. Its lines are filled in all the same, which tells an
      // export that goes by the page text from one that goes by the lines.
      p.state = i == 2 ? jobs::JobState::Failed : jobs::JobState::Done;
      p.text = i == 2 ? "" : kTib + "\n" + std::to_string(i);
      // The box numbers are integers here, and only the first line has a score. The PDF test
      // relies on this when it expects floats and no further members in the boxes sent.
      p.lines = json::Value::array({
          {{"id", "l1"}, {"text", kTib}, {"bbox", {{"x", 100}, {"y", 80}, {"w", 900}, {"h", 60}}}, {"score", 0.9}},
          {{"id", "l2"}, {"text", std::to_string(i)}, {"bbox", {{"x", 100}, {"y", 200}, {"w", 300}, {"h", 60}}}},
      });
      r.pages.push_back(p);
    }
    // The job's own text, kept apart from the pages' texts. The Word export is compared with this
    // one.
    r.text = kTib + "\n1";
    fs::create_directories(state->jobs->job_dir(r.id));
    if (images) {
      for (uint32_t i = 1; i <= pages; ++i) {
        // Numbered from 1 with three digits, page-001.jpg first. The content is no real image,
        // which is enough for the fake engine; tests with the real worker write true JPEG files
        // instead.
        write_file(state->jobs->job_dir(r.id) / "pages" / fmt::format("page-{:03}.jpg", i), "jpeg");
      }
    }
    return state->jobs->create(r);
  }

  // The command as the page calls it: the reply's JSON text or error text.
  host::CommandReply run(const std::string& id, const std::string& format, const std::string& path) {
    const commands::Command* command = commands::find("export_job");
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and so
    // cannot stand in a function that returns one.
    EXPECT_NE(command, nullptr);
    commands::Context context{state, nullptr};
    json::Value args = {{"args", {{"id", id}, {"format", format}, {"path", path}}}};
    return commands::run(*command, context, args);
  }
};

// Lets a test compare a refusal in one step. The prefix keeps a reply that succeeded from
// equalling an expected error, and the failure message then shows its body.
std::string error_of(const host::CommandReply& r) { return r.ok ? "(ok) " + r.body : r.body; }

// Each row breaks a later rule than the ones before it: format, existence, owner, state, pages.
// The first row breaks two at once, and its answer shows which is checked first.
TEST(ExportJob, RefusalsInTheirOrder) {
  World w;
  const std::string out = (w.dir.path / "out" / "x.md").string();
  auto done = w.job();
  auto failed = w.job(jobs::JobState::Failed);
  auto cancelled = w.job(jobs::JobState::Cancelled);
  // Done but without pages, so it passes the check of the state and reaches the check of the
  // pages.
  auto empty = w.job(jobs::JobState::Done, 0);
  auto other = w.job();
  // Changed after the job was stored, since job() creates its records for the store's own owner.
  w.state->jobs->update(other.id, [](jobs::JobRecord& r) { r.owner = "someone"; });

  struct Case {
    std::string id, format, error;
  } cases[] = {
      {"job_missing", "TXT", "暂不支持导出格式：TXT"},  // the format before the job
      {done.id, " txt", "暂不支持导出格式： txt"},
      {done.id, "pdf", "暂不支持导出格式：pdf"},
      {done.id, "pdfReflow", "暂不支持导出格式：pdfReflow"},
      {"job_missing", "md", "任务不存在"},
      {other.id, "md", "任务属于其他用户"},
      {failed.id, "md", "任务尚未成功结束，无法导出"},
      {cancelled.id, "docx", "任务尚未成功结束，无法导出"},
      {empty.id, "md", "任务没有可导出的页面"},
  };
  for (const Case& c : cases) {
    host::CommandReply r = w.run(c.id, c.format, out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, c.error) << c.format;
  }
  // The target's folder would be made on the way to writing; its absence shows that no refused
  // call got that far.
  EXPECT_FALSE(fs::exists(w.dir.path / "out"));
  EXPECT_TRUE(w.requests().empty());
}

TEST(ExportJob, WordIsWrittenByTheProgramIntoNewFolders) {
  World w;
  auto job = w.job();
  const fs::path out = w.dir.path / "a" / "b" / "scan.txt";  // the extension is not checked
  host::CommandReply r = w.run(job.id, "docx", out.string());
  ASSERT_TRUE(r.ok) << r.body;
  const std::string bytes = read_file(out);
  // The document is built from the job's text, not put together from its pages, and needs no
  // engine.
  EXPECT_EQ(bytes, docx::build_docx(job.text).value());
  // Compared as text, so the order path, filename, bytes is checked along with the values.
  EXPECT_EQ(r.body, json::Ordered({{"path", out.string()}, {"filename", "scan.txt"}, {"bytes", bytes.size()}}).dump());
  EXPECT_TRUE(w.requests().empty());
  // A name at the system's limit leaves no room for more around it in a
  // temporary file's name: the export still goes through.
  const fs::path longest = w.dir.path / (std::string(250, 'n') + ".docx");
  // 250 letters and the 5 bytes of .docx make 255, the longest name common Linux file systems
  // take. A temporary name made by adding to this one would be refused.
  r = w.run(job.id, "docx", longest.string());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(read_file(longest), bytes);
}

TEST(ExportJob, TextFormatsWriteTheEngineContentExactly) {
  World w;
  auto job = w.job();
  // A CRLF and a missing last newline: any translation of line ends or tidying of the end would
  // change the bytes.
  const std::string content = kTib + "\r\nno final newline";
  w.set_replies({{"export.text", {{"ok", true}, {"result", {{"content", content}}}}}});
  for (std::string format : {"txt", "txtPlain", "md", "jsonl", "csv"}) {
    const fs::path out = w.dir.path / ("out." + format);
    // Much longer than the new content, so a write that did not cut the old file would leave a
    // tail of z behind.
    write_file(out, std::string(5000, 'z'));  // replaced
    host::CommandReply r = w.run(job.id, format, out.string());
    ASSERT_TRUE(r.ok) << format << ": " << r.body;
    EXPECT_EQ(read_file(out), content);
    EXPECT_EQ(json::parse(r.body)["bytes"], content.size());
  }
  auto requests = w.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Requests stand in the order of the loop, so index 1 belongs to txtPlain. That name is passed
  // on as it is, not folded into txt.
  const json::Value& params = requests[1]["params"];
  EXPECT_EQ(requests[1]["method"], "export.text");
  EXPECT_EQ(params["format"], "txtPlain");
  EXPECT_EQ(params["name"], "scan.pdf");
  ASSERT_EQ(params["pages"].size(), 2u);  // the failed page too
  EXPECT_EQ(params["pages"][1]["index"], 2);
  EXPECT_EQ(params["pages"][1]["text"], "");
  // The lines travel unchanged, with id, score and integer boxes, unlike the boxes made for the
  // PDF.
  EXPECT_EQ(params["pages"][0]["lines"], job.pages[0].lines);

  // Members of every object the engine receives are in byte order.
  std::ifstream in(w.log);
  std::string first;
  std::getline(in, first);
  // Searched in the raw line the worker logged, because comparing parsed objects would not look at
  // the order of their members.
  EXPECT_NE(first.find(R"("params":{"format":"txt","name":"scan.pdf","pages":[{"index":1,"lines":)"), std::string::npos)
      << first;
}

// Three kinds of failure: an ok answer whose content is null, absent or not in an object gives one
// fixed message; an engine error gives the engine's own message; and the missing-font code gets a
// hint added in brackets.
TEST(ExportJob, TextFormatFailures) {
  World w;
  auto job = w.job();
  const std::string out = (w.dir.path / "o.md").string();
  struct Case {
    json::Value reply;
    std::string error;
  } cases[] = {
      {{{"ok", true}, {"result", {{"content", nullptr}}}}, "导出引擎未返回内容"},
      {{{"ok", true}, {"result", "text"}}, "导出引擎未返回内容"},
      {{{"ok", true}, {"result", json::Value::object()}}, "导出引擎未返回内容"},
      {{{"ok", false}, {"error", {{"code", "BAD_PARAMS"}, {"message", "坏参数"}}}}, "坏参数"},
      {{{"ok", false}, {"error", {{"code", "EXPORT_FONT_MISSING"}, {"message", "缺字体"}}}},
       "缺字体（需要安装藏文字体后才能生成可搜索 PDF）"},
  };
  for (const Case& c : cases) {
    w.set_replies({{"export.text", c.reply}});
    EXPECT_EQ(error_of(w.run(job.id, "md", out)), c.error);
  }
  // An empty content is a file of 0 bytes.
  w.set_replies({{"export.text", {{"ok", true}, {"result", {{"content", ""}}}}}});
  // The same path and job as in the failed rounds, so an earlier failure must not stand in the way
  // of a later export.
  host::CommandReply r = w.run(job.id, "md", out);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["bytes"], 0);
  EXPECT_TRUE(fs::exists(out));
}

// Images, texts and boxes are lists that run side by side, one entry per page, so a page without
// text must still take its place in them.
TEST(ExportJob, SearchablePdfSendsImagesTextsAndBoxesAndMeasuresTheFile) {
  World w;
  auto job = w.job(jobs::JobState::Done, 2);
  const fs::path out = w.dir.path / "pdf" / "scan.pdf";
  // The result is null, so the size in the reply can only come from the file: "%PDF-1.7" is 8
  // bytes, the space 1 and "fake" 4, together 13.
  w.set_replies({{"export.pdf", {{"ok", true}, {"result", nullptr}, {"write", "%PDF-1.7 fake"}}}});
  host::CommandReply r = w.run(job.id, "pdfLayered", out.string());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["bytes"], 13);
  auto requests = w.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json::Value& p = requests[0]["params"];
  EXPECT_EQ(p["output"], out.string());
  // The failed page 2 is sent too, since its picture still belongs in the PDF.
  EXPECT_EQ(p["images"], json::Value({(w.state->jobs->job_dir(job.id) / "pages" / "page-001.jpg").string(),
                                      (w.state->jobs->job_dir(job.id) / "pages" / "page-002.jpg").string()}));
  // An empty string for the failed page keeps the list as long as the images; leaving it out would
  // shift the texts of later pages onto the wrong pictures.
  EXPECT_EQ(p["texts"], json::Value({job.pages[0].text, ""}));
  EXPECT_EQ(p["boxes"][0][0], json::Value({{"h", 60.0}, {"text", kTib}, {"w", 900.0}, {"x", 100.0}, {"y", 80.0}}));
  // Checked on the dumped text because the comparison above treats 60 and 60.0 as equal and would
  // not notice an integer.
  EXPECT_NE(requests[0].dump().find(R"("h":60.0)"), std::string::npos);  // floats stay floats

  // The engine answering without writing the file: 0 bytes.
  w.set_replies({{"export.pdf", {{"ok", true}, {"result", nullptr}}}});
  // A new file name, as scan.pdf from the first run still has its 13 bytes and would hide the
  // case.
  r = w.run(job.id, "pdfLayered", (w.dir.path / "pdf" / "none.pdf").string());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["bytes"], 0);
}

TEST(ExportJob, SearchablePdfNeedsEveryPageImageBeforeAnythingHappens) {
  World w;
  auto job = w.job(jobs::JobState::Done, 3);
  // The middle one of three, so looking only at the first or the last image would not find the
  // gap. The message counts pages from 1.
  fs::remove(w.state->jobs->job_dir(job.id) / "pages" / "page-002.jpg");
  host::CommandReply r = w.run(job.id, "pdfLayered", (w.dir.path / "new" / "x.pdf").string());
  EXPECT_EQ(error_of(r), "缺少第 2 页的页面图片，无法生成双层 PDF");
  // The missing image is found before the target's folder is made, so a refused export leaves
  // nothing on disk.
  EXPECT_FALSE(fs::exists(w.dir.path / "new"));
  EXPECT_TRUE(w.requests().empty());
}

TEST(ExportJob, FileNamesAndFolderErrors) {
  World w;
  auto job = w.job();
  // A root has no last component: the job's name and the extension, and the write fails.
  host::CommandReply r = w.run(job.id, "docx", "/");
  // Only the start is compared; rfind with position 0 matches nowhere but at the beginning. The
  // test of unwritable targets below checks the whole message for a root.
  EXPECT_EQ(r.body.rfind("无法写入文件：", 0), 0u) << r.body;
  // A regular file where a folder must go.
  write_file(w.dir.path / "blocker", "x");
  r = w.run(job.id, "docx", (w.dir.path / "blocker" / "sub" / "x.docx").string());
  // Making the folder sub fails because blocker is a file, and this has a message of its own,
  // apart from the one for a failed write.
  EXPECT_EQ(error_of(r), "无法创建导出目录：" + text::os_error(ENOTDIR));

  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"", std::nullopt},    {"/", std::nullopt},    {"/tmp/..", std::nullopt}, {"/tmp/a.md", "a.md"},
      {"dir/b.md/", "b.md"}, {"dir/c.md/.", "c.md"}, {"plain.md", "plain.md"},  {"./", std::nullopt},
  };
  // A closing slash or "/." is passed over, so "dir/b.md/" gives b.md, where std::filesystem's
  // filename() would give an empty name. A root, an empty path and one that ends in ".." or is
  // only "./" have no name to give.
  for (const Case& c : cases) EXPECT_EQ(exports::final_component(c.path), c.name) << c.path;
}

TEST(ExportJob, LineBoxes) {
  json::Value lines = json::parse(R"([
    {"text": " a ", "bbox": {"x": 1, "y": 2.5, "w": 3, "h": 4}},
    {"text": "no box"},
    {"text": " \t ", "bbox": {"x": 1, "y": 1, "w": 1, "h": 1}},
    {"text": "string x", "bbox": {"x": "7", "y": 1, "w": 1, "h": 1}},
    {"text": "array box", "bbox": [1, 2, 3, 4]},
    {"text": 5, "bbox": {"x": 1, "y": 1, "w": 1, "h": 1}},
    "not an object"
  ])");
  // Of the seven entries three remain: " a ", "string x" and "array box". The others are dropped
  // for having no bbox, a blank text, a text that is a number, or for not being an object.
  json::Value boxes = exports::line_boxes(lines);
  ASSERT_EQ(boxes.size(), 3u) << boxes.dump();
  // The text keeps its spaces, though a text of spaces alone is dropped, and the integers come out
  // as floats.
  EXPECT_EQ(boxes[0].dump(), R"({"h":4.0,"text":" a ","w":3.0,"x":1.0,"y":2.5})");
  // A coordinate that is not a number becomes 0.0, even the string "7", and the line is kept.
  EXPECT_EQ(boxes[1]["x"], 0.0);
  // A bbox of the wrong kind counts as present, with all four numbers zero.
  EXPECT_EQ(boxes[2].dump(), R"({"h":0.0,"text":"array box","w":0.0,"x":0.0,"y":0.0})");
  // Lines that are null or an object instead of a list give an empty list and no error, so a page
  // without usable lines can still be exported.
  EXPECT_EQ(exports::line_boxes(json::Value()).size(), 0u);
  EXPECT_EQ(exports::line_boxes(json::Value::object()).size(), 0u);
}

// The whole road with the real worker: the PDF it writes is read back with
// PyMuPDF, and the text formats come back as the engine makes them.
TEST(ExportJob, RealWorkerWritesASearchablePdf) {
  World w(/*real_engine=*/true);
  // No image files from job(), because the real worker has to decode them; true JPEGs are made
  // below.
  auto job = w.job(jobs::JobState::Done, 2, /*images=*/false);
  // Page 2 starts as failed with an empty text but with two lines. Saving a text there sets the
  // two against each other, and the PDF read back below must show the saved text.
  w.state->jobs->edit_page_text(job.id, "local", 2, "ཀ་ཁ་ག།").record();
  for (int i = 1; i <= 2; ++i) {
    const fs::path image = w.state->jobs->job_dir(job.id) / "pages" / fmt::format("page-{:03}.jpg", i);
    // Without images job() makes only the job's own folder, and Pillow does not create a missing
    // one when it saves.
    fs::create_directories(image.parent_path());
    // 1200 by 800 pixels hold the boxes from job(): they reach x = 100 + 900 = 1000 and y = 200 +
    // 60 = 260.
    std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (1200, 800), 'white').save('" +
                      image.string() + "', 'JPEG')\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  const fs::path out = w.dir.path / "out" / "scan.pdf";
  host::CommandReply r = w.run(job.id, "pdfLayered", out.string());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["bytes"], fs::file_size(out));

  const fs::path script = w.dir.path / "read.py";
  // Prints a list per page of its lines, trimmed and without blank ones, so the comparison rests
  // on the text and its order and not on spacing.
  write_file(script,
             "import sys, json\n"
             "import fitz\n"
             "d = fitz.open(sys.argv[1])\n"
             "print(json.dumps([[l.strip() for l in p.get_text().splitlines() if l.strip()] for p in d],"
             " ensure_ascii=False))\n");
  FILE* p = popen(("/usr/bin/python3 " + script.string() + " " + out.string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  pclose(p);
  json::Value expected = json::Value::array();
  expected.push_back(json::Value::array({kTib, "1"}));
  expected.push_back(json::Value::array({"ཀ་ཁ་ག།"}));  // the text saved over the page's lines
  EXPECT_EQ(json::parse(text), expected);

  const fs::path csv = w.dir.path / "out" / "scan.csv";
  r = w.run(job.id, "csv", csv.string());
  ASSERT_TRUE(r.ok) << r.body;
  // The file opens with the UTF-8 byte order mark and its rows end in CRLF. The text of page 1 is
  // quoted because it holds a line break, which stays a bare LF; page 2 needs no quotes.
  EXPECT_EQ(read_file(csv), "\xEF\xBB\xBFpage,text\r\n1,\"" + kTib + "\n1\"\r\n2,ཀ་ཁ་ག།\r\n");
}

// ---- Books and e-books ------------------------------------------------------

struct BookWorld : World {
  // The base constructor runs first, so state is there when the book store is added to it.
  explicit BookWorld(bool real_engine = false) : World(real_engine) {
    state->books = books::BookStore::open(dir.path / "books");
  }

  // The job ids are written straight into the record, so a book can list a job that does not
  // exist, as the refusal test does with job_gone. The record is then read back from the store,
  // since the one create() gave had no jobs yet.
  books::BookRecord book(const std::vector<std::string>& job_ids, const std::string& title = "T") {
    std::string id = state->books->create(title, jobs::OcrMode::Tibetan).id;
    state->books->mutate(id, [&](books::BookRecord& r) { r.job_ids = job_ids; });
    return *state->books->record(id);
  }

  host::CommandReply run_book(const std::string& id, const std::string& format, const std::string& path,
                              std::optional<bool> partial = std::nullopt) {
    json::Value a = {{"id", id}, {"format", format}, {"path", path}};
    // Left out altogether when not given, so the command's own default is tested and not an
    // explicit false.
    if (partial) a["partial"] = *partial;
    commands::Context context{state, nullptr};
    return commands::run(*commands::find("export_book"), context, json::Value{{"args", a}});
  }

  // The title is a JSON value and not a string, so that a test can pass null.
  host::CommandReply run_ebook(const std::string& id, const json::Value& title, const std::string& format,
                               const std::string& path) {
    json::Value a = {{"id", id}, {"format", format}, {"path", path}, {"title", title}};
    commands::Context context{state, nullptr};
    return commands::run(*commands::find("export_job_ebook"), context, json::Value{{"args", a}});
  }

  // A job of one page with a chosen name and text. Only the job's text is replaced: the page keeps
  // the one job() gave it, and the state applies to the job while its page stays done.
  jobs::JobRecord named_job(const std::string& name, const std::string& text, jobs::JobState s = jobs::JobState::Done) {
    auto j = job(s, 1, true, name);
    return state->jobs->update(j.id, [&](jobs::JobRecord& r) { r.text = text; });
  }
};

TEST(ExportBook, RefusalsInTheirOrder) {
  BookWorld w;
  auto done = w.named_job("a.pdf", "x");
  auto running = w.named_job("b.pdf", "y", jobs::JobState::Running);
  auto archived = w.book({});
  // This book is empty as well, so the answer about archiving shows that it is checked before the
  // files are counted.
  w.state->books->set_archived(archived.id, true);
  auto empty = w.book({});
  auto lost = w.book({done.id, "job_gone"});
  auto unfinished = w.book({done.id, running.id});
  const std::string out = (w.dir.path / "o" / "b.md").string();

  EXPECT_EQ(error_of(w.run_book("book_missing", "md", out)), "书籍不存在");
  EXPECT_EQ(error_of(w.run_book(archived.id, "md", out)), "书籍已归档，暂不可导出");
  EXPECT_EQ(error_of(w.run_book(empty.id, "md", out)), "书中没有文件");
  // Asked for with partial, and still refused: partial lets unfinished jobs through, not missing
  // ones.
  EXPECT_EQ(error_of(w.run_book(lost.id, "md", out, true)), "书中有文件已丢失，无法导出");
  EXPECT_EQ(error_of(w.run_book(unfinished.id, "md", out)), "全书文件尚未全部完成，无法导出");
  EXPECT_FALSE(fs::exists(w.dir.path / "o"));
  // A refused format still leaves the folder created.
  for (std::string format : {"txt", "pdf", "EPUB"}) {
    // With partial the unfinished book passes the earlier checks, so the format is what stops it.
    // txt is good for a job but not for a book, and EPUB shows that capitals matter.
    EXPECT_EQ(error_of(w.run_book(unfinished.id, format, out, true)), "暂不支持导出格式：" + format);
  }
  EXPECT_TRUE(fs::is_directory(w.dir.path / "o"));
  EXPECT_TRUE(w.requests().empty());
}

TEST(ExportBook, ProgramFormats) {
  BookWorld w;
  auto a = w.named_job("a.pdf", "  x \n");
  auto b = w.named_job("b.pdf", "y");
  // Both blank and still running, so it serves the two rules tested with the Word export below.
  auto blank = w.named_job("c.pdf", " \n ", jobs::JobState::Running);
  auto book = w.book({a.id, b.id});
  const fs::path md = w.dir.path / "t.md";
  host::CommandReply r = w.run_book(book.id, "md", md.string());
  ASSERT_TRUE(r.ok) << r.body;
  // The title is the first heading and each job's name a second-level one. The texts are trimmed:
  // "  x \n" goes in as x, and the file ends in a single newline.
  EXPECT_EQ(read_file(md), "# T\n\n## a.pdf\n\nx\n\n## b.pdf\n\ny\n");
  EXPECT_EQ(json::parse(r.body)["bytes"], read_file(md).size());

  const fs::path js = w.dir.path / "t.json";
  ASSERT_TRUE(w.run_book(book.id, "json", js.string()).ok);
  // Unlike in Markdown, the text is not trimmed here: "  x \n" arrives with its spaces and
  // newline.
  const std::string expected_json = json::pretty(
      json::Value{{"files", json::Value::array({{{"id", a.id}, {"name", "a.pdf"}, {"pageCount", 1}, {"text", "  x \n"}},
                                                {{"id", b.id}, {"name", "b.pdf"}, {"pageCount", 1}, {"text", "y"}}})},
                  {"mode", "tibetan"},
                  {"title", "T"}});
  EXPECT_EQ(read_file(js), expected_json);
  // The expected text above comes from json::pretty itself, so this line pins down the layout
  // independently: two spaces for each level, with files first.
  EXPECT_EQ(read_file(js).rfind("{\n  \"files\": [\n    {\n      \"id\"", 0), 0u);

  // A blank job gives its name alone; a running one goes in with `partial`.
  auto with_blank = w.book({a.id, blank.id});
  const fs::path docx_path = w.dir.path / "t.docx";
  ASSERT_TRUE(w.run_book(with_blank.id, "docx", docx_path.string(), true).ok);
  EXPECT_EQ(read_file(docx_path), docx::build_docx("a.pdf\n\nx\n\nc.pdf").value());
  // Names and trimmed texts are parted by an empty line, and the book's title is not among them.
  // The Word file above is built from this same text.
  EXPECT_EQ(exports::joined_book_text({a, blank}), "a.pdf\n\nx\n\nc.pdf");

  // A path without a last component: the title, a point and the format.
  EXPECT_EQ(exports::final_component("/"), std::nullopt);
  r = w.run_book(book.id, "md", "/");
  EXPECT_EQ(r.body.rfind("无法写入文件：", 0), 0u) << r.body;
}

TEST(ExportBook, EngineFormatsSendTheBookAsItIs) {
  BookWorld w;
  auto a = w.named_job("a.pdf", "x");
  auto book = w.book({a.id});
  // The values are author, publisher, date and language, as the checks below show. The publisher
  // is left without a value and must reach the engine as null, not be missing or empty.
  w.state->books->update_catalog(book.id, {"作者", std::nullopt, "1990", "bo"});
  const fs::path out = w.dir.path / "e" / "book.pdf";
  w.set_replies({{"export.book", {{"ok", true}, {"result", nullptr}, {"write", "0123456789"}}}});
  // Both spellings of the two PDF formats are accepted and sent on as they were given; the engine
  // is not handed one common form.
  for (std::string format : {"pdf-layered", "pdfLayered", "pdfReflow", "pdf-reflow", "epub"}) {
    host::CommandReply r = w.run_book(book.id, format, out.string());
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(json::parse(r.body)["bytes"], 10);
  }
  auto requests = w.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["params"]["format"], "pdf-layered");
  EXPECT_EQ(requests[1]["params"]["format"], "pdfLayered");
  // A copy and not a reference, because p is assigned anew further down from later requests.
  json::Value p = requests[0]["params"];
  EXPECT_EQ(p["author"], "作者");
  EXPECT_TRUE(p["publisher"].is_null());
  EXPECT_EQ(p["publishedAt"], "1990");
  EXPECT_EQ(p["language"], "bo");
  EXPECT_TRUE(p["toc"].is_null());
  EXPECT_TRUE(p["cover"].is_null());
  EXPECT_EQ(p["title"], "T");
  EXPECT_EQ(p["id"], book.id);  // the e-book's identity for readers
  EXPECT_EQ(p["output"], out.string());
  EXPECT_EQ(p["files"], json::Value::array({books::engine_file(a, w.state->jobs->root())}));

  // A saved table of contents and a cover that exists are sent; a deleted
  // cover file is not.
  write_file(w.dir.path / "c.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01", 24));
  // The bytes above are given with their length, 24, because they hold NUL bytes, at the first of
  // which a plain C string would end.
  w.state->books->set_cover(book.id, w.dir.path / "c.png");
  w.state->books->save_toc(book.id, std::vector<books::TocNode>{{"一", 1, 1}});
  w.set_replies(
      {{"export.book", {{"ok", false}, {"error", {{"code", "EXPORT_FONT_MISSING"}, {"message", "缺字体"}}}}}});
  EXPECT_EQ(error_of(w.run_book(book.id, "epub", out.string())), "缺字体");  // no hint for books
  // The export failed, yet its request is there to read: the fake logs each one before it looks up
  // the answer.
  p = w.requests().back()["params"];
  EXPECT_EQ(p["toc"], json::parse(R"([{"level":1,"pageNumber":1,"title":"一"}])"));
  EXPECT_EQ(p["cover"], (w.state->books->book_dir(book.id) / "cover.png").string());
  fs::remove(w.state->books->book_dir(book.id) / "cover.png");
  // The reply is still the font error and is ignored; only what was sent matters here.
  w.run_book(book.id, "epub", out.string());
  EXPECT_TRUE(w.requests().back()["params"]["cover"].is_null());
}

// The job's existence and state are checked before the format, and the format before any folder is
// made or the engine is asked.
TEST(ExportJobEbook, ChecksTitleAndFormat) {
  BookWorld w;
  auto job = w.named_job("scan.pdf", "x");
  auto failed = w.named_job("f.pdf", "x", jobs::JobState::Failed);
  const std::string out = (w.dir.path / "eb" / "x.epub").string();
  EXPECT_EQ(error_of(w.run_ebook("job_none", nullptr, "epub", out)), "任务不存在");
  // Both the state and the format are wrong here; the answer shows that the state is looked at
  // first.
  EXPECT_EQ(error_of(w.run_ebook(failed.id, nullptr, "nope", out)), "识别尚未完成，不能生成电子书");
  // The format is trimmed, as the message without the spaces shows, but its capitals are not
  // changed, so EPUB is refused where epub is accepted.
  EXPECT_EQ(error_of(w.run_ebook(job.id, nullptr, " EPUB ", out)), "电子书不支持格式：EPUB");
  EXPECT_EQ(error_of(w.run_ebook(job.id, nullptr, "docx", out)), "电子书不支持格式：docx");
  EXPECT_FALSE(fs::exists(w.dir.path / "eb"));

  w.set_replies({{"export.book", {{"ok", true}, {"result", nullptr}, {"write", "epub!"}}}});
  struct Case {
    json::Value title;
    std::string sent;
  } cases[] = {{nullptr, "scan.pdf"}, {"", "scan.pdf"}, {" \t", "scan.pdf"}, {"  书名 ", "书名"}};
  // A title that is null, empty or only white space gives way to the job's name; any other is
  // trimmed. The format with its spaces and newline must reach the engine as plain epub.
  for (const Case& c : cases) {
    host::CommandReply r = w.run_ebook(job.id, c.title, " epub\n", out);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, json::Ordered({{"path", out}, {"filename", "x.epub"}, {"bytes", 5}}).dump());
    const json::Value p = w.requests().back()["params"];
    EXPECT_EQ(p["title"], c.sent);
    EXPECT_EQ(p["format"], "epub");
    // The count makes sure that none of the members a book sends, such as id, author or toc, slips
    // in here.
    EXPECT_EQ(p.size(), 4u) << p.dump();  // files, format, output, title
    EXPECT_EQ(p["files"], json::Value::array({books::engine_file(job, w.state->jobs->root())}));
  }
  // No last component: a folder, refused before the engine is asked.
  w.set_replies({{"export.book", {{"ok", true}, {"result", nullptr}}}});
  const size_t asked = w.requests().size();
  // The folder eb exists by now, made by the exports above, so "eb/.." names a real folder.
  host::CommandReply r = w.run_ebook(job.id, "书名", "pdf-reflow", (w.dir.path / "eb" / "..").string());
  EXPECT_EQ(error_of(r), "无法写入文件：" + text::os_error(EISDIR));
  EXPECT_EQ(w.requests().size(), asked);
  // Nothing written by the engine: 0 bytes.
  r = w.run_ebook(job.id, "书名", "pdf-reflow", (w.dir.path / "eb" / "none.pdf").string());
  // An ok from the engine is enough for an ok reply; the missing file shows only as a size of 0.
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["bytes"], 0);
}

TEST(ExportBook, MarkdownDropsCharactersThatMakeAFileBinary) {
  BookWorld w;
  // The length is spelled out because the string starts with NUL: 1 + 1 + 3 + 3 = 8 bytes. The
  // name and the title below take it from the second byte on, and so go without the NUL.
  const std::string bad("\0\x01\xEF\xBF\xBE\xEF\xBF\xBF", 8);  // NUL, U+0001, U+FFFE, U+FFFF
  auto job = w.named_job("a" + bad.substr(1) + ".pdf", "x" + bad + "y");
  auto book = w.book({job.id}, "T" + bad.substr(1));
  const fs::path md = w.dir.path / "t.md";
  host::CommandReply r = w.run_book(book.id, "md", md.string());
  ASSERT_TRUE(r.ok) << r.body;
  // All of them are gone from the title, the job's name and the text, and what stood around them
  // closes up: "x", the eight bytes and "y" become "xy".
  EXPECT_EQ(read_file(md), "# T\n\n## a.pdf\n\nxy\n");
}

// ---- Writing the file -------------------------------------------------------

// Letters in no pattern a compressor could shrink: a Word document of them
// stays as large as the text.
std::string incompressible_text(size_t size) {
  std::string out;
  // A fixed start, so the text is the same on every run and a failure can be repeated.
  uint32_t state = 12345;
  while (out.size() < size) {
    // Unsigned arithmetic wraps at 2 to the 32nd, which the language defines, so no reduction is
    // written out. From 12345 the first step gives 3554416254.
    state = state * 1103515245u + 12345u;
    // The upper 16 bits are used because the lowest ones of such a generator repeat after a few
    // steps. For the first value 3554416254 >> 16 is 54236, and 54236 % 26 is 0, which gives 'a'.
    out += static_cast<char>('a' + (state >> 16) % 26);
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory is listed in no set order, so the names are sorted before anyone compares them.
  std::sort(names.begin(), names.end());
  return names;
}

// Every export the program writes itself, by a name for messages.
struct ProgramWrite {
  // Two parts with a space between, the kind and the format, as in "job txt". The full-disk test
  // splits it at the first space to make file names, so a format name alone would not do.
  std::string name;
  std::function<host::CommandReply(const std::string& path)> run;
};

// Six job exports and three book exports, nine in all. The closures hold w by reference, so it
// must outlive the list, but the ids and the loop's format by copy. The job's text formats still
// ask the engine for their content, so the caller sets a reply for export.text first.
std::vector<ProgramWrite> program_writes(BookWorld& w, const std::string& job_id, const std::string& book_id) {
  std::vector<ProgramWrite> out;
  for (std::string format : {"txt", "txtPlain", "md", "jsonl", "csv", "docx"}) {
    out.push_back({"job " + format, [&w, job_id, format](const std::string& p) { return w.run(job_id, format, p); }});
  }
  for (std::string format : {"md", "json", "docx"}) {
    out.push_back(
        {"book " + format, [&w, book_id, format](const std::string& p) { return w.run_book(book_id, format, p); }});
  }
  return out;
}

TEST(ExportWrite, AFullDiskKeepsTheFileThereAndLeavesNoPartOfTheNewOne) {
  BookWorld w;
  // Four times the 64 KiB of the disk below. Packing does not save the Word file either: 26
  // letters in random order need about 4.7 bits each, which leaves some 150 KiB.
  const std::string big = incompressible_text(256 * 1024);
  auto job = w.named_job("scan.pdf", big);
  auto book = w.book({job.id});
  // The text formats write what the engine answers and not the job's text, so the answer has to be
  // just as large.
  w.set_replies({{"export.text", {{"ok", true}, {"result", {{"content", big}}}}}});
  const fs::path disk = w.dir.path / "disk";
  fs::create_directories(disk);
  const std::string full = "无法写入文件：" + text::os_error(ENOSPC);

  // A small file system in memory takes the place of the folder while the lambda runs, so filling
  // it touches no real disk. The value that comes back is set when the mount could not be had, and
  // the test is then skipped.
  std::optional<std::string> refused = testing_support::on_private_tmpfs(disk, {.bytes = 64 * 1024}, [&] {
    std::vector<std::string> kept;
    for (const ProgramWrite& c : program_writes(w, job.id, book.id)) {
      const std::string name = c.name.substr(0, c.name.find(' ')) + "-" + c.name.substr(c.name.find(' ') + 1);
      const fs::path existing = disk / ("old-" + name);
      write_file(existing, "the old content");
      // Old files stay for the whole loop, so the list of what may be on the disk grows by one
      // with each export.
      kept.push_back(existing.filename().string());
      // Each export is tried twice, here over an existing file, which must keep its content, and
      // then at a new path, where nothing may appear.
      EXPECT_EQ(error_of(c.run(existing.string())), full) << c.name;
      EXPECT_TRUE(read_file(existing) == "the old content") << c.name;  // not the whole new text
      const fs::path fresh = disk / ("new-" + name);
      EXPECT_EQ(error_of(c.run(fresh.string())), full) << c.name;
      EXPECT_FALSE(fs::exists(fresh)) << c.name;
      // No temporary file stays behind to keep the disk full.
      std::sort(kept.begin(), kept.end());
      EXPECT_EQ(names_in(disk), kept) << c.name;
    }
  });
  if (refused) GTEST_SKIP() << *refused;
}

// Every export, engine-written ones included, with the engine's formats
// answering as if they had written the file.
std::vector<ProgramWrite> all_exports(BookWorld& w, const std::string& job_id, const std::string& book_id) {
  // Nine exports the program writes and seven the engine writes, sixteen in all: the layered PDF
  // of a job, and three formats each for a book and an e-book.
  std::vector<ProgramWrite> out = program_writes(w, job_id, book_id);
  out.push_back({"job pdfLayered", [&w, job_id](const std::string& p) { return w.run(job_id, "pdfLayered", p); }});
  for (std::string format : {"epub", "pdf-layered", "pdfReflow"}) {
    out.push_back(
        {"book " + format, [&w, book_id, format](const std::string& p) { return w.run_book(book_id, format, p); }});
    out.push_back({"e-book " + format,
                   [&w, job_id, format](const std::string& p) { return w.run_ebook(job_id, nullptr, format, p); }});
  }
  return out;
}

TEST(ExportWrite, ATargetThatCannotBeWrittenIsRefusedBeforeTheEngineWorks) {
  BookWorld w;
  auto job = w.named_job("scan.pdf", kTib);
  auto book = w.book({job.id});
  // The answer would be good, so an export that got past the target's check would not fail for
  // want of content.
  w.set_replies({{"export.text", {{"ok", true}, {"result", {{"content", kTib}}}}}});
  const std::string folder_text = "无法写入文件：" + text::os_error(EISDIR);

  // A folder where the file must go.
  const fs::path folder = w.dir.path / "folder";
  // Something inside the folder, so that clearing or replacing it would show in the listing after
  // each export.
  fs::create_directories(folder / "inside");
  for (const ProgramWrite& c : all_exports(w, job.id, book.id)) {
    EXPECT_EQ(error_of(c.run(folder.string())), folder_text) << c.name;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"inside"}) << c.name;
  }
  EXPECT_EQ(error_of(w.run(job.id, "md", "/")), folder_text);  // a root, too
  // The layered PDF, the books and the e-books are among these exports, so the target is checked
  // before the engine is given any work.
  EXPECT_TRUE(w.requests().empty());

  // A read-only folder.
  const fs::path read_only = w.dir.path / "read-only";
  fs::create_directories(read_only);
  const std::string read_only_text = "无法写入文件：" + text::os_error(EROFS);
  // A read-only mount and not just permission bits, since a process running as root would write
  // past those.
  std::optional<std::string> refused = testing_support::on_private_tmpfs(read_only, {.read_only = true}, [&] {
    for (const ProgramWrite& c : all_exports(w, job.id, book.id)) {
      EXPECT_EQ(error_of(c.run((read_only / "out.file").string())), read_only_text) << c.name;
    }
  });
  // Returns from the test here if the mount could not be had; the checks on the folder have run by
  // then.
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_TRUE(w.requests().empty());
}

// A pipe or a device at the chosen path stays what it is: a write through a
// temporary file would put a regular file in its place and answer ok.
TEST(ExportWrite, ATargetThatIsNoRegularFileIsRefusedAndKept) {
  BookWorld w;
  auto job = w.named_job("scan.pdf", kTib);
  auto book = w.book({job.id});
  w.set_replies({{"export.text", {{"ok", true}, {"result", {{"content", kTib}}}}}});
  const fs::path fifo = w.dir.path / "pipe.md";
  // The pipe has no reader, and an ordinary open for writing would wait for one. The refusal has
  // to come from the file's type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = w.dir.path / "device.md";  // a link, so that no test can replace /dev/null itself
  fs::create_symlink("/dev/null", device);
  struct Case {
    fs::path path;
    std::string kind;
    fs::file_type type;
  };
  for (const Case& t : {Case{fifo, "管道", fs::file_type::fifo}, Case{device, "设备", fs::file_type::character}}) {
    for (const ProgramWrite& c : all_exports(w, job.id, book.id)) {
      // The message names the path as it was asked for, so for the device it shows the link and
      // not /dev/null.
      EXPECT_EQ(error_of(c.run(t.path.string())),
                fmt::format("无法写入文件：{} 是{}，不是普通文件", t.path.string(), t.kind))
          << c.name;
      // status() follows links, so for the second case this looks at the device behind it. That
      // the link itself was not replaced is checked after the loops.
      EXPECT_EQ(fs::status(t.path).type(), t.type) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_symlink(device));
  EXPECT_TRUE(w.requests().empty());
}

TEST(ExportBook, RealWorkerWritesAnEpubAndBothPdfs) {
  BookWorld w(/*real_engine=*/true);
  auto a = w.named_job("a.pdf", kTib);
  auto book = w.book({a.id}, "དཔེ་ཆ།");
  w.state->books->save_toc(book.id, std::vector<books::TocNode>{{"ལེའུ་དང་པོ།", 1, 1}});
  // named_job() has already put a file here that is no image; the real worker needs one it can
  // decode, so Pillow writes over it.
  const fs::path image = w.state->jobs->job_dir(a.id) / "pages" / "page-001.jpg";
  std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (1200, 800), 'white').save('" +
                    image.string() + "', 'JPEG')\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const fs::path script = w.dir.path / "check.py";
  // The first argument is the EPUB and the rest are the PDFs, so index 0 below is the layered one
  // and index 1 the reflowed one. Parsing the XML parts is a check in itself: a broken one ends
  // the script before it prints, and the JSON parse below then fails.
  write_file(script,
             "import sys, json, zipfile\n"
             "import xml.etree.ElementTree as ET\n"
             "import fitz\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "first = z.infolist()[0]\n"
             "for n in z.namelist():\n"
             "    if n.endswith('.xhtml') or n.endswith('.opf') or n.endswith('.xml'): ET.fromstring(z.read(n))\n"
             "chapters = ''.join(z.read(n).decode() for n in z.namelist() if 'chapter' in n)\n"
             "pdfs = [[p.get_text() for p in fitz.open(f)] for f in sys.argv[2:]]\n"
             "tocs = [fitz.open(f).get_toc() for f in sys.argv[2:]]\n"
             "print(json.dumps({'first': [first.filename, first.compress_type, z.read(first).decode()],\n"
             "  'tib': '" +
                 kTib +
                 "' in chapters, 'layered': pdfs[0], 'reflowPages': len(pdfs[1]), 'tocs': tocs},"
                 " ensure_ascii=False))\n");
  const fs::path epub = w.dir.path / "out" / "b.epub";
  const fs::path layered = w.dir.path / "out" / "b.pdf";
  const fs::path reflow = w.dir.path / "out" / "r.pdf";
  for (auto [format, path] : {std::pair{"epub", epub}, {"pdf-layered", layered}, {"pdfReflow", reflow}}) {
    host::CommandReply r = w.run_book(book.id, format, path.string());
    ASSERT_TRUE(r.ok) << format << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["bytes"], fs::file_size(path));
  }
  FILE* p = popen(
      ("/usr/bin/python3 " + script.string() + " " + epub.string() + " " + layered.string() + " " + reflow.string())
          .c_str(),
      "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  json::Value got = json::parse(out);
  // An EPUB must begin with an entry named mimetype, stored without compression (0 in zipfile), so
  // that its type can be read at a fixed place near the start of the file.
  EXPECT_EQ(got["first"], json::parse(R"(["mimetype", 0, "application/epub+zip"])"));
  EXPECT_EQ(got["tib"], true);
  EXPECT_EQ(got["layered"].size(), 1u);
  // The text must be found in the layer over the picture. The image is plain white, so it cannot
  // have come from there.
  EXPECT_NE(got["layered"][0].get<std::string>().find(kTib), std::string::npos);
  // How many pages the reflowed text fills depends on font and layout, so only the presence of one
  // is asked for.
  EXPECT_GE(got["reflowPages"].get<int>(), 1);
  // PyMuPDF gives an entry as level, title and page, with pages counted from 1, the same numbers
  // as the saved node.
  EXPECT_EQ(got["tocs"][0], json::parse(R"([[1, "ལེའུ་དང་པོ།", 1]])"));
  EXPECT_EQ(got["tocs"][1], json::parse(R"([[1, "ལེའུ་དང་པོ།", 1]])"));

  // EPUBCheck finds nothing to report, warnings included.
  const std::string check = "java -XX:TieredStopAtLevel=1 -jar /usr/share/java/epubcheck.jar -w " + epub.string() +
                            " 2>&1";
  FILE* c = popen(check.c_str(), "r");
  ASSERT_NE(c, nullptr);
  std::string report;
  while ((n = fread(buf, 1, sizeof buf, c)) > 0) report.append(buf, n);
  // pclose() hands back the child's wait status, which is 0 only after a normal exit with code 0,
  // so a Java or a jar that cannot be started fails here too and the report says why.
  EXPECT_EQ(pclose(c), 0) << report;
  EXPECT_NE(report.find("No errors or warnings detected"), std::string::npos) << report;
}

}  // namespace
