// Writing speed of the program's own exporters and of the engine's for a
// large job.
//
//   build/bench/export [pages=500]
//
// Builds a job-sized Tibetan text (about 1.5 KB of text in 12 lines per
// page) and measures: the Word package of the whole text (docx::build_docx),
// a ZIP of one 120 KB file per page built in memory (zip::build_zip), and
// write_zip reading those files from disk into an archive file. Prints the
// best of several runs, with throughput. Then, through the real engine
// worker (/usr/bin/python3, the source tree's engine), one run each with the
// worker already warm: the searchable PDF of the same number of A4 page
// images at 150 dpi with 12 line boxes each; every text format of the job;
// and the e-book formats of the same pages as a book job would hold them (a
// heading block and two paragraph blocks a page, a Chinese title and file
// name): EPUB, reflowed PDF and layered PDF.
// The pages share one image, which the PDF stores once: the PDF size here is
// the text layer and fonts, not what scanned pages weigh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "export/docx.hpp"
#include "base/json.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"
#include "export/zip.hpp"
#include "build_paths.hpp"

namespace fs = std::filesystem;

namespace {

double best_of(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void report(const char* what, double seconds, size_t bytes) {
  fmt::print("{:<44} {:9.2f} ms  {:8.1f} MB/s  ({:.1f} MB)\n", what, seconds * 1e3,
             static_cast<double>(bytes) / seconds / 1e6, static_cast<double>(bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::string line = "བཀྲ་ཤིས་བདེ་ལེགས། ཐམས་ཅད་མཁྱེན་པ་ལ་ཕྱག་འཚལ་ལོ། & <a>";
  std::string text;
  for (int p = 0; p < pages; ++p) {
    for (int l = 0; l < 12; ++l) text += line + "\n";
    text += "\n";
  }
  fmt::print("export benchmark: {} pages, {:.1f} MB of text\n", pages, static_cast<double>(text.size()) / 1e6);

  size_t docx_size = 0;
  double t = best_of(5, [&] { docx_size = docx::build_docx(text).value().size(); });
  report("docx::build_docx (whole job)", t, text.size());
  fmt::print("{:<44} {:9} bytes\n", "  package size", docx_size);

  std::vector<zip::Entry> entries;
  std::string image(120 * 1024, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
  size_t total = 0;
  for (int p = 1; p <= pages; ++p) {
    entries.push_back({fmt::format("page-{:03}.jpg", p), image});
    total += image.size();
  }
  t = best_of(5, [&] { static_cast<void>(zip::build_zip(entries).value()); });
  report("zip::build_zip (one 120 KB entry per page)", t, total);

  const fs::path dir = fs::temp_directory_path() / ("kelsa-bench-export-" + text::uuid_v4_hex().substr(0, 8));
  fs::create_directories(dir / "in");
  std::vector<fs::path> inputs;
  for (const auto& e : entries) {
    std::ofstream(dir / "in" / e.name, std::ios::binary).write(e.content.data(), e.content.size());
    inputs.push_back(dir / "in" / e.name);
  }
  t = best_of(5, [&] {
    if (auto ec = zip::write_zip(dir / "out.zip", inputs)) fmt::print("write_zip failed: {}\n", ec.message());
  });
  report("zip::write_zip (files on disk, warm cache)", t, total);

  // The engine's exports. Page images: one JPEG made by Pillow, copied per page.
  const fs::path sample = dir / "sample.jpg";
  const std::string make =
      "/usr/bin/python3 -c \"from PIL import Image, ImageDraw; im = Image.new('RGB', (1240, 1754), "
      "'white'); d = ImageDraw.Draw(im); [d.rectangle((100, 100 + i * 120, 1100, 160 + i * 120), "
      "fill='black') for i in range(12)]; im.save('" +
      sample.string() + "', dpi=(150, 150))\"";
  if (std::system(make.c_str()) != 0) {
    fmt::print("engine part skipped: /usr/bin/python3 with Pillow is needed\n");
    fs::remove_all(dir);
    return 0;
  }
  json::Value images = json::Value::array(), texts = json::Value::array(), boxes = json::Value::array();
  json::Value pages_param = json::Value::array();
  for (int p = 1; p <= pages; ++p) {
    const fs::path page_image = dir / fmt::format("page-{:03}.jpg", p);
    fs::copy_file(sample, page_image);
    images.push_back(page_image.string());
    std::string page_text;
    json::Value page_boxes = json::Value::array(), lines = json::Value::array();
    for (int i = 0; i < 12; ++i) {
      page_text += line + "\n";
      json::Value box = {{"h", 60.0}, {"text", line}, {"w", 1000.0}, {"x", 100.0}, {"y", 100.0 + i * 120}};
      lines.push_back({{"bbox", {{"h", 60}, {"w", 1000}, {"x", 100}, {"y", 100 + i * 120}}}, {"text", line}});
      page_boxes.push_back(std::move(box));
    }
    texts.push_back(page_text);
    boxes.push_back(std::move(page_boxes));
    pages_param.push_back({{"index", p}, {"lines", std::move(lines)}, {"text", page_text}});
  }
  auto engine = sidecar::Sidecar::with_account(KELSA_SOURCE_ENGINE_DIR, "/usr/bin/python3", nullptr);
  if (sidecar::CallResult started = engine->call("ping", json::Value()); !started) {
    fmt::print("the engine did not start: {}\n", started.error().message());
    return 1;
  }
  const fs::path pdf = dir / "out.pdf";
  auto start = std::chrono::steady_clock::now();
  sidecar::CallResult r = engine->call(
      "export.pdf", {{"boxes", boxes}, {"images", images}, {"output", pdf.string()}, {"texts", texts}});
  t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    fmt::print("export.pdf failed: {}\n", r.error().message());
  } else {
    fmt::print("{:<44} {:9.2f} s   {:8.1f} pages/s  ({:.1f} MB PDF)\n", "engine export.pdf (searchable PDF)", t,
               pages / t, static_cast<double>(fs::file_size(pdf)) / 1e6);
  }
  for (const char* format : {"txt", "txtPlain", "md", "jsonl", "csv"}) {
    start = std::chrono::steady_clock::now();
    r = engine->call("export.text", {{"format", format}, {"name", "bench.pdf"}, {"pages", pages_param}});
    t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      fmt::print("export.text {} failed: {}\n", format, r.error().message());
      continue;
    }
    fmt::print("{:<44} {:9.2f} ms  ({:.1f} MB of content)\n", fmt::format("engine export.text ({})", format), t * 1e3,
               static_cast<double>(r.value()["content"].get_ref<const std::string&>().size()) / 1e6);
  }

  // The book job's pages: what ocr.document stores, one block per paragraph.
  json::Value book_pages = json::Value::array();
  for (int p = 1; p <= pages; ++p) {
    json::Value blocks = json::Value::array();
    std::string heading = fmt::format("ལེའུ་{}་པ།", p);
    blocks.push_back({{"bbox", {{"h", 90}, {"w", 600}, {"x", 300}, {"y", 100}}},
                      {"kind", "heading"},
                      {"tag", "heading"},
                      {"text", heading}});
    std::string page_text = heading;
    for (int b = 0; b < 2; ++b) {
      std::string block;
      for (int i = 0; i < 6; ++i) block += (i ? "\n" : "") + line;
      blocks.push_back({{"bbox", {{"h", 700}, {"w", 1000}, {"x", 100}, {"y", 250 + b * 750}}},
                        {"kind", "paragraph"},
                        {"tag", "paragraph"},
                        {"text", block}});
      page_text += "\n\n" + block;
    }
    book_pages.push_back(
        {{"blocks", blocks}, {"image", images[p - 1]}, {"index", p}, {"lines", blocks}, {"text", page_text}});
  }
  json::Value files = json::Value::array(
      {{{"id", "job_bench"}, {"mode", "books"}, {"name", "经书.pdf"}, {"pages", book_pages}, {"text", ""}}});
  // The floor of every engine export: a request of the same size that the
  // worker reads and answers at once (an unknown method).
  start = std::chrono::steady_clock::now();
  // Refused by design: only the time to the answer counts.
  static_cast<void>(
      engine->call("export.floor", {{"files", files}, {"format", "epub"}, {"output", ""}, {"title", ""}}));
  t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{:<44} {:9.2f} s   (request of the book exports, unanswered)\n", "  floor: read and refuse the request",
             t);
  for (const char* format : {"epub", "pdf-reflow", "pdf-layered"}) {
    const fs::path out = dir / fmt::format("book-{}", format);
    start = std::chrono::steady_clock::now();
    r = engine->call("export.book",
                     {{"files", files}, {"format", format}, {"output", out.string()}, {"title", "藏文经书第一卷"}});
    t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      fmt::print("export.book {} failed: {}\n", format, r.error().message());
      continue;
    }
    fmt::print("{:<44} {:9.2f} s   {:8.1f} pages/s  ({:.1f} MB)\n", fmt::format("engine export.book ({})", format), t,
               pages / t, static_cast<double>(fs::file_size(out)) / 1e6);
  }
  engine->shutdown();
  fs::remove_all(dir);
  return 0;
}
