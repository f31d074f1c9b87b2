// POST /api/doc/download and GET /api/doc/download/{key}: the files written
// for each format, the ZIP of several, the PDF through the engine, the keys
// and the delivery.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "http/doc.hpp"
#include "support/http_world.hpp"

namespace {

using jobs::JobState;
using testing_support::ApiWorld;
using testing_support::read_file;
namespace fs = std::filesystem;

struct DownloadWorld : ApiWorld {
  json::Value download(const json::Value& body) { return post_json("/api/doc/download", json::compact(body)).json(); }
  // GET of the link a download answered, which names this server.
  testing_support::RawResponse fetch(const json::Value& reply) {
    std::string link = reply["data"];
    std::string origin = fmt::format("http://127.0.0.1:{}", port);
    EXPECT_EQ(link.rfind(origin + "/api/doc/download/", 0), 0u) << link;
    return send(testing_support::get(link.substr(std::min(origin.size(), link.size()))));
  }
  // The names of a ZIP's entries, as Info-ZIP's unzip lists them.
  std::vector<std::string> zip_names(const fs::path& zip) {
    std::vector<std::string> names;
    FILE* p = popen(("LC_ALL=C.UTF-8 unzip -Z1 '" + zip.string() + "'").c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) names.emplace_back(line, strcspn(line, "\n"));
    if (p) pclose(p);
    return names;
  }
  fs::path export_dir(const std::string& id) { return jobs->job_dir(id) / "export"; }
};

TEST(HttpDownload, Helpers) {
  struct Stem {
    const char* name;
    const char* stem;
  } stems[] = {{"scan.pdf", "scan"}, {"a.b.pdf", "a.b"}, {".notes", ".notes"}, {"dir/x.tif", "x"}, {"", "ocr"},
               {".", "ocr"},         {"..", "ocr"},      {"/", "ocr"},         {"a.", "a"},        {"dir/", "dir"}};
  for (const auto& c : stems) EXPECT_EQ(http::doc::file_stem(c.name), c.stem) << c.name;

  EXPECT_EQ(http::doc::percent_encode("scan 1.txt"), "scan%201.txt");
  EXPECT_EQ(http::doc::percent_encode("报告.zip"), "%E6%8A%A5%E5%91%8A.zip");
  EXPECT_EQ(http::doc::percent_encode("བོད.txt"), "%E0%BD%96%E0%BD%BC%E0%BD%91.txt");
  EXPECT_EQ(http::doc::percent_encode("a-b_c~d/e"), "a-b_c~d%2Fe");

  json::Value lines = json::parse(R"([
    {"text":" ཀ ","bbox":{"x":1,"y":2.5,"w":"3","h":4}},
    {"text":"  ","bbox":{"x":1}},
    {"text":"no box"},
    {"text":"arr","bbox":[1,2,3,4]},
    {"text":5,"bbox":{}},
    "not an object"
  ])");
  EXPECT_EQ(json::compact(http::doc::line_boxes(lines)),
            R"([{"h":4.0,"text":" ཀ ","w":0.0,"x":1.0,"y":2.5},{"h":0.0,"text":"arr","w":0.0,"x":0.0,"y":0.0}])");
  EXPECT_EQ(http::doc::line_boxes(json::Value{{"text", "x"}}), json::Value::array());
}

TEST(HttpDownload, TextFormatsAndTheZip) {
  DownloadWorld w;
  auto job = w.make_job(JobState::Done, 2);
  w.jobs->update(job.id, [](jobs::JobRecord& r) {
    r.pages[0].text = "say \"ཀ\"\nline";
    r.pages[0].lines = json::parse(R"([{"text":"ཀ","bbox":{"y":1,"x":2}}])");
    r.pages[1].state = JobState::Failed;
    r.text = "whole text";
  });

  // Only the id: the job's text as scan.txt; an empty list or a bare string alike.
  for (const json::Value& types : {json::Value(), json::Value::array(), json::Value("csv"), json::Value::array({5})}) {
    json::Value body{{"id", job.id}};
    if (!types.is_null()) body["file_types"] = types;
    json::Value reply = w.download(body);
    EXPECT_EQ(reply["code"], 100) << reply;
    EXPECT_EQ(reply["name"], "scan.txt");
    std::string link = reply["data"];
    std::string prefix = fmt::format("http://127.0.0.1:{}/api/doc/download/", w.port);
    EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
    EXPECT_EQ(link.size(), prefix.size() + 32);
    auto file = w.fetch(reply);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "whole text");
    EXPECT_EQ(file.header("content-type"), "application/octet-stream");
    EXPECT_EQ(file.header("content-disposition"), "attachment; filename*=UTF-8''scan.txt");
  }

  json::Value reply = w.download({{"id", job.id}, {"file_types", {"txt", 5, "csv", "jsonl", "md"}}});
  ASSERT_EQ(reply["code"], 100) << reply;
  EXPECT_EQ(reply["name"], "scan.zip");
  fs::path dir = w.export_dir(job.id);
  EXPECT_EQ(read_file(dir / "scan.txt"), "[Page 1]\nsay \"ཀ\"\nline\n\n[Page 2]\npage 2 text");
  EXPECT_EQ(read_file(dir / "scan.csv"), "page,text\n1,\"say \"\"ཀ\"\"\nline\"\n2,\"page 2 text\"");
  EXPECT_EQ(read_file(dir / "scan.jsonl"),
            "{\"lines\":[{\"bbox\":{\"x\":2,\"y\":1},\"text\":\"ཀ\"}],\"page\":1,\"text\":\"say \\\"ཀ\\\"\\nline\"}\n"
            "{\"lines\":null,\"page\":2,\"text\":\"page 2 text\"}");
  EXPECT_EQ(read_file(dir / "scan.md"), "whole text");
  std::string zip = w.fetch(reply).body;
  EXPECT_EQ(zip, read_file(dir / "scan.zip"));
  EXPECT_EQ(zip.substr(0, 4), "PK\x03\x04");
  size_t txt = zip.find("scan.txt"), csv = zip.find("scan.csv"), jsonl = zip.find("scan.jsonl"),
         md = zip.find("scan.md");
  EXPECT_TRUE(txt < csv && csv < jsonl && jsonl < md) << txt << " " << csv << " " << jsonl << " " << md;

  // A second request: a new key, and both keys deliver the latest file.
  json::Value first = w.download({{"id", job.id}});
  w.jobs->set_text(job.id, "changed");
  json::Value second = w.download({{"id", job.id}});
  EXPECT_NE(first["data"], second["data"]);
  EXPECT_EQ(w.fetch(first).body, "changed");
  EXPECT_EQ(w.fetch(second).body, "changed");

  // Unknown keys, the same key in capitals, and a key whose file is gone.
  std::string key = second["data"].get<std::string>().substr(second["data"].get<std::string>().rfind('/') + 1);
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& k : {std::string(32, '0'), upper}) {
    auto r = w.send(testing_support::get("/api/doc/download/" + k));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "下载链接不存在或已过期");
  }
  EXPECT_EQ(w.send(testing_support::get("/api/doc/clear/" + job.id)).json()["code"], 100);
  auto gone = w.fetch(second);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "文件读取失败：" + text::os_error(ENOENT));
}

TEST(HttpDownload, NamesAndRefusals) {
  DownloadWorld w;
  struct Name {
    const char* job;
    std::vector<std::string> types;
    const char* name;
    const char* disposition;
  } names[] = {{"", {"txt"}, "ocr.txt", "ocr.txt"},
               {"a.b.pdf", {"md"}, "a.b.md", "a.b.md"},
               {"scan 1.pdf", {"txt"}, "scan 1.txt", "scan%201.txt"},
               {"报告.pdf", {"txt", "csv"}, "报告.zip", "%E6%8A%A5%E5%91%8A.zip"}};
  for (const auto& c : names) {
    auto job = w.make_job(JobState::Done, 1, c.job);
    json::Value reply = w.download({{"id", job.id}, {"file_types", c.types}});
    EXPECT_EQ(reply["name"], c.name) << reply;
    EXPECT_EQ(w.fetch(reply).header("content-disposition"),
              std::string("attachment; filename*=UTF-8''") + c.disposition);
  }

  auto done = w.make_job(JobState::Done, 1);
  auto data = [&](const json::Value& body) {
    json::Value reply = w.download(body);
    EXPECT_EQ(reply.size(), 2u) << reply;
    EXPECT_EQ(reply["code"], 902);
    return reply["data"].get<std::string>();
  };
  EXPECT_EQ(data({{"id", done.id}, {"file_types", {"docx"}}}), "暂不支持导出格式：docx");
  EXPECT_EQ(data({{"id", done.id}, {"file_types", {"txt", " csv"}}}), "暂不支持导出格式： csv");
  EXPECT_TRUE(fs::exists(w.export_dir(done.id) / "scan.txt"));
  EXPECT_EQ(data({{"id", 5}}), "缺少 id 参数");
  EXPECT_EQ(data({{"id", ""}}), "缺少 id 参数");
  EXPECT_EQ(data(json::Value::array()), "缺少 id 参数");
  EXPECT_EQ(data({{"id", "job_none"}}), "任务不存在");
  for (JobState s : {JobState::Queued, JobState::Running, JobState::Failed, JobState::Cancelled}) {
    EXPECT_EQ(data({{"id", w.make_job(s, 1).id}}), "任务尚未成功结束");
  }
  // Nothing could be written: a folder in the way of the only file.
  fs::create_directories(w.export_dir(done.id) / "scan.csv");
  EXPECT_EQ(data({{"id", done.id}, {"file_types", {"csv"}}}), "没有生成任何文件");
  // The export folder cannot be made.
  auto blocked = w.make_job(JobState::Done, 1);
  testing_support::write_file(w.export_dir(blocked.id), "a file");
  EXPECT_EQ(data({{"id", blocked.id}}).rfind("无法创建导出目录：", 0), 0u);
}

// Clients written for the peer API fetch `data` as it stands (Python's
// requests refuses a bare path), so it is a whole URL naming this server as
// the client reached it.
TEST(HttpDownload, TheLinkIsAnAbsoluteUrlOfThisServer) {
  DownloadWorld w;
  auto job = w.make_job(JobState::Done, 1);
  std::string body = json::compact(json::Value{{"id", job.id}});
  auto head = [&](std::string_view version, std::string_view host_line) {
    return fmt::format(
        "POST /api/doc/download {}\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        version, host_line, body.size(), body);
  };
  struct Case {
    std::string request;
    std::string origin;
  } cases[] = {
      {head("HTTP/1.1", "Host: 127.0.0.1\r\n"), fmt::format("http://127.0.0.1:{}", w.port)},
      {head("HTTP/1.1", fmt::format("Host: localhost:{}\r\n", w.port)), fmt::format("http://localhost:{}", w.port)},
      // Through a forwarded port the client's own port is the one to use.
      {head("HTTP/1.1", "Host: 127.0.0.1:8080\r\n"), "http://127.0.0.1:8080"},
      {head("HTTP/1.0", ""), fmt::format("http://127.0.0.1:{}", w.port)},
  };
  for (const auto& c : cases) {
    json::Value reply = w.send(c.request).json();
    ASSERT_EQ(reply["code"], 100) << reply;
    std::string link = reply["data"];
    EXPECT_EQ(link.rfind(c.origin + "/api/doc/download/", 0), 0u) << link;
    EXPECT_EQ(w.send(testing_support::get(link.substr(c.origin.size()))).body, "page 1 text");
  }
}

// Formats that would share a file name get names of their own, so that no
// entry of the ZIP hides another; a format asked for twice is written once.
TEST(HttpDownload, EveryFormatHasAFileOfItsOwn) {
  DownloadWorld w;
  auto job = w.make_job(JobState::Done, 1, "བོད.pdf");
  w.jobs->set_text(job.id, "plain");
  testing_support::write_file(w.jobs->job_dir(job.id) / "pages" / "page-001.jpg", "jpeg");
  json::Value reply = w.download(
      {{"id", job.id}, {"file_types", {"txt", "txtPlain", "pdfLayered", "pdfOneLayer", "csv", "txt"}}});
  ASSERT_EQ(reply["code"], 100) << reply;
  EXPECT_EQ(reply["name"], "བོད.zip");
  fs::path dir = w.export_dir(job.id);
  EXPECT_EQ(w.zip_names(dir / "བོད.zip"),
            (std::vector<std::string>{"བོད.txt", "བོད.plain.txt", "བོད.layered.pdf", "བོད.pdf", "བོད.csv"}));
  EXPECT_EQ(read_file(dir / "བོད.txt"), "[Page 1]\npage 1 text");
  EXPECT_EQ(read_file(dir / "བོད.plain.txt"), "plain");
  EXPECT_EQ(w.engine_calls().size(), 2u);

  // Alone, each format keeps the plain name.
  for (const char* format : {"txtPlain", "txt"}) {
    EXPECT_EQ(w.download({{"id", job.id}, {"file_types", {format}}})["name"], "བོད.txt") << format;
  }
  for (const char* format : {"pdfLayered", "pdfOneLayer"}) {
    EXPECT_EQ(w.download({{"id", job.id}, {"file_types", {format}}})["name"], "བོད.pdf") << format;
  }
  EXPECT_EQ(w.download({{"id", job.id}, {"file_types", {"csv", "csv"}}})["name"], "བོད.csv");
}

TEST(HttpDownload, PdfThroughTheEngine) {
  DownloadWorld w;
  auto job = w.make_job(JobState::Done, 2);
  w.jobs->update(job.id, [](jobs::JobRecord& r) {
    r.pages[0].lines = json::parse(R"([{"text":"ཀ","bbox":{"x":1,"y":2,"w":3,"h":4}},{"text":" "}])");
  });
  fs::path pages = w.jobs->job_dir(job.id) / "pages";
  testing_support::write_file(pages / "page-001.jpg", "jpeg 1");

  EXPECT_EQ(w.download({{"id", job.id}, {"file_types", {"pdfLayered"}}})["data"], "页面图片缺失，无法生成 PDF");
  EXPECT_TRUE(w.engine_calls().empty());

  testing_support::write_file(pages / "page-002.jpg", "jpeg 2");
  json::Value reply = w.download({{"id", job.id}, {"file_types", {"pdfOneLayer", "txt"}}});
  ASSERT_EQ(reply["code"], 100) << reply;
  EXPECT_EQ(reply["name"], "scan.zip");
  auto calls = w.engine_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "export.pdf");
  EXPECT_EQ(
      json::compact(calls[0]["params"]),
      json::compact(json::Value{{"boxes", json::parse(R"([[{"h":4.0,"text":"ཀ","w":3.0,"x":1.0,"y":2.0}],[]])")},
                                {"images", {(pages / "page-001.jpg").string(), (pages / "page-002.jpg").string()}},
                                {"output", (w.export_dir(job.id) / "scan.pdf").string()},
                                {"texts", {"page 1 text", "page 2 text"}}}));
  EXPECT_EQ(read_file(w.export_dir(job.id) / "scan.pdf"), "%PDF-fake");

  // The engine's failure is the reply.
  testing_support::write_file(w.export_dir(job.id) / "export_error", "");
  EXPECT_EQ(w.download({{"id", job.id}, {"file_types", {"pdfLayered"}}})["data"], "PDF 导出失败");

  // A job without pages: empty files, the bare CSV header, three empty lists for the engine.
  auto empty = w.make_job(JobState::Done, 0, "empty.pdf");
  json::Value r = w.download({{"id", empty.id}, {"file_types", {"txt", "jsonl", "csv", "pdfLayered"}}});
  ASSERT_EQ(r["code"], 100) << r;
  fs::path dir = w.export_dir(empty.id);
  EXPECT_EQ(read_file(dir / "empty.txt"), "");
  EXPECT_EQ(read_file(dir / "empty.jsonl"), "");
  EXPECT_EQ(read_file(dir / "empty.csv"), "page,text\n");
  calls = w.engine_calls();
  EXPECT_EQ(calls.back()["params"]["images"], json::Value::array());
  EXPECT_EQ(calls.back()["params"]["boxes"], json::Value::array());
  EXPECT_EQ(calls.back()["params"]["texts"], json::Value::array());
}

}  // namespace
