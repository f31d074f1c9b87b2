// Engine throughput and accuracy on generated Tibetan pages.
//
// Generates one fixture set with the engine's own generator (book pages,
// clean pecha leaves and the same leaves degraded like a worn woodblock
// print, each with its source text), then for each set prints
//   - pages per second through the bridge: the woodblock pipeline
//     (layout.auto + ocr.page) and the book pipeline (ocr.document),
//   - pages per second of a loop of the bare `tesseract IMG OUT -l bod`,
//   - their ratio, and
//   - the character error rate of both texts against the source
//     (code points, white space removed, summed over the set).
//
// With --repeat N each measurement is taken N times and the fastest kept
// (other work on the machine only ever slows a run down).
//
// Then worn book pages (several Uchen faces, each page spoilt in one way or
// in all ways at once, at three strengths): one table per set, the tuning
// set (faces and seed the engine was adjusted on) and the held-back set
// (faces and seed it never was), with a row per kind and strength giving
// the character error rate of both pipelines and of the bare command on
// the same pages, the pages our pipelines left empty where the bare command
// read text, and the pages where we did worse than the bare command by
// more than one point. --worn none|tuning|held-back|both chooses the sets.
//
//   build/bench/engine [--engine-dir DIR] [--pecha-pages N] [--repeat N] [--worn SETS] [--out DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine.hpp"
#include "json.hpp"
#include "sidecar.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Code points without white space: where a recogniser puts spaces is not a
// reading error in Tibetan, which separates syllables with the tsheg.
std::u32string normalise(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int len;
    if (c < 0x80) cp = c, len = 1;
    else if ((c >> 5) == 6) cp = c & 0x1F, len = 2;
    else if ((c >> 4) == 14) cp = c & 0x0F, len = 3;
    else cp = c & 0x07, len = 4;
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    bool space = cp == ' ' || cp == '\n' || cp == '\r' || cp == '\t' || cp == 0x0B || cp == 0x0C || cp == 0x85 ||
                 cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                 cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) out.push_back(cp);
  }
  return out;
}

size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

struct Errors {
  size_t distance = 0;
  size_t length = 0;
  void add(const std::string& source, const std::string& recognised) {
    auto ref = normalise(source);
    distance += edit_distance(ref, normalise(recognised));
    length += ref.size();
  }
  double rate() const { return length ? static_cast<double>(distance) / static_cast<double>(length) : 0.0; }
};

struct Page {
  std::string kind, style;
  fs::path image, text;
  std::string set, degradation;
  int strength = 0;
};

struct Measure {
  size_t pages = 0;
  double seconds = 0;
  size_t failures = 0;
  Errors errors;
  double pps() const { return seconds > 0 ? static_cast<double>(pages) / seconds : 0.0; }
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench engine: %s\n", message.c_str());
  std::exit(1);
}

Measure run_bridge(sidecar::Sidecar& bridge, const std::vector<Page>& pages, bool woodblock, const fs::path& work,
                   std::vector<std::string>* texts = nullptr) {
  Measure m;
  int index = 0;
  for (const auto& page : pages) {
    ++index;
    std::string text;
    auto start = Clock::now();
    if (woodblock) {
      fs::path crops = work / fmt::format("crops-{}-{}-{}", page.style, page.kind, index);
      fs::create_directories(crops);
      auto layout = bridge.call_with_timeout("layout.auto",
                                             {{"image", page.image.string()},
                                              {"outDir", crops.string()},
                                              {"pageIndex", index},
                                              {"maxPagePixels", 120000000}},
                                             std::chrono::seconds(120));
      if (!layout) {
        ++m.failures;
        std::fprintf(stderr, "layout.auto %s: %s\n", page.image.c_str(), layout.error().display().c_str());
        continue;
      }
      auto r = bridge.call("ocr.page", {{"image", page.image.string()},
                                        {"cropsDir", crops.string()},
                                        {"pageIndex", index},
                                        {"layout", layout.value()}});
      if (!r) {
        ++m.failures;
        std::fprintf(stderr, "ocr.page %s: %s\n", page.image.c_str(), r.error().display().c_str());
        continue;
      }
      text = r.value().value("text", "");
    } else {
      auto r = bridge.call("ocr.document", {{"image", page.image.string()}, {"pageIndex", index}});
      if (!r) {
        ++m.failures;
        std::fprintf(stderr, "ocr.document %s: %s\n", page.image.c_str(), r.error().display().c_str());
        continue;
      }
      text = r.value().value("text", "");
    }
    m.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++m.pages;
    m.errors.add(read_file(page.text), text);
    if (texts) texts->push_back(text);
  }
  return m;
}

Measure run_tesseract(const std::vector<Page>& pages, const fs::path& work, std::vector<std::string>* texts = nullptr) {
  Measure m;
  int index = 0;
  for (const auto& page : pages) {
    fs::path base = work / fmt::format("tess-{}-{}-{}", page.kind, page.style, ++index);
    std::string command = fmt::format("tesseract {} {} -l bod >/dev/null 2>&1", shell_quote(page.image.string()),
                                      shell_quote(base.string()));
    auto start = Clock::now();
    int status = std::system(command.c_str());
    m.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0) {
      ++m.failures;
      if (texts) texts->push_back("");
      continue;
    }
    ++m.pages;
    std::string text = read_file(base.string() + ".txt");
    m.errors.add(read_file(page.text), text);
    if (texts) texts->push_back(text);
  }
  return m;
}

double page_rate(const std::string& source, const std::string& text) {
  Errors e;
  e.add(source, text);
  return e.rate();
}

bool blank(const std::string& text) { return normalise(text).empty(); }

// One row of a worn set: our two pipelines and the bare command on the same pages.
struct WornRow {
  Errors pecha, books, bare;
  size_t pages = 0, empty_pecha = 0, empty_books = 0, worse_pecha = 0, worse_books = 0;
  double worst_pecha = -100, worst_books = -100;  // our rate minus the bare one, in points
  double seconds_pecha = 0, seconds_books = 0, seconds_bare = 0;
  void add(const WornRow& o) {
    pecha.distance += o.pecha.distance, pecha.length += o.pecha.length;
    books.distance += o.books.distance, books.length += o.books.length;
    bare.distance += o.bare.distance, bare.length += o.bare.length;
    pages += o.pages, empty_pecha += o.empty_pecha, empty_books += o.empty_books;
    worse_pecha += o.worse_pecha, worse_books += o.worse_books;
    worst_pecha = std::max(worst_pecha, o.worst_pecha), worst_books = std::max(worst_books, o.worst_books);
    seconds_pecha += o.seconds_pecha, seconds_books += o.seconds_books, seconds_bare += o.seconds_bare;
  }
};

WornRow run_worn(sidecar::Sidecar& bridge, const std::vector<Page>& pages, const fs::path& work) {
  WornRow row;
  std::vector<std::string> pecha, books, bare;
  Measure mp = run_bridge(bridge, pages, true, work, &pecha);
  Measure mb = run_bridge(bridge, pages, false, work, &books);
  Measure mt = run_tesseract(pages, work, &bare);
  row.seconds_pecha = mp.seconds, row.seconds_books = mb.seconds, row.seconds_bare = mt.seconds;
  if (pecha.size() != pages.size() || books.size() != pages.size()) die("a worn page failed in our pipeline");
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string source = read_file(pages[i].text);
    row.pecha.add(source, pecha[i]);
    row.books.add(source, books[i]);
    row.bare.add(source, bare[i]);
    ++row.pages;
    double b = 100 * page_rate(source, bare[i]);
    double p = 100 * page_rate(source, pecha[i]) - b;
    double k = 100 * page_rate(source, books[i]) - b;
    if (blank(pecha[i]) && !blank(bare[i])) ++row.empty_pecha;
    if (blank(books[i]) && !blank(bare[i])) ++row.empty_books;
    if (p > 1.0) ++row.worse_pecha;
    if (k > 1.0) ++row.worse_books;
    row.worst_pecha = std::max(row.worst_pecha, p);
    row.worst_books = std::max(row.worst_books, k);
  }
  return row;
}

void print_worn_row(const std::string& label, const WornRow& r) {
  auto pps = [&](double s) { return s > 0 ? static_cast<double>(r.pages) / s : 0.0; };
  std::printf("%-18s %4zu %8.2f%% %8.2f%% %8.2f%% %6zu/%-3zu %6zu/%-3zu %+7.1f/%+-6.1f %6.2f %6.2f %6.2f\n", label.c_str(),
              r.pages, 100 * r.pecha.rate(), 100 * r.books.rate(), 100 * r.bare.rate(), r.empty_pecha,
              r.empty_books, r.worse_pecha, r.worse_books, r.worst_pecha, r.worst_books, pps(r.seconds_pecha),
              pps(r.seconds_books), pps(r.seconds_bare));
}

void worn_table(sidecar::Sidecar& bridge, const std::string& name, const std::vector<Page>& pages,
                const fs::path& work) {
  std::map<std::pair<std::string, int>, std::vector<Page>> cells;
  std::vector<std::string> kinds;
  for (const auto& p : pages) {
    if (std::find(kinds.begin(), kinds.end(), p.degradation) == kinds.end()) kinds.push_back(p.degradation);
    cells[{p.degradation, p.strength}].push_back(p);
  }
  std::printf("\nworn book pages, %s set (%zu pages)\n", name.c_str(), pages.size());
  std::printf("%-18s %4s %9s %9s %9s %10s %10s %14s %6s %6s %6s\n", "kind strength", "n", "pecha", "books", "bare",
              "empty p/b", "worse p/b", "worst p/b pts", "p p/s", "b p/s", "bare");
  WornRow all, harshest;
  for (const auto& kind : kinds) {
    for (int strength = 1; strength <= 3; ++strength) {
      auto it = cells.find({kind, strength});
      if (it == cells.end()) continue;
      WornRow row = run_worn(bridge, it->second, work);
      print_worn_row(fmt::format("{} {}", kind, strength), row);
      all.add(row);
      if (strength == 3) harshest.add(row);
    }
  }
  print_worn_row("all", all);
  print_worn_row("harshest (3)", harshest);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> engine_dir_arg, out_arg;
  int pecha_pages = 4;
  int repeat = 1;
  std::string worn = "both";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--engine-dir" && i + 1 < argc) engine_dir_arg = argv[++i];
    else if (a == "--out" && i + 1 < argc) out_arg = argv[++i];
    else if (a == "--pecha-pages" && i + 1 < argc) pecha_pages = std::atoi(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--worn" && i + 1 < argc) worn = argv[++i];
    else die("usage: engine [--engine-dir DIR] [--pecha-pages N] [--repeat N] [--worn none|tuning|held-back|both] [--out DIR]");
  }
  fs::path engine_dir = engine_dir_arg ? *engine_dir_arg : engine::engine_dir(std::nullopt);
  if (!fs::is_regular_file(engine_dir / "worker.py")) die("no worker.py in " + engine_dir.string());
  fs::path generator = engine_dir / "tests" / "make_fixtures.py";
  if (!fs::is_regular_file(generator)) die("no fixture generator at " + generator.string());

  fs::path out;
  if (out_arg) {
    out = *out_arg;
    fs::create_directories(out);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "kelsa-bench-engine-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("cannot make a temporary folder");
    out = tmpl;
  }
  std::string python = engine::python_bin(engine_dir);

  auto gen_start = Clock::now();
  std::string command = fmt::format("{} {} --out {} --pecha-pages {} --worn {} >/dev/null", shell_quote(python),
                                    shell_quote(generator.string()), shell_quote((out / "fixtures").string()),
                                    pecha_pages, shell_quote(worn));
  if (std::system(command.c_str()) != 0) die("fixture generation failed: " + command);
  double gen_seconds = std::chrono::duration<double>(Clock::now() - gen_start).count();
  auto manifest = json::parse(read_file(out / "fixtures" / "manifest.json"));
  std::map<std::string, std::vector<Page>> sets;
  std::map<std::string, std::vector<Page>> worn_sets;
  for (const auto& p : manifest["pages"]) {
    Page page{p["kind"], p["style"], fs::path(p["image"].get<std::string>()), fs::path(p["text"].get<std::string>()),
              "", "", 0};
    if (page.image.is_relative()) page.image = out / "fixtures" / page.image;
    if (page.text.is_relative()) page.text = out / "fixtures" / page.text;
    if (p.contains("set")) {
      page.set = p["set"];
      page.degradation = p["degradation"];
      page.strength = p["strength"];
      worn_sets[page.set].push_back(page);
      continue;
    }
    sets[page.kind + " " + page.style].push_back(page);
  }

  auto bridge = sidecar::Sidecar::with_account(engine_dir, python, nullptr);
  auto t0 = Clock::now();
  auto ping = bridge->call("ping", nullptr);
  if (!ping) die("ping: " + ping.error().display());
  double start_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Loads the model and whatever each pipeline imports lazily; not counted.
  auto t1 = Clock::now();
  const auto& warm = sets.begin()->second.front();
  auto warm_up = bridge->call("ocr.document", {{"image", warm.image.string()}, {"pageIndex", 1}});
  if (!warm_up) die("warm-up ocr.document: " + warm_up.error().display());
  double warm_seconds = std::chrono::duration<double>(Clock::now() - t1).count();
  if (sets.count("pecha clean")) {
    fs::create_directories(out / "warm");
    run_bridge(*bridge, {sets["pecha clean"].front()}, true, out / "warm");
  }

  std::printf("engine bench: python %s, engine %s\n", python.c_str(), engine_dir.c_str());
  std::printf("fixtures generated in %.1f s (%s); worker start + ping %.3f s; first page (model load) %.2f s\n\n",
              gen_seconds, (out / "fixtures").c_str(), start_seconds, warm_seconds);
  std::printf("%-16s %-28s %5s %10s %10s %8s %9s %9s\n", "pages", "our pipeline", "n", "ours p/s", "bare p/s",
              "ratio", "our CER", "bare CER");

  struct Row {
    std::string set;
    bool woodblock;
  };
  std::vector<Row> rows = {{"pecha clean", true},    {"pecha clean", false}, {"pecha degraded", true},
                           {"pecha degraded", false}, {"book clean", false}};
  std::map<std::string, Measure> bare;
  for (const auto& row : rows) {
    auto it = sets.find(row.set);
    if (it == sets.end()) continue;
    Measure ours = run_bridge(*bridge, it->second, row.woodblock, out);
    for (int r = 1; r < repeat; ++r) {
      ours.seconds = std::min(ours.seconds, run_bridge(*bridge, it->second, row.woodblock, out).seconds);
    }
    if (!bare.count(row.set)) {
      bare[row.set] = run_tesseract(it->second, out);
      for (int r = 1; r < repeat; ++r) {
        bare[row.set].seconds = std::min(bare[row.set].seconds, run_tesseract(it->second, out).seconds);
      }
    }
    const Measure& b = bare[row.set];
    double ratio = b.pps() > 0 ? ours.pps() / b.pps() : 0.0;
    std::printf("%-16s %-28s %5zu %10.2f %10.2f %7.2fx %8.2f%% %8.2f%%%s\n", row.set.c_str(),
                row.woodblock ? "layout.auto + ocr.page" : "ocr.document", ours.pages, ours.pps(), b.pps(), ratio,
                100 * ours.errors.rate(), 100 * b.errors.rate(),
                ours.failures || b.failures ? fmt::format("  ({} failed)", ours.failures + b.failures).c_str() : "");
  }
  for (const char* name : {"tuning", "held-back"}) {
    auto it = worn_sets.find(name);
    if (it != worn_sets.end()) worn_table(*bridge, name, it->second, out);
  }
  if (!worn_sets.empty()) {
    std::printf("\ncolumns: character error rate of layout.auto + ocr.page (pecha), ocr.document (books) and the bare\n"
                "command; pages left empty where the bare command read text; pages more than 1 point worse than the\n"
                "bare command and the largest such difference (points); pages per second of each\n");
  }
  bridge->shutdown();
  if (!out_arg) fs::remove_all(out);
  return 0;
}
