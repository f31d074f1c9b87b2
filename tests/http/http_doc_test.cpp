// The document routes against the HTTP fake worker: upload (names, kinds,
// modes, parts in any order, broken forms), result (states and page data) and
// clearing (queued and running jobs).
#include <cerrno>

#include <gtest/gtest.h>

#include "http/doc.hpp"
#include "base/log.hpp"
#include "support/http_world.hpp"
#include "support/threads.hpp"
#include "support/job_totals.hpp"

namespace {

using jobs::JobState;
using testing_support::ApiWorld;
using testing_support::eventually;
namespace fs = std::filesystem;

constexpr std::string_view kBoundary = "----kelsaFormBoundary7MA4YWxk";

// One raw part: its header lines (without the line ends) and its body.
struct RawPart {
  std::string headers;
  std::string body;
};

std::string form(const std::vector<RawPart>& parts) {
  std::string out = "preamble to be ignored\r\n";
  for (const auto& p : parts) out += fmt::format("--{}\r\n{}\r\n\r\n{}\r\n", kBoundary, p.headers, p.body);
  return out + fmt::format("--{}--\r\n", kBoundary);
}

RawPart file_part(std::string_view filename, std::string body) {
  return {
      fmt::format(
          "Content-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: application/octet-stream",
          filename),
      std::move(body)};
}
RawPart json_part(std::string body, std::string_view content_type = "application/json") {
  return {fmt::format("Content-Disposition: form-data; name=\"json\"\r\nContent-Type: {}", content_type),
          std::move(body)};
}

// "\xFF\xFE" and the ASCII text as UTF-16LE.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

struct DocWorld : ApiWorld {
  json::Value upload_raw(const std::string& body) {
    auto r = send(
        testing_support::post("/api/doc/upload", fmt::format("multipart/form-data; boundary={}", kBoundary), body));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  json::Value upload(const std::vector<RawPart>& parts) { return upload_raw(form(parts)); }
  jobs::JobRecord uploaded(const std::vector<RawPart>& parts) {
    json::Value reply = upload(parts);
    EXPECT_EQ(reply["code"], 100) << reply;
    return jobs->get(reply["data"].get<std::string>(), "local");
  }
  json::Value result(const json::Value& body) { return post_json("/api/doc/result", json::compact(body)).json(); }
  bool uploads_empty() { return !fs::exists(data_dir / "uploads") || fs::is_empty(data_dir / "uploads"); }
};

TEST(HttpDoc, UploadMakesAQueuedJob) {
  DocWorld w;
  auto job = w.uploaded({file_part("scans/leaf.PDF", R"({"pages":3})")});
  EXPECT_EQ(job.name, "leaf.PDF");
  EXPECT_EQ(job.kind, jobs::JobKind::Pdf);
  EXPECT_EQ(job.mode, jobs::OcrMode::Tibetan);
  EXPECT_EQ(job.state, JobState::Queued);
  EXPECT_EQ(job.owner, "local");
  EXPECT_FALSE(job.account_fingerprint);
  EXPECT_EQ(job.total_pages, 3u);
  ASSERT_EQ(job.pages.size(), 3u);
  EXPECT_EQ(job.pages[2].index, 3u);
  EXPECT_EQ(testing_support::read_file(w.jobs->job_dir(job.id) / "original"), R"({"pages":3})");
  EXPECT_TRUE(w.uploads_empty());
  auto calls = w.engine_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "rasterize.info");
  EXPECT_EQ(calls[0]["params"], json::Value({{"input", (w.jobs->job_dir(job.id) / "original").string()}}));

  // Names and kinds.
  struct Case {
    RawPart part;
    const char* name;
    jobs::JobKind kind;
  } cases[] = {
      {{"Content-Disposition: form-data; name=\"file\"", "x"}, "upload", jobs::JobKind::Image},
      {file_part("C:\\scans\\leaf.pdf", "x"), "leaf.pdf", jobs::JobKind::Pdf},
      {file_part("dir/", "x"), "", jobs::JobKind::Image},
      {file_part("བོད.tif", "x"), "བོད.tif", jobs::JobKind::Image},
      // The extended form, when it is the only name.
      {{"Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''%E0%BD%96%E0%BD%BC%E0%BD%91.pdf", "x"},
       "བོད.pdf",
       jobs::JobKind::Pdf},
      {{"Content-Disposition: form-data; name=\"file\"; filename*=utf-8'bo'%E6%8A%A5%20a.png", "x"},
       "报 a.png",
       jobs::JobKind::Image},
      {{"Content-Disposition: form-data; name=\"file\"; filename=\"plain.png\"; filename*=UTF-8''other.pdf", "x"},
       "plain.png",
       jobs::JobKind::Image},
      // A quote as Python and older curl escape it, and as browsers and curl encode it.
      {file_part("a\\\"b.png", "x"), "a\"b.png", jobs::JobKind::Image},
      {file_part("a%22b.png", "x"), "a\"b.png", jobs::JobKind::Image},
      {file_part("C:\\\\scans\\\\leaf.pdf", "x"), "leaf.pdf", jobs::JobKind::Pdf},
      // Control characters have no place in a name.
      {file_part(std::string("a\0b\x7F\tc.png", 10), "x"), "abc.png", jobs::JobKind::Image},
      {file_part("line%0Abreak.png", "x"), "linebreak.png", jobs::JobKind::Image},
  };
  for (const auto& c : cases) {
    auto j = w.uploaded({c.part});
    EXPECT_EQ(j.name, c.name) << c.part.headers;
    EXPECT_EQ(j.kind, c.kind) << c.name;
    // A file the engine cannot read is one page.
    EXPECT_EQ(j.total_pages, 1u);
  }
  // An empty file is accepted.
  EXPECT_EQ(w.uploaded({file_part("empty.png", "")}).total_pages, 1u);
  EXPECT_TRUE(w.uploads_empty());
}

TEST(HttpDoc, UploadOptionsAndPartOrder) {
  DocWorld w;
  struct Case {
    std::vector<RawPart> parts;
    jobs::OcrMode mode;
    const char* what;
  } cases[] = {
      {{json_part(R"({"ocr.language":"paddle"})"), file_part("a.png", "x")}, jobs::OcrMode::Books, "paddle before"},
      {{file_part("a.png", "x"), json_part(R"({"ocr.language":"books"})")}, jobs::OcrMode::Books, "books after"},
      {{file_part("a.png", "x"), json_part(R"({"ocr.language":"Books"})")}, jobs::OcrMode::Tibetan, "capital"},
      {{file_part("a.png", "x"), json_part(R"({"ocr.language":"vl"})")}, jobs::OcrMode::Tibetan, "vl"},
      {{file_part("a.png", "x"), json_part(R"({"ocr.language":5})")}, jobs::OcrMode::Tibetan, "number"},
      {{file_part("a.png", "x"), json_part(R"(["books"])")}, jobs::OcrMode::Tibetan, "array"},
      {{file_part("a.png", "x"), json_part("{not json")}, jobs::OcrMode::Tibetan, "not JSON"},
      {{json_part(R"({"ocr.language":"books"})"), json_part(" \r\n "), file_part("a.png", "x")},
       jobs::OcrMode::Books,
       "blank part keeps"},
      {{json_part(R"({"ocr.language":"books"})"), json_part("nope"), file_part("a.png", "x")},
       jobs::OcrMode::Tibetan,
       "invalid part resets"},
      {{json_part("\xEF\xBB\xBF{\"ocr.language\":\"books\"}"), file_part("a.png", "x")},
       jobs::OcrMode::Books,
       "UTF-8 mark"},
      {{json_part(utf16le(R"({"ocr.language":"books"})")), file_part("a.png", "x")},
       jobs::OcrMode::Books,
       "UTF-16 mark"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.uploaded(c.parts).mode, c.mode) << c.what;

  // Two file parts: the second is submitted under its own name; other parts are ignored.
  auto two = w.uploaded({file_part("first.pdf", R"({"pages":2})"),
                         {"Content-Disposition: form-data; name=\"other\"", "ignored"},
                         file_part("second.png", R"({"pages":4})")});
  EXPECT_EQ(two.name, "second.png");
  EXPECT_EQ(two.total_pages, 4u);
  EXPECT_TRUE(w.uploads_empty());
}

TEST(HttpDoc, UploadFailures) {
  DocWorld w;
  auto data = [&](const json::Value& reply) {
    EXPECT_EQ(reply.size(), 2u) << reply;
    EXPECT_EQ(reply["code"], 902);
    return reply["data"].get<std::string>();
  };
  EXPECT_EQ(data(w.upload({json_part("{}")})), "缺少 file 字段");
  EXPECT_EQ(data(w.upload({})), "缺少 file 字段");
  const std::string parse_failed = "解析上传内容失败：Error parsing `multipart/form-data` request";
  EXPECT_EQ(data(w.upload_raw("no delimiter at all")), parse_failed);
  EXPECT_EQ(
      data(w.upload_raw(fmt::format("--{}\r\nContent-Disposition form-data\r\n\r\nx\r\n--{}--", kBoundary, kBoundary))),
      parse_failed);
  // A file part whose end never comes (the body was cut), after a good one.
  std::string cut = fmt::format("--{}\r\n{}\r\n\r\n{{}}\r\n--{}\r\n{}\r\n\r\nno end", kBoundary,
                                file_part("a.png", "").headers, kBoundary, file_part("b.png", "").headers);
  EXPECT_EQ(data(w.upload_raw(cut)), "读取文件失败：Error parsing `multipart/form-data` request");
  EXPECT_TRUE(w.uploads_empty());

  // A body over the limit says so, wherever the cut falls, and leaves nothing behind.
  std::string big(3 * 1024 * 1024, 'x');
  const std::string too_large = "文件过大：上传内容不能超过 2 MiB，较大的文档请逐页转为图片上传";
  EXPECT_EQ(data(w.upload({file_part("big.png", big)})), too_large);
  EXPECT_EQ(data(w.upload({file_part("small.png", "x"), {"Content-Disposition: form-data; name=\"other\"", big}})),
            too_large);
  EXPECT_TRUE(w.uploads_empty());
  EXPECT_TRUE(w.jobs->list("local").empty());

  // A file where the uploads folder belongs.
  fs::create_directories(w.data_dir);
  fs::remove_all(w.data_dir / "uploads");
  testing_support::write_file(w.data_dir / "uploads", "not a folder");
  EXPECT_EQ(data(w.upload({file_part("a.png", "x")})).rfind("无法创建上传目录：", 0), 0u);
}

// A client cannot pile up work without bound: past the cap of API jobs
// queued or running, an upload is refused until some of them end.
TEST(HttpDoc, UploadsStopAtTheCapOfApiJobsWaitingOrRunning) {
  DocWorld w;
  w.state->api_jobs = std::make_shared<http::ApiJobQuota>(2);
  w.make_job(JobState::Queued, 1);  // a desktop job does not count
  std::string first = w.upload({file_part("a.png", "x")})["data"];
  std::string second = w.upload({file_part("b.png", "x")})["data"];
  json::Value refused = w.upload({file_part("c.png", "x")});
  EXPECT_EQ(json::compact(refused),
            R"({"code":902,"data":"接口任务过多：已有 2 个任务在排队或识别，请等待完成或清除后再上传"})");
  EXPECT_TRUE(w.uploads_empty());
  EXPECT_EQ(w.jobs->list("local").size(), 3u);

  // A job that ends, or is cleared, makes room.
  w.jobs->update(first, [](jobs::JobRecord& r) { r.state = JobState::Done; });
  EXPECT_EQ(w.upload({file_part("c.png", "x")})["code"], 100);
  EXPECT_EQ(w.upload({file_part("d.png", "x")})["code"], 902);
  EXPECT_EQ(w.send(testing_support::get("/api/doc/clear/" + second)).json()["code"], 100);
  EXPECT_EQ(w.upload({file_part("d.png", "x")})["code"], 100);
}

// Only a job known to have ended or gone frees its place: one whose record
// cannot be read back from its file now is still the client's work.
TEST(HttpDoc, AnApiJobWhoseRecordCannotBeReadBackKeepsItsPlace) {
  DocWorld w;
  std::string id = w.upload({file_part("a.png", "x")})["data"];
  // A store opened afresh keeps no record's pages in memory.
  w.jobs->flush();
  auto reopened = jobs::JobStore::open_for_owner(w.data_dir / "jobs", "local");
  const fs::path file = reopened->job_dir(id) / "job.json";
  const std::string record = testing_support::read_file(file);
  testing_support::write_file(file, "{damaged");
  http::ApiJobQuota quota(1);
  ASSERT_TRUE(quota.reserve(*reopened, "local"));
  quota.settle(id);
  EXPECT_FALSE(quota.reserve(*reopened, "local"));
  testing_support::write_file(file, record);
  reopened->cancel(id, "local");
  EXPECT_TRUE(quota.reserve(*reopened, "local"));
}

TEST(HttpDoc, ResultReportsStateAndPages) {
  DocWorld w;
  std::string id = w.upload({file_part("a.pdf", R"({"pages":2})")})["data"];
  EXPECT_EQ(json::compact(w.result({{"id", id}})),
            R"({"code":100,"data":[],"is_done":false,"pages_count":2,"processed_count":0,"state":"waiting"})");
  EXPECT_EQ(json::compact(w.result({{"id", id}, {"is_data", true}, {"is_unread", false}})["data"]),
            R"([{"error":null,"lines":null,"page":1,"state":"queued","text":""},)"
            R"({"error":null,"lines":null,"page":2,"state":"queued","text":""}])");
  EXPECT_EQ(w.result({{"id", id}, {"is_data", "true"}, {"is_unread", false}})["data"], json::Value::array());
  EXPECT_EQ(w.result({{"id", id}, {"is_data", true}, {"format", "text"}, {"is_unread", false}})["data"], "");

  auto done = w.make_job(JobState::Done, 2);
  w.jobs->update(done.id, [](jobs::JobRecord& r) {
    r.pages[1].state = JobState::Failed;
    r.pages[1].error = "页面识别失败";
    r.pages[0].lines = json::parse(R"([{"text":"x","bbox":{"y":1,"x":2}}])");
    r.error = "1 页未识别成功";
  });
  json::Value reply = w.result({{"id", done.id}, {"is_data", true}, {"format", "TEXT"}, {"is_unread", false}});
  EXPECT_EQ(reply["state"], "success");
  EXPECT_EQ(reply["is_done"], true);
  EXPECT_FALSE(reply.contains("message"));
  EXPECT_EQ(json::compact(reply["data"][0]["lines"]), R"([{"bbox":{"x":2,"y":1},"text":"x"}])");
  EXPECT_EQ(reply["data"][1]["state"], "failed");
  EXPECT_EQ(reply["data"][1]["error"], "页面识别失败");
  EXPECT_EQ(w.result({{"id", done.id}, {"is_data", true}, {"format", "text"}, {"is_unread", false}})["data"],
            "page 1 text\n\npage 2 text");

  struct Case {
    JobState state;
    std::optional<std::string> error;
    const char* name;
    bool is_done;
    bool message;
  } cases[] = {{JobState::Running, std::nullopt, "running", false, false},
               {JobState::Cancelled, std::nullopt, "failure", true, false},
               {JobState::Failed, "无法打开文档", "failure", true, true},
               {JobState::Failed, std::nullopt, "failure", true, false}};
  for (const auto& c : cases) {
    auto job = w.make_job(c.state, 1);
    w.jobs->update(job.id, [&](jobs::JobRecord& r) { r.error = c.error; });
    json::Value r = w.result({{"id", job.id}, {"ignored", 1}});
    EXPECT_EQ(r["state"], c.name);
    EXPECT_EQ(r["is_done"], c.is_done);
    EXPECT_EQ(r.contains("message"), c.message);
    if (c.message) {
      EXPECT_EQ(r["message"], *c.error);
    }
  }

  for (const char* body : {R"({})", R"({"id":""})", R"({"id":5})", R"([])", R"("job")"}) {
    EXPECT_EQ(w.post_json("/api/doc/result", body).body, R"({"code":902,"data":"缺少 id 参数"})") << body;
  }
  EXPECT_EQ(w.result({{"id", "job_none"}}), json::parse(R"({"code":902,"data":"任务不存在"})"));
}

// The peer's clients poll with `is_unread` (its default): each poll gives the
// pages finished since the last one, so that a client printing what it gets
// prints every page once.
TEST(HttpDoc, ResultGivesEachFinishedPageOnceUnlessAllAreAskedFor) {
  DocWorld w;
  auto job = w.make_job(JobState::Running, 3);
  auto finish = [&](size_t i, JobState state) {
    w.jobs->update(job.id, [&](jobs::JobRecord& r) {
      r.pages[i].state = state;
      r.pages[i].text = state == JobState::Done ? fmt::format("page {} text", i + 1) : "";
      if (state == JobState::Failed) r.pages[i].error = "页面识别失败";
      testing_support::refresh_totals(r);
    });
  };
  auto pages = [&](const json::Value& body) {
    std::vector<int> out;
    json::Value reply = w.result(body);
    EXPECT_EQ(reply["code"], 100) << reply;
    for (const auto& p : reply["data"]) out.push_back(p["page"].get<int>());
    return out;
  };
  const json::Value unread{{"id", job.id}, {"is_data", true}};
  EXPECT_EQ(pages(unread), std::vector<int>());
  finish(0, JobState::Done);
  // Without data nothing is taken as read.
  EXPECT_EQ(w.result({{"id", job.id}})["data"], json::Value::array());
  EXPECT_EQ(pages(unread), std::vector<int>{1});
  EXPECT_EQ(pages(unread), std::vector<int>());
  finish(1, JobState::Failed);
  finish(2, JobState::Done);
  EXPECT_EQ(pages({{"id", job.id}, {"is_data", true}, {"is_unread", true}}), (std::vector<int>{2, 3}));
  EXPECT_EQ(pages(unread), std::vector<int>());
  // All of them, read or not, whenever the client asks for all.
  EXPECT_EQ(pages({{"id", job.id}, {"is_data", true}, {"is_unread", false}}), (std::vector<int>{1, 2, 3}));

  // As text: the new pages' text, and the job's text when a poll takes every page.
  auto other = w.make_job(JobState::Running, 2);
  json::Value text_poll{{"id", other.id}, {"is_data", true}, {"format", "text"}};
  job = other;
  finish(0, JobState::Done);
  EXPECT_EQ(w.result(text_poll)["data"], "page 1 text");
  EXPECT_EQ(w.result(text_poll)["data"], "");
  finish(1, JobState::Done);
  EXPECT_EQ(w.result(text_poll)["data"], "page 2 text");
  auto whole = w.make_job(JobState::Done, 2);
  w.jobs->set_text(whole.id, "corrected whole text");
  EXPECT_EQ(w.result({{"id", whole.id}, {"is_data", true}, {"format", "text"}})["data"], "corrected whole text");

  // A cleared job's marks go with it: nothing is kept for an id no job has.
  EXPECT_EQ(w.state->read_marks->size(), 3u);
  EXPECT_EQ(w.send(testing_support::get("/api/doc/clear/" + whole.id)).json()["code"], 100);
  EXPECT_EQ(w.state->read_marks->size(), 2u);
  EXPECT_EQ(w.result({{"id", whole.id}, {"is_data", true}})["data"], "任务不存在");
}

TEST(HttpDoc, ClearDeletesQueuedAndStopsRunningJobs) {
  DocWorld w;
  std::string id = w.upload({file_part("a.pdf", R"({"pages":2})")})["data"];
  size_t calls_before = w.engine_calls().size();
  EXPECT_EQ(w.send(testing_support::get("/api/doc/clear/" + id)).body, R"({"code":100,"data":""})");
  EXPECT_FALSE(fs::exists(w.jobs->job_dir(id)));
  EXPECT_EQ(w.engine_calls().size(), calls_before);
  EXPECT_EQ(w.send(testing_support::get("/api/doc/clear/" + id)).body, R"({"code":902,"data":"任务不存在"})");
  EXPECT_EQ(w.result({{"id", id}})["data"], "任务不存在");
  // An id that reaches outside the job store is just no job.
  EXPECT_EQ(w.send(testing_support::get("/api/doc/clear/..%2F..%2Fdata")).json()["data"], "任务不存在");
  EXPECT_TRUE(fs::exists(w.data_dir / "jobs"));

  // A running job: its engine call is interrupted, then it is deleted.
  logging::Capture log("kelsa_ocr_lib=info");
  auto running = w.make_job(JobState::Running, 1);
  fs::path gate = w.tmp.path / "gate";
  std::optional<sidecar::CallResult> interrupted;
  std::thread call([&] {
    interrupted = w.sidecar->call_tagged(running.id, "test.gate", {{"gate", gate.string()}}, std::chrono::seconds(30));
  });
  ASSERT_TRUE(eventually([&] { return w.engine_calls().size() > calls_before; }));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(w.send(testing_support::get("/api/doc/clear/" + running.id)).body, R"({"code":100,"data":""})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  call.join();
  ASSERT_TRUE(interrupted);
  EXPECT_FALSE(interrupted->ok());
  EXPECT_FALSE(fs::exists(w.jobs->job_dir(running.id)));
  EXPECT_TRUE(log.contains("API 取消任务，中断当前识别 id=" + running.id + " stopped=true"));

  // A cancellation that cannot be written is told in the log; the job,
  // cancelled in memory, is deleted all the same.
  auto unwritable = w.make_job(JobState::Running, 1);
  fs::create_directory(w.jobs->job_dir(unwritable.id) / fmt::format(".job-{}.tmp", unwritable.id));
  EXPECT_EQ(w.send(testing_support::get("/api/doc/clear/" + unwritable.id)).body, R"({"code":100,"data":""})");
  EXPECT_FALSE(fs::exists(w.jobs->job_dir(unwritable.id)));
  EXPECT_TRUE(log.contains(
      fmt::format("API 取消任务失败 error={} id={}", jobs::errors::from_errno(EISDIR).message(), unwritable.id)));
}

}  // namespace
