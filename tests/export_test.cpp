// Job export through the `export_job` command: refusals in their order, the
// files written by the program (Word, text formats) and by the engine (the
// searchable PDF), the params the engine receives, and one run against the
// real worker whose PDF is read back with PyMuPDF.
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "docx.hpp"
#include "env.hpp"
#include "export.hpp"
#include "jobs.hpp"
#include "json.hpp"
#include "sidecar.hpp"
#include "support/temp_dir.hpp"
#include "text.hpp"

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

// A multi-byte UTF-8 sample, so sizes counted in bytes differ from sizes counted in characters,
// and a text passing to the engine and back shows up any encoding slip.
const std::string kTib = "བཀྲ་ཤིས་བདེ་ལེགས།";

// The members lean on their order: `log` and `replies` are built from `dir`, so `dir` comes first
// and, as members die in reverse, goes last, after the state that holds paths inside it.
struct World {
  TempDir dir{"kelsa-export"};
  fs::path log = dir.path / "engine.log";
  fs::path replies = dir.path / "replies.json";
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  explicit World(bool real_engine = false) {
    fs::path engine = dir.path / "engine";
    if (real_engine) {
      engine = KELSA_SOURCE_ENGINE_DIR;
    } else {
      write_file(engine / "worker.py", kFakeWorker);
    }
    // Set before the sidecar is made, so a worker process it starts inherits both variables; the
    // fake reads them through `os.environ[...]`, which raises if one is absent.
    env::set("KELSA_EXPORT_FAKE_LOG", log.string());
    env::set("KELSA_EXPORT_FAKE_REPLIES", replies.string());
    // The fake opens the replies file on each request, so it must exist from the start. An empty
    // object makes every method answer ok with a null result.
    set_replies(json::Value::object());
    state->account = std::make_shared<account::AccountStore>(dir.path / "app" / "desktop-key.json");
    // The store's owner matches the "local" that `job` writes into its records; a record with
    // another owner is refused on export.
    state->jobs = jobs::JobStore::open_for_owner(dir.path / "jobs", "local");
    state->sidecar = sidecar::Sidecar::with_account(engine, "/usr/bin/python3", state->account);
    state->app_dir = dir.path / "app";
    state->data_dir = dir.path;
  }
  // The worker is stopped here, before the members go, so it does not outlive the folder that
  // holds its log and replies.
  ~World() { state->sidecar->shutdown(); }

  // Replaces the whole table. The fake rereads it for each request, so a test can change the
  // answers between two runs without restarting the worker.
  void set_replies(const json::Value& r) { write_file(replies, r.dump()); }

  // Rereads the log from its start, so counts add up over a whole test. With no log file the
  // stream fails at once and the result is empty, which is how tests show that the engine got no
  // request.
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
    r.id = "job_" + text::uuid_v4_hex();
    r.owner = "local";
    r.name = std::move(name);
    r.state = state_;
    r.created_at = r.updated_at = jobs::now_iso();
    r.total_pages = r.done_pages = pages;
    for (uint32_t i = 1; i <= pages; ++i) {
      jobs::PageResult p;
      p.index = i;
      // Page 2 is the failed one whatever the job's own state. It has no text but still carries
      // lines, so the two sources can be told apart in what is exported.
      p.state = i == 2 ? jobs::JobState::Failed : jobs::JobState::Done;
      p.text = i == 2 ? "" : kTib + "\n" + std::to_string(i);
      // The coordinates are stored as integers, and only the first line has a score; the
      // searchable PDF's boxes must come out as floats without `id` or `score`.
      p.lines = json::Value::array({
          {{"id", "l1"}, {"text", kTib}, {"bbox", {{"x", 100}, {"y", 80}, {"w", 900}, {"h", 60}}}, {"score", 0.9}},
          {{"id", "l2"}, {"text", std::to_string(i)}, {"bbox", {{"x", 100}, {"y", 200}, {"w", 300}, {"h", 60}}}},
      });
      r.pages.push_back(p);
    }
    // The job's text is fixed and not joined from the pages, so an export that reads it differs
    // from one that reads the page texts.
    r.text = kTib + "\n1";
    fs::create_directories(state->jobs->job_dir(r.id));
    if (images) {
      for (uint32_t i = 1; i <= pages; ++i) {
        // The number is padded to three digits, so page 2 is `page-002.jpg`. The bytes are not a
        // real image, which is enough for the fake worker since it does not open them.
        write_file(state->jobs->job_dir(r.id) / "pages" / fmt::format("page-{:03}.jpg", i), "jpeg");
      }
    }
    return state->jobs->create(r);
  }

  // The command as the page calls it: the reply's JSON text or error text.
  host::CommandReply run(const std::string& id, const std::string& format, const std::string& path) {
    const commands::Command* command = commands::find("export_job");
    EXPECT_NE(command, nullptr);
    commands::Context context{state, nullptr};
    // The command's arguments sit one level down, under an `args` member.
    json::Value args = {{"args", {{"id", id}, {"format", format}, {"path", path}}}};
    return commands::run(*command, context, args);
  }
};

// A success is marked "(ok)", so a run that should have failed shows its reply in the mismatch and
// cannot pass for an error text.
std::string error_of(const host::CommandReply& r) { return r.ok ? "(ok) " + r.body : r.body; }

TEST(ExportJob, RefusalsInTheirOrder) {
  World w;
  // The `out` folder does not exist yet; its absence at the end shows that a refusal comes before
  // any folder is made.
  const std::string out = (w.dir.path / "out" / "x.md").string();
  auto done = w.job();
  auto failed = w.job(jobs::JobState::Failed);
  auto cancelled = w.job(jobs::JobState::Cancelled);
  auto empty = w.job(jobs::JobState::Done, 0);
  auto other = w.job();
  // The job is otherwise done and has pages, so its owner is the only ground left for refusing it.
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
  // Word takes the job's text, not the pages'. The comparison is byte for byte, so `build_docx`
  // must give the same bytes for the same text on each call.
  EXPECT_EQ(bytes, docx::build_docx(job.text));
  // Compared as text, so the order of the reply's members counts as well as their values.
  EXPECT_EQ(r.body, json::Ordered({{"path", out.string()}, {"filename", "scan.txt"}, {"bytes", bytes.size()}}).dump());
  EXPECT_TRUE(w.requests().empty());
}

TEST(ExportJob, TextFormatsWriteTheEngineContentExactly) {
  World w;
  auto job = w.job();
  // The CRLF and the missing last newline would reveal a write that translates line ends or adds
  // one.
  const std::string content = kTib + "\r\nno final newline";
  w.set_replies({{"export.text", {{"ok", true}, {"result", {{"content", content}}}}}});
  for (std::string format : {"txt", "txtPlain", "md", "jsonl", "csv"}) {
    const fs::path out = w.dir.path / ("out." + format);
    // Longer than the new content, so a write that failed to cut the old file short would leave a
    // tail of z.
    write_file(out, std::string(5000, 'z'));  // replaced
    host::CommandReply r = w.run(job.id, format, out.string());
    ASSERT_TRUE(r.ok) << format << ": " << r.body;
    EXPECT_EQ(read_file(out), content);
    EXPECT_EQ(json::parse(r.body)["bytes"], content.size());
  }
  auto requests = w.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Requests follow the order of the loop, so index 1 is the second format, `txtPlain`.
  const json::Value& params = requests[1]["params"];
  EXPECT_EQ(requests[1]["method"], "export.text");
  EXPECT_EQ(params["format"], "txtPlain");
  EXPECT_EQ(params["name"], "scan.pdf");
  ASSERT_EQ(params["pages"].size(), 2u);  // the failed page too
  EXPECT_EQ(params["pages"][1]["index"], 2);
  EXPECT_EQ(params["pages"][1]["text"], "");
  EXPECT_EQ(params["pages"][0]["lines"], job.pages[0].lines);

  // Members of every object the engine receives are in byte order.
  std::ifstream in(w.log);
  // The raw logged line is searched because parsing it first would lose the order in which the
  // members were sent.
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find(R"("params":{"format":"txt","name":"scan.pdf","pages":[{"index":1,"lines":)"),
            std::string::npos)
      << first;
}

TEST(ExportJob, TextFormatFailures) {
  World w;
  auto job = w.job();
  const std::string out = (w.dir.path / "o.md").string();
  // A null content, a result that is not an object and a missing content all end in one message.
  // An engine error passes its own message on, and the font hint is added by the error code, even
  // when the format is `md`.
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
  host::CommandReply r = w.run(job.id, "md", out);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["bytes"], 0);
  EXPECT_TRUE(fs::exists(out));
}

TEST(ExportJob, SearchablePdfSendsImagesTextsAndBoxesAndMeasuresTheFile) {
  World w;
  auto job = w.job(jobs::JobState::Done, 2);
  const fs::path out = w.dir.path / "pdf" / "scan.pdf";
  // The fake opens `params.output` without making folders, so the program must have created `pdf`
  // before it calls the engine. The result is null, so the 13 bytes can only come from measuring
  // the file.
  w.set_replies({{"export.pdf", {{"ok", true}, {"result", nullptr}, {"write", "%PDF-1.7 fake"}}}});
  host::CommandReply r = w.run(job.id, "pdfLayered", out.string());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["bytes"], 13);
  auto requests = w.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json::Value& p = requests[0]["params"];
  EXPECT_EQ(p["output"], out.string());
  EXPECT_EQ(p["images"], json::Value({(w.state->jobs->job_dir(job.id) / "pages" / "page-001.jpg").string(),
                                      (w.state->jobs->job_dir(job.id) / "pages" / "page-002.jpg").string()}));
  // The failed page sends an empty text instead of being left out, which keeps texts and images
  // matched by position.
  EXPECT_EQ(p["texts"], json::Value({job.pages[0].text, ""}));
  EXPECT_EQ(p["boxes"][0][0], json::Value({{"h", 60.0}, {"text", kTib}, {"w", 900.0}, {"x", 100.0}, {"y", 80.0}}));
  EXPECT_NE(requests[0].dump().find(R"("h":60.0)"), std::string::npos);  // floats stay floats

  // The engine answering without writing the file: 0 bytes.
  w.set_replies({{"export.pdf", {{"ok", true}, {"result", nullptr}}}});
  // A fresh path, so the file left by the first run is not the one measured.
  r = w.run(job.id, "pdfLayered", (w.dir.path / "pdf" / "none.pdf").string());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["bytes"], 0);
}

TEST(ExportJob, SearchablePdfNeedsEveryPageImageBeforeAnythingHappens) {
  World w;
  auto job = w.job(jobs::JobState::Done, 3);
  // The gap is in the middle: page 1 is present, and the message must name page 2, counted from 1.
  fs::remove(w.state->jobs->job_dir(job.id) / "pages" / "page-002.jpg");
  host::CommandReply r = w.run(job.id, "pdfLayered", (w.dir.path / "new" / "x.pdf").string());
  EXPECT_EQ(error_of(r), "缺少第 2 页的页面图片，无法生成双层 PDF");
  EXPECT_FALSE(fs::exists(w.dir.path / "new"));
  EXPECT_TRUE(w.requests().empty());
}

TEST(ExportJob, FileNamesAndFolderErrors) {
  World w;
  auto job = w.job();
  // A root has no last component: the job's name and the extension, and the write fails.
  host::CommandReply r = w.run(job.id, "docx", "/");
  // Only the start is compared, as the rest depends on the system's own error.
  EXPECT_EQ(r.body.rfind("无法写入文件：", 0), 0u) << r.body;
  // A regular file where a folder must go.
  write_file(w.dir.path / "blocker", "x");
  r = w.run(job.id, "docx", (w.dir.path / "blocker" / "sub" / "x.docx").string());
  EXPECT_EQ(error_of(r), "无法创建导出目录：" + text::os_error(ENOTDIR));

  // Trailing slashes and a closing `.` are skipped, so `dir/c.md/.` gives `c.md`, while an empty
  // path, a root, `./` or a path ending in `..` has no name.
  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"", std::nullopt},          {"/", std::nullopt},         {"/tmp/..", std::nullopt},
      {"/tmp/a.md", "a.md"},       {"dir/b.md/", "b.md"},       {"dir/c.md/.", "c.md"},
      {"plain.md", "plain.md"},    {"./", std::nullopt},
  };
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
  // Three of the seven entries survive. An entry is dropped if it is not an object, has no `bbox`,
  // or its text is blank or not a string. Text that is kept is not trimmed, hence " a " with its
  // spaces.
  json::Value boxes = exports::line_boxes(lines);
  ASSERT_EQ(boxes.size(), 3u) << boxes.dump();
  EXPECT_EQ(boxes[0].dump(), R"({"h":4.0,"text":" a ","w":3.0,"x":1.0,"y":2.5})");
  // The string "7" is not converted: a coordinate that is not a number becomes 0.0, and a `bbox`
  // that is not an object gives four zeros.
  EXPECT_EQ(boxes[1]["x"], 0.0);
  EXPECT_EQ(boxes[2].dump(), R"({"h":0.0,"text":"array box","w":0.0,"x":0.0,"y":0.0})");
  EXPECT_EQ(exports::line_boxes(json::Value()).size(), 0u);
  EXPECT_EQ(exports::line_boxes(json::Value::object()).size(), 0u);
}

// The whole road with the real worker: the PDF it writes is read back with
// PyMuPDF, and the text formats come back as the engine makes them.
TEST(ExportJob, RealWorkerWritesASearchablePdf) {
  World w(/*real_engine=*/true);
  // The fixture's placeholder images would not open in a real engine, so they are left out and
  // real JPEGs are made below.
  auto job = w.job(jobs::JobState::Done, 2, /*images=*/false);
  for (int i = 1; i <= 2; ++i) {
    const fs::path image = w.state->jobs->job_dir(job.id) / "pages" / fmt::format("page-{:03}.jpg", i);
    fs::create_directories(image.parent_path());
    // At 1200 by 800 the page holds the fixture's boxes: the widest ends at x 100 + 900 = 1000,
    // the lowest at y 200 + 60 = 260.
    std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (1200, 800), 'white').save('" +
                      image.string() + "', 'JPEG')\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  const fs::path out = w.dir.path / "out" / "scan.pdf";
  host::CommandReply r = w.run(job.id, "pdfLayered", out.string());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["bytes"], fs::file_size(out));

  const fs::path script = w.dir.path / "read.py";
  // Prints one list per page, with lines stripped and blank ones dropped, so spacing added by the
  // text extraction does not affect the comparison.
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
  // Page 2 has an empty text, so these words can only come from the boxes built from its lines.
  expected.push_back(json::Value::array({kTib, "2"}));
  EXPECT_EQ(json::parse(text), expected);

  const fs::path csv = w.dir.path / "out" / "scan.csv";
  r = w.run(job.id, "csv", csv.string());
  ASSERT_TRUE(r.ok) << r.body;
  // The file opens with a UTF-8 byte order mark and uses CRLF between rows. Page 1 is quoted
  // because its text holds a newline, which stays a bare LF. CSV reads the page text, not the
  // lines, so failed page 2 is an empty field here.
  EXPECT_EQ(read_file(csv).rfind("\xEF\xBB\xBFpage,text\r\n1,\"" + kTib + "\n1\"\r\n2,\r\n", 0), 0u) << read_file(csv);
}

}  // namespace
