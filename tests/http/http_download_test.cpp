// POST /api/doc/download and GET /api/doc/download/{key}: the files written
// for each format, the ZIP of several, the PDF through the engine, the keys
// and the delivery: each link a fixed snapshot, forgotten with its job.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "export/zip.hpp"
#include "http/doc.hpp"
#include "support/http_world.hpp"
#include "support/job_totals.hpp"

namespace {

using jobs::JobState;
using testing_support::ApiWorld;
using testing_support::read_file;
namespace fs = std::filesystem;

uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<size_t>(i)));
  return v;
}

struct ZipEntry {
  std::string name;
  std::string content;
  uint32_t dos_time = 0, dos_date = 0;
  bool crc_ok = false;
};

// The entries of a stored (uncompressed) archive, read from its local
// headers; an archive cut short ends the list early.
std::vector<ZipEntry> zip_entries(const std::string& archive) {
  std::vector<ZipEntry> out;
  size_t at = 0;
  while (at + 30 <= archive.size() && le(archive, at, 4) == 0x04034b50u) {
    ZipEntry e;
    e.dos_time = le(archive, at + 10, 2);
    e.dos_date = le(archive, at + 12, 2);
    uint32_t crc = le(archive, at + 14, 4), size = le(archive, at + 18, 4);
    size_t name_len = le(archive, at + 26, 2), extra = le(archive, at + 28, 2);
    size_t data = at + 30 + name_len + extra;
    if (data + size > archive.size()) break;
    e.name = archive.substr(at + 30, name_len);
    e.content = archive.substr(data, size);
    e.crc_ok = zip::crc32(e.content) == crc;
    out.push_back(std::move(e));
    at = data + size;
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

std::string entry(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return e.content;
  }
  return "<no entry " + std::string(name) + ">";
}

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
  // The snapshot folders of a job's links, one for each link it keeps.
  size_t snapshots(const std::string& id) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(export_dir(id), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  // What lies in the job store's folder besides the jobs' own folders.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(jobs->root())) {
      if (!fs::exists(e.path() / "job.json")) out.push_back(e.path().filename().string());
    }
    return out;
  }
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
    EXPECT_EQ(file.header("content-disposition"), "attachment; filename=\"scan.txt\"; filename*=UTF-8''scan.txt");
  }

  json::Value reply = w.download({{"id", job.id}, {"file_types", {"txt", 5, "csv", "jsonl", "md"}}});
  ASSERT_EQ(reply["code"], 100) << reply;
  EXPECT_EQ(reply["name"], "scan.zip");
  std::string zip = w.fetch(reply).body;
  auto entries = zip_entries(zip);
  ASSERT_EQ(names_of(entries), (std::vector<std::string>{"scan.txt", "scan.csv", "scan.jsonl", "scan.md"}));
  EXPECT_EQ(entry(entries, "scan.txt"), "[Page 1]\nsay \"ཀ\"\nline\n\n[Page 2]\npage 2 text");
  EXPECT_EQ(entry(entries, "scan.csv"), "page,text\n1,\"say \"\"ཀ\"\"\nline\"\n2,\"page 2 text\"");
  EXPECT_EQ(entry(entries, "scan.jsonl"),
            "{\"lines\":[{\"bbox\":{\"x\":2,\"y\":1},\"text\":\"ཀ\"}],\"page\":1,\"text\":\"say \\\"ཀ\\\"\\nline\"}\n"
            "{\"lines\":null,\"page\":2,\"text\":\"page 2 text\"}");
  EXPECT_EQ(entry(entries, "scan.md"), "whole text");
  for (const auto& e : entries) {
    EXPECT_TRUE(e.crc_ok) << e.name;
    // Midnight of 1980-01-01: a zero date is no calendar date to Python.
    EXPECT_EQ(e.dos_date, 0x21u) << e.name;
    EXPECT_EQ(e.dos_time, 0u) << e.name;
  }

  // A second request: a new key, and each key keeps the text it was made from.
  json::Value first = w.download({{"id", job.id}});
  w.jobs->set_text(job.id, "changed");
  json::Value second = w.download({{"id", job.id}});
  EXPECT_NE(first["data"], second["data"]);
  EXPECT_EQ(w.fetch(first).body, "whole text");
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
  // A file taken away behind the program's back.
  std::string second_key = second["data"].get<std::string>().substr(second["data"].get<std::string>().rfind('/') + 1);
  fs::remove_all(w.export_dir(job.id) / second_key);
  auto gone = w.fetch(second);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "文件读取失败：" + text::os_error(ENOENT));
}

TEST(HttpDownload, NamesAndRefusals) {
  DownloadWorld w;
  // Clients that read only the plain `filename` (curl -OJ) get an ASCII
  // stand-in for the name; the others read `filename*`.
  struct Name {
    const char* job;
    std::vector<std::string> types;
    const char* name;
    const char* fallback;
    const char* encoded;
  } names[] = {{"", {"txt"}, "ocr.txt", "ocr.txt", "ocr.txt"},
               {"a.b.pdf", {"md"}, "a.b.md", "a.b.md", "a.b.md"},
               {"scan 1.pdf", {"txt"}, "scan 1.txt", "scan 1.txt", "scan%201.txt"},
               {"报告.pdf", {"txt", "csv"}, "报告.zip", "__.zip", "%E6%8A%A5%E5%91%8A.zip"},
               {"a\"b\\c%.pdf", {"txt"}, "a\"b\\c%.txt", "a_b_c%.txt", "a%22b%5Cc%25.txt"},
               {"ཀ་x.pdf", {"txt"}, "ཀ་x.txt", "__x.txt", "%E0%BD%80%E0%BC%8Bx.txt"},
               // Bytes that are no UTF-8 (an upload's name need not be): what
               // `filename*` declares UTF-8 is UTF-8, U+FFFD in their place.
               {"\xFF\xFEscan.pdf", {"txt"}, "\uFFFD\uFFFDscan.txt", "__scan.txt", "%EF%BF%BD%EF%BF%BDscan.txt"}};
  for (const auto& c : names) {
    auto job = w.make_job(JobState::Done, 1, c.job);
    json::Value reply = w.download({{"id", job.id}, {"file_types", c.types}});
    EXPECT_EQ(reply["name"], c.name) << reply;
    EXPECT_EQ(w.fetch(reply).header("content-disposition"),
              fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", c.fallback, c.encoded));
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
  // A refused request leaves nothing behind, in the job's folder or beside it.
  EXPECT_EQ(w.snapshots(done.id), 0u);
  EXPECT_EQ(w.strays(), std::vector<std::string>());
  EXPECT_EQ(data({{"id", 5}}), "缺少 id 参数");
  EXPECT_EQ(data({{"id", ""}}), "缺少 id 参数");
  EXPECT_EQ(data(json::Value::array()), "缺少 id 参数");
  EXPECT_EQ(data({{"id", "job_none"}}), "任务不存在");
  for (JobState s : {JobState::Queued, JobState::Running, JobState::Failed, JobState::Cancelled}) {
    EXPECT_EQ(data({{"id", w.make_job(s, 1).id}}), "任务尚未成功结束");
  }
  // The export folder cannot be made.
  auto blocked = w.make_job(JobState::Done, 1);
  testing_support::write_file(w.export_dir(blocked.id), "a file");
  EXPECT_EQ(data({{"id", blocked.id}}).rfind("无法创建导出目录：", 0), 0u);
  EXPECT_EQ(w.strays(), std::vector<std::string>());
}

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// An upload may be named with as many bytes as a file name takes (255): the
// files made from it are cut, at whole characters, to fit with their
// extensions, and every one is served.
TEST(HttpDownload, TheLongestNamesAreCutToFitWithTheirExtensions) {
  DownloadWorld w;
  const std::string ka = "ཀ";  // three bytes
  for (size_t length : {84u, 85u}) {
    auto job = w.make_job(JobState::Done, 1, repeated(ka, length));
    testing_support::write_file(w.jobs->job_dir(job.id) / "pages" / "page-001.jpg", "jpeg");
    SCOPED_TRACE(length);
    json::Value one = w.download({{"id", job.id}, {"file_types", {"txt"}}});
    ASSERT_EQ(one["code"], 100) << one;
    EXPECT_EQ(one["name"], repeated(ka, 83) + ".txt");
    EXPECT_EQ(w.fetch(one).body, "[Page 1]\npage 1 text");

    json::Value all = w.download({{"id", job.id}, {"file_types", {"txt", "txtPlain", "pdfOneLayer", "pdfLayered"}}});
    ASSERT_EQ(all["code"], 100) << all;
    EXPECT_EQ(all["name"], repeated(ka, 83) + ".zip");
    auto entries = zip_entries(w.fetch(all).body);
    EXPECT_EQ(names_of(entries),
              (std::vector<std::string>{repeated(ka, 83) + ".txt", repeated(ka, 81) + ".plain.txt",
                                        repeated(ka, 83) + ".pdf", repeated(ka, 81) + ".layered.pdf"}));
    EXPECT_EQ(entry(entries, repeated(ka, 81) + ".layered.pdf"), "%PDF-fake");
  }
  // A name of single bytes is cut to the byte.
  auto latin = w.make_job(JobState::Done, 1, std::string(300, 'a') + ".pdf");
  EXPECT_EQ(w.download({{"id", latin.id}, {"file_types", {"csv"}}})["name"], std::string(251, 'a') + ".csv");
}

// A text that cannot be written is the reply, not a file missing from what
// the link serves.
TEST(HttpDownload, AFileThatCannotBeWrittenIsTheReply) {
  DownloadWorld w;
  auto job = w.make_job(JobState::Done, 1);
  w.jobs->set_text(job.id, std::string(64 * 1024, 'k'));
  // Files may not grow past 16 KiB while the download is made: the plain
  // text cannot be written whole, the CSV can.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit capped = before;
  capped.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  json::Value reply = w.download({{"id", job.id}, {"file_types", {"csv", "txtPlain"}}});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(reply, (json::Value{{"code", 902}, {"data", "无法写入文件：" + text::os_error(EFBIG)}}));
  EXPECT_EQ(w.snapshots(job.id), 0u);
  EXPECT_EQ(w.strays(), std::vector<std::string>());
}

// Links live as long as the program: the next start removes the snapshots
// of the last run's, which no link can reach any more.
TEST(HttpDownload, TheNextStartRemovesTheSnapshotsOfTheLastRun) {
  DownloadWorld w;
  auto a = w.make_job(JobState::Done, 1), b = w.make_job(JobState::Done, 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(w.download({{"id", a.id}, {"file_types", {"txt", "csv"}}})["code"], 100);
  ASSERT_EQ(w.download({{"id", b.id}})["code"], 100);
  ASSERT_EQ(w.snapshots(a.id), 3u);

  auto restarted = std::make_shared<http::ApiState>(*w.state);
  restarted->downloads = std::make_shared<http::DownloadKeys>();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(http::serve(restarted, 0, stop.get_token()));
  EXPECT_EQ(w.snapshots(a.id), 0u);
  EXPECT_EQ(w.snapshots(b.id), 0u);
  EXPECT_TRUE(fs::exists(w.jobs->job_dir(a.id) / "job.json"));
  EXPECT_EQ(w.strays(), std::vector<std::string>());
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
  fs::path zip = w.tmp.path / "fetched.zip";
  testing_support::write_file(zip, w.fetch(reply).body);
  EXPECT_EQ(w.zip_names(zip),
            (std::vector<std::string>{"བོད.txt", "བོད.plain.txt", "བོད.layered.pdf", "བོད.pdf", "བོད.csv"}));
  auto entries = zip_entries(read_file(zip));
  EXPECT_EQ(entry(entries, "བོད.txt"), "[Page 1]\npage 1 text");
  EXPECT_EQ(entry(entries, "བོད.plain.txt"), "plain");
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
  // The engine writes beside the job store's folders, never in a job's own.
  fs::path output = calls[0]["params"]["output"].get<std::string>();
  EXPECT_EQ(output.filename(), "scan.pdf");
  EXPECT_EQ(output.parent_path().parent_path(), w.jobs->root());
  EXPECT_EQ(
      json::compact(calls[0]["params"]),
      json::compact(json::Value{{"boxes", json::parse(R"([[{"h":4.0,"text":"ཀ","w":3.0,"x":1.0,"y":2.0}],[]])")},
                                {"images", {(pages / "page-001.jpg").string(), (pages / "page-002.jpg").string()}},
                                {"output", output.string()},
                                {"texts", {"page 1 text", "page 2 text"}}}));
  EXPECT_EQ(entry(zip_entries(w.fetch(reply).body), "scan.pdf"), "%PDF-fake");

  // The engine's failure is the reply, and nothing is left behind.
  w.jobs->update(job.id, [](jobs::JobRecord& r) { r.pages[1].text = "export_error"; });
  EXPECT_EQ(w.download({{"id", job.id}, {"file_types", {"txt", "pdfLayered"}}})["data"], "PDF 导出失败");
  EXPECT_EQ(w.snapshots(job.id), 1u);
  EXPECT_EQ(w.strays(), std::vector<std::string>());

  // A job without pages: empty files, the bare CSV header, three empty lists for the engine.
  auto empty = w.make_job(JobState::Done, 0, "empty.pdf");
  json::Value r = w.download({{"id", empty.id}, {"file_types", {"txt", "jsonl", "csv", "pdfLayered"}}});
  ASSERT_EQ(r["code"], 100) << r;
  auto empties = zip_entries(w.fetch(r).body);
  EXPECT_EQ(entry(empties, "empty.txt"), "");
  EXPECT_EQ(entry(empties, "empty.jsonl"), "");
  EXPECT_EQ(entry(empties, "empty.csv"), "page,text\n");
  calls = w.engine_calls();
  EXPECT_EQ(calls.back()["params"]["images"], json::Value::array());
  EXPECT_EQ(calls.back()["params"]["boxes"], json::Value::array());
  EXPECT_EQ(calls.back()["params"]["texts"], json::Value::array());
}

// A link answers with what was made for it, whatever is asked for or
// changed afterwards.
TEST(HttpDownload, EachLinkKeepsTheFilesItWasMadeFor) {
  DownloadWorld w;
  auto job = w.make_job(JobState::Done, 2);
  w.jobs->set_text(job.id, "whole text");
  json::Value plain = w.download({{"id", job.id}, {"file_types", {"txtPlain"}}});
  json::Value pair = w.download({{"id", job.id}, {"file_types", {"txt", "csv"}}});
  for (const json::Value& later : {json::Value{"txt", "txtPlain"}, json::Value{"jsonl", "md"}, json::Value{"csv"}}) {
    EXPECT_EQ(w.download({{"id", job.id}, {"file_types", later}})["code"], 100);
  }
  w.jobs->set_text(job.id, "changed");
  EXPECT_EQ(w.download({{"id", job.id}})["code"], 100);

  EXPECT_EQ(w.fetch(plain).body, "whole text");
  auto entries = zip_entries(w.fetch(pair).body);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"scan.txt", "scan.csv"}));
  EXPECT_EQ(entry(entries, "scan.txt"), "[Page 1]\npage 1 text\n\n[Page 2]\npage 2 text");
}

// Clients downloading and fetching at once, each its own formats: every
// fetch is whole and holds what its own request asked for.
TEST(HttpDownload, ConcurrentDownloadsNeverShareAFile) {
  DownloadWorld w;
  auto job = w.make_job(JobState::Done, 40);
  w.jobs->update(job.id, [](jobs::JobRecord& r) {
    for (auto& p : r.pages) p.text = std::string(20000, static_cast<char>('a' + p.index % 26));
    testing_support::refresh_totals(r);
  });
  struct Client {
    std::vector<std::string> types;
    std::vector<std::string> entries;  // none: a single file
  } clients[] = {{{"txt", "csv"}, {"scan.txt", "scan.csv"}},
                 {{"jsonl", "md"}, {"scan.jsonl", "scan.md"}},
                 {{"txtPlain"}, {}},
                 {{"txt"}, {}}};
  const std::string text = w.jobs->get(job.id, "local").text;
  // Room for every link: only what each one serves is looked at here.
  w.state->downloads = std::make_shared<http::DownloadKeys>(1000, 1000);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (const Client& c : clients) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        json::Value reply = w.download({{"id", job.id}, {"file_types", c.types}});
        auto file = w.fetch(reply);
        bool right = file.status == 200;
        if (c.entries.empty()) {
          right = right && (c.types[0] == "txtPlain" ? file.body == text : file.body.rfind("[Page 1]\n", 0) == 0);
        } else {
          auto entries = zip_entries(file.body);
          right = right && names_of(entries) == c.entries;
          for (const auto& e : entries) right = right && e.crc_ok && !e.content.empty();
        }
        if (!right) {
          ++wrong;
          ADD_FAILURE() << file.status << " " << file.body.substr(0, 80);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A job cleared while downloads of it are being made: every clear succeeds,
// nothing of the job is left (its folder is never made again), and a link
// made just before the clear is forgotten with the job.
TEST(HttpDownload, AClearDuringADownloadLeavesNothingBehind) {
  DownloadWorld w;
  for (int round = 0; round < 30; ++round) {
    auto job = w.make_job(JobState::Done, 8);
    w.jobs->update(job.id, [](jobs::JobRecord& r) {
      for (auto& p : r.pages) p.text = std::string(50000, 'k');
      testing_support::refresh_totals(r);
    });
    json::Value downloaded, cleared;
    std::thread download([&] {
      downloaded = w.download({{"id", job.id}, {"file_types", {"txt", "txtPlain", "csv", "jsonl", "md"}}});
    });
    std::thread clear([&] { cleared = w.send(testing_support::get("/api/doc/clear/" + job.id)).json(); });
    download.join();
    clear.join();
    EXPECT_EQ(cleared, json::parse(R"({"code":100,"data":""})")) << "round " << round;
    EXPECT_FALSE(fs::exists(w.jobs->job_dir(job.id))) << "round " << round;
    if (downloaded["code"] == 100) {
      auto gone = w.fetch(downloaded);
      EXPECT_EQ(gone.status, 404);
      EXPECT_EQ(gone.body, "下载链接不存在或已过期");
    } else {
      EXPECT_EQ(downloaded["data"], "任务不存在") << "round " << round;
    }
  }
  EXPECT_EQ(w.strays(), std::vector<std::string>());
}

// The same, held at the moment the engine writes the PDF: the download ends
// with the job gone, and makes nothing of the job again.
TEST(HttpDownload, AJobClearedWhileItsPdfIsMadeIsNotMadeAgain) {
  DownloadWorld w;
  fs::path gate = w.tmp.path / "gate";
  auto job = w.make_job(JobState::Done, 1);
  w.jobs->update(job.id, [&](jobs::JobRecord& r) { r.pages[0].text = "export_gate:" + gate.string(); });
  testing_support::write_file(w.jobs->job_dir(job.id) / "pages" / "page-001.jpg", "jpeg");
  json::Value downloaded;
  std::thread download([&] { downloaded = w.download({{"id", job.id}, {"file_types", {"txt", "pdfLayered"}}}); });
  for (int i = 0; i < 2000 && w.engine_calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(w.engine_calls().size(), 1u);
  EXPECT_EQ(w.send(testing_support::get("/api/doc/clear/" + job.id)).body, R"({"code":100,"data":""})");
  testing_support::write_file(gate, "");
  download.join();
  EXPECT_EQ(downloaded, json::parse(R"({"code":902,"data":"任务不存在"})"));
  EXPECT_FALSE(fs::exists(w.jobs->job_dir(job.id)));
  EXPECT_EQ(w.strays(), std::vector<std::string>());
}

// Links are forgotten with their job, however it went, and only so many
// are kept: the oldest give way, their files with them.
TEST(HttpDownload, LinksAreForgottenWithTheirJobAndBounded) {
  DownloadWorld w;
  w.state->downloads = std::make_shared<http::DownloadKeys>(/*per_job=*/2, /*total=*/3);
  auto fetch_status = [&](const json::Value& reply) {
    auto r = w.fetch(reply);
    return r.status == 200 ? std::string("200") : r.body;
  };
  const std::string forgotten = "下载链接不存在或已过期";
  auto a = w.make_job(JobState::Done, 1), b = w.make_job(JobState::Done, 1), c = w.make_job(JobState::Done, 1);
  json::Value a1 = w.download({{"id", a.id}}), a2 = w.download({{"id", a.id}}), a3 = w.download({{"id", a.id}});
  EXPECT_EQ(fetch_status(a1), forgotten);
  EXPECT_EQ(fetch_status(a2), "200");
  EXPECT_EQ(w.snapshots(a.id), 2u);
  json::Value b1 = w.download({{"id", b.id}}), c1 = w.download({{"id", c.id}});
  EXPECT_EQ(fetch_status(a2), forgotten);
  EXPECT_EQ(w.snapshots(a.id), 1u);
  EXPECT_EQ(w.state->downloads->size(), 3u);

  // Cleared through the API, or removed by the desktop.
  EXPECT_EQ(w.send(testing_support::get("/api/doc/clear/" + a.id)).json()["code"], 100);
  EXPECT_EQ(fetch_status(a3), forgotten);
  EXPECT_EQ(w.state->downloads->size(), 2u);
  w.jobs->remove(b.id, "local");
  EXPECT_EQ(fetch_status(b1), forgotten);
  EXPECT_EQ(fetch_status(c1), "200");
  EXPECT_EQ(w.state->downloads->size(), 1u);
}

}  // namespace
