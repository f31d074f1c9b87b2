// Engine throughput and accuracy on generated Tibetan pages.
//
// Generates one fixture set with the engine's own generator (book pages,
// clean pecha leaves and the same leaves degraded like a worn woodblock
// print, each with its source text), then for each set prints
//   - pages per second through the bridge: the woodblock pipeline
//     (layout.auto + ocr.page) and the book pipeline (ocr.document),
//   - pages per second of a loop of the bare `tesseract IMG stdout -l bod`,
//   - their ratio, and
//   - the character error rate of both texts against the source
//     (code points, white space removed, summed over the set).
//
// The bare command runs with OMP_THREAD_LIMIT=1, as our worker runs
// Tesseract: OpenMP's busy-waiting threads otherwise take every core of a
// loaded machine and the comparison says more about the load than about
// either pipeline. Our worker reads up to four lines side by side; the CPU
// seconds per page of both are printed beside the wall-clock figures.
//
// The three take turns page by page (the bare command, then ours), so that
// all of them meet the machine at the same speed: it drifts by a tenth to a
// quarter over minutes. With --repeat N every timing is taken N times and
// the median kept; the load average at the start and the end is printed,
// since other work on the machine can swing the figures several-fold.
//
// Then worn book pages (several Uchen faces, each page spoilt in one way or
// in all ways at once, at three strengths): one table per set, the tuning
// set (faces and seed the engine was adjusted on) and the held-back set
// (faces and seed it never was), with a row per kind and strength giving
// the character error rate of both pipelines and of the bare command on
// the same pages, the pages our pipelines left empty where the bare command
// read text, and the pages where we did worse than the bare command by
// more than one point (listed by name under the table). --worn
// none|tuning|held-back|both chooses the sets.
//
//   build/bench/engine [--engine-dir DIR] [--pecha-pages N] [--repeat N] [--worn SETS] [--out DIR]
#include <sys/resource.h>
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

#include "engine/interpreter.hpp"
#include "base/json.hpp"
#include "engine/sidecar.hpp"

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
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string load_average() {
  std::string s = read_file("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a.empty() ? "unknown" : fmt::format("{} {} {}", a, b, c);
}

// CPU seconds (user + system) a process has used so far, all its threads.
double process_cpu_seconds(uint32_t pid) {
  if (pid == 0) return 0;
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state is the 3rd field of the line; utime and stime the 14th and 15th.
  for (int n = 3; n <= 15 && in >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Code points without white space: where a recogniser puts spaces is not a
// reading error in Tibetan, which separates syllables with the tsheg.
std::u32string normalise(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int len;
    if (c < 0x80)
      cp = c, len = 1;
    else if ((c >> 5) == 6)
      cp = c & 0x1F, len = 2;
    else if ((c >> 4) == 14)
      cp = c & 0x0F, len = 3;
    else
      cp = c & 0x07, len = 4;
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
  void add(const Errors& o) { distance += o.distance, length += o.length; }
  double rate() const { return length ? static_cast<double>(distance) / static_cast<double>(length) : 0.0; }
};

double page_rate(const std::string& source, const std::string& text) {
  Errors e;
  e.add(source, text);
  return e.rate();
}

bool blank(const std::string& text) { return normalise(text).empty(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Page {
  std::string kind, style;
  fs::path image, text;
  std::string set, degradation, face;
  int strength = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench engine: %s\n", message.c_str());
  std::exit(1);
}

enum class Pipeline { Pecha, Books, Bare };

// One pass of one pipeline over pages: the texts, wall-clock and CPU seconds.
struct Pass {
  std::vector<std::string> texts;
  double seconds = 0, cpu_seconds = 0;
  size_t failures = 0;
};

std::string read_with_bridge(sidecar::Sidecar& bridge, const Page& page, int index, bool woodblock,
                             const fs::path& work, size_t& failures) {
  if (!woodblock) {
    auto r = bridge.call("ocr.document", {{"image", page.image.string()}, {"pageIndex", index}});
    if (!r) {
      ++failures;
      std::fprintf(stderr, "ocr.document %s: %s\n", page.image.c_str(), r.error().message().c_str());
      return "";
    }
    return r.value().value("text", "");
  }
  fs::path crops = work / fmt::format("crops-{}", index);
  fs::create_directories(crops);
  auto layout = bridge.call_with_timeout(
      "layout.auto",
      {{"image", page.image.string()}, {"outDir", crops.string()}, {"pageIndex", index}, {"maxPagePixels", 120000000}},
      std::chrono::seconds(120));
  std::string text;
  if (!layout) {
    ++failures;
    std::fprintf(stderr, "layout.auto %s: %s\n", page.image.c_str(), layout.error().message().c_str());
  } else {
    auto r = bridge.call("ocr.page", {{"image", page.image.string()},
                                      {"cropsDir", crops.string()},
                                      {"pageIndex", index},
                                      {"layout", layout.value()}});
    if (!r) {
      ++failures;
      std::fprintf(stderr, "ocr.page %s: %s\n", page.image.c_str(), r.error().message().c_str());
    } else {
      text = r.value().value("text", "");
    }
  }
  fs::remove_all(crops);
  return text;
}

std::string read_bare(const Page& page, size_t& failures) {
  std::string command = fmt::format("OMP_THREAD_LIMIT=1 tesseract {} stdout -l bod 2>/dev/null",
                                    shell_quote(page.image.string()));
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ++failures;
    return "";
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  if (pclose(pipe) != 0) ++failures;
  return text;
}

// One call of one pipeline on one page, added to its pass.
void read_timed(sidecar::Sidecar& bridge, const Page& page, int index, Pipeline pipeline, const fs::path& work,
                Pass& pass) {
  auto start = Clock::now();
  double cpu_start = pipeline == Pipeline::Bare ? children_cpu_seconds() : process_cpu_seconds(bridge.pid());
  std::string text = pipeline == Pipeline::Bare
                         ? read_bare(page, pass.failures)
                         : read_with_bridge(bridge, page, index, pipeline == Pipeline::Pecha, work, pass.failures);
  pass.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  pass.cpu_seconds += (pipeline == Pipeline::Bare ? children_cpu_seconds() : process_cpu_seconds(bridge.pid())) -
                      cpu_start;
  pass.texts.push_back(std::move(text));
}


using Passes = std::map<Pipeline, Pass>;

// The book pipeline reads a copy of each page: the worker keeps the last
// page it analysed, and would otherwise take the woodblock pipeline's
// analysis of the same file, read just before, for free.
std::vector<Page> copies_for_books(const std::vector<Page>& pages, const fs::path& work) {
  fs::path dir = work / "books-copies";
  fs::create_directories(dir);
  std::vector<Page> copies = pages;
  for (size_t i = 0; i < copies.size(); ++i) {
    copies[i].image = dir / fmt::format("{}-{}", i + 1, pages[i].image.filename().string());
    fs::copy_file(pages[i].image, copies[i].image, fs::copy_options::overwrite_existing);
  }
  return copies;
}

// One pass of every pipeline, taking turns page by page: the machine's speed
// drifts by a tenth to a quarter over minutes (the bare command's processor
// time for the same page with it), and pipelines timed one after the other
// compared two different machines.
Passes run_in_turn(sidecar::Sidecar& bridge, const std::vector<Page>& pages, const std::vector<Page>& book_copies,
                   const fs::path& work) {
  Passes passes;
  for (size_t i = 0; i < pages.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    read_timed(bridge, pages[i], index, Pipeline::Bare, work, passes[Pipeline::Bare]);
    read_timed(bridge, pages[i], index, Pipeline::Pecha, work, passes[Pipeline::Pecha]);
    read_timed(bridge, book_copies[i], index, Pipeline::Books, work, passes[Pipeline::Books]);
  }
  return passes;
}

// The texts of the first pass and, per pipeline, the median timings of all `repeat` passes.
Passes run_timed(sidecar::Sidecar& bridge, const std::vector<Page>& pages, const fs::path& work, int repeat) {
  std::vector<Page> copies = copies_for_books(pages, work);
  Passes first = run_in_turn(bridge, pages, copies, work);
  std::map<Pipeline, std::vector<double>> seconds, cpu;
  for (auto& [p, pass] : first) seconds[p].push_back(pass.seconds), cpu[p].push_back(pass.cpu_seconds);
  for (int r = 1; r < repeat; ++r) {
    for (auto& [p, pass] : run_in_turn(bridge, pages, copies, work)) {
      seconds[p].push_back(pass.seconds);
      cpu[p].push_back(pass.cpu_seconds);
      first[p].failures += pass.failures;
    }
  }
  for (auto& [p, pass] : first) {
    pass.seconds = median(seconds[p]);
    pass.cpu_seconds = median(cpu[p]);
  }
  return first;
}

struct Speed {
  size_t pages = 0;
  double seconds = 0, cpu = 0;
  double pps() const { return seconds > 0 ? static_cast<double>(pages) / seconds : 0.0; }
  double cpu_per_page() const { return pages ? cpu / static_cast<double>(pages) : 0.0; }
};

std::string speed_line(const char* name, const Speed& ours, const Speed& bare) {
  double ratio = bare.pps() > 0 ? ours.pps() / bare.pps() : 0.0;
  return fmt::format("{:<7} {:7.2f} p/s against bare {:5.2f} p/s: {:5.2f}x   CPU {:5.2f} s/page against {:5.2f}", name,
                     ours.pps(), bare.pps(), ratio, ours.cpu_per_page(), bare.cpu_per_page());
}

// One row of a worn set: our two pipelines and the bare command on the same pages.
struct WornRow {
  Errors pecha, books, bare;
  size_t pages = 0, empty_pecha = 0, empty_books = 0, worse_pecha = 0, worse_books = 0;
  double worst_pecha = -100, worst_books = -100;  // our rate minus the bare one, in points
  void add(const WornRow& o) {
    pecha.add(o.pecha), books.add(o.books), bare.add(o.bare);
    pages += o.pages, empty_pecha += o.empty_pecha, empty_books += o.empty_books;
    worse_pecha += o.worse_pecha, worse_books += o.worse_books;
    worst_pecha = std::max(worst_pecha, o.worst_pecha), worst_books = std::max(worst_books, o.worst_books);
  }
};

void print_worn_row(const std::string& label, const WornRow& r) {
  std::printf("%-14s %3zu %8.2f%% %8.2f%% %8.2f%% %5zu/%-3zu %5zu/%-3zu %+7.1f/%+-6.1f\n", label.c_str(), r.pages,
              100 * r.bare.rate(), 100 * r.pecha.rate(), 100 * r.books.rate(), r.empty_pecha, r.empty_books,
              r.worse_pecha, r.worse_books, r.worst_pecha, r.worst_books);
}

void worn_table(sidecar::Sidecar& bridge, const std::string& name, const std::vector<Page>& pages, const fs::path& work,
                int repeat) {
  Passes passes = run_timed(bridge, pages, work, repeat);
  const auto& pecha = passes[Pipeline::Pecha].texts;
  const auto& books = passes[Pipeline::Books].texts;
  const auto& bare = passes[Pipeline::Bare].texts;

  std::map<std::pair<std::string, int>, WornRow> cells;
  std::vector<std::string> kinds, worse;
  for (size_t i = 0; i < pages.size(); ++i) {
    const Page& page = pages[i];
    if (std::find(kinds.begin(), kinds.end(), page.degradation) == kinds.end()) kinds.push_back(page.degradation);
    WornRow& row = cells[{page.degradation, page.strength}];
    std::string source = read_file(page.text);
    row.pecha.add(source, pecha[i]);
    row.books.add(source, books[i]);
    row.bare.add(source, bare[i]);
    ++row.pages;
    double b = 100 * page_rate(source, bare[i]);
    double p = 100 * page_rate(source, pecha[i]);
    double k = 100 * page_rate(source, books[i]);
    if (blank(pecha[i]) && !blank(bare[i])) ++row.empty_pecha;
    if (blank(books[i]) && !blank(bare[i])) ++row.empty_books;
    if (p - b > 1.0) ++row.worse_pecha;
    if (k - b > 1.0) ++row.worse_books;
    row.worst_pecha = std::max(row.worst_pecha, p - b);
    row.worst_books = std::max(row.worst_books, k - b);
    if (p - b > 1.0 || k - b > 1.0) {
      worse.push_back(fmt::format("  {:<28} bare {:6.2f}%  pecha {:6.2f}%{}  books {:6.2f}%{}",
                                  page.image.filename().string(), b, p, p - b > 1.0 ? " *" : "  ", k,
                                  k - b > 1.0 ? " *" : "  "));
    }
  }

  std::printf("\nworn book pages, %s set (%zu pages; load %s)\n", name.c_str(), pages.size(), load_average().c_str());
  std::printf("%-14s %3s %9s %9s %9s %9s %9s %14s\n", "kind strength", "n", "bare", "pecha", "books", "empty p/b",
              "worse p/b", "worst p/b pts");
  WornRow all, harshest;
  for (const auto& kind : kinds) {
    for (int strength = 1; strength <= 3; ++strength) {
      auto it = cells.find({kind, strength});
      if (it == cells.end()) continue;
      print_worn_row(fmt::format("{} {}", kind, strength), it->second);
      all.add(it->second);
      if (strength == 3) harshest.add(it->second);
    }
  }
  print_worn_row("all", all);
  print_worn_row("harshest (3)", harshest);
  if (!worse.empty()) {
    std::printf("pages more than 1 point worse than the bare command (* marks the pipeline):\n");
    for (const auto& line : worse) std::printf("%s\n", line.c_str());
  }
  auto speed = [&](Pipeline p) { return Speed{pages.size(), passes[p].seconds, passes[p].cpu_seconds}; };
  std::printf("speed on this set, median of %d:\n  %s\n  %s\n", repeat,
              speed_line("pecha", speed(Pipeline::Pecha), speed(Pipeline::Bare)).c_str(),
              speed_line("books", speed(Pipeline::Books), speed(Pipeline::Bare)).c_str());
  size_t failures = 0;
  for (const auto& [_, pass] : passes) failures += pass.failures;
  if (failures) std::printf("  (%zu calls failed, see standard error)\n", failures);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> engine_dir_arg, out_arg;
  int pecha_pages = 4;
  int repeat = 1;
  std::string worn = "both";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--engine-dir" && i + 1 < argc)
      engine_dir_arg = argv[++i];
    else if (a == "--out" && i + 1 < argc)
      out_arg = argv[++i];
    else if (a == "--pecha-pages" && i + 1 < argc)
      pecha_pages = std::atoi(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--worn" && i + 1 < argc)
      worn = argv[++i];
    else
      die("usage: engine [--engine-dir DIR] [--pecha-pages N] [--repeat N] [--worn none|tuning|held-back|both] [--out "
          "DIR]");
  }
  if (worn != "none" && worn != "tuning" && worn != "held-back" && worn != "both")
    die("--worn: none, tuning, held-back or both");
  fs::path engine_dir = engine_dir_arg ? *engine_dir_arg : interpreter::engine_dir(std::nullopt);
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
  std::string python = interpreter::python_bin(engine_dir);
  std::string load_at_start = load_average();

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
    Page page{
        p["kind"], p["style"], fs::path(p["image"].get<std::string>()), fs::path(p["text"].get<std::string>()), "", "",
        "",        0};
    if (page.image.is_relative()) page.image = out / "fixtures" / page.image;
    if (page.text.is_relative()) page.text = out / "fixtures" / page.text;
    if (p.contains("set")) {
      page.set = p["set"];
      page.degradation = p["degradation"];
      page.face = p["face"];
      page.strength = p["strength"];
      worn_sets[page.set].push_back(page);
      continue;
    }
    sets[page.kind + " " + page.style].push_back(page);
  }

  auto bridge = sidecar::Sidecar::with_account(engine_dir, python, nullptr);
  auto t0 = Clock::now();
  auto ping = bridge->call("ping", nullptr);
  if (!ping) die("ping: " + ping.error().message());
  double start_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Loads the model and whatever each pipeline imports lazily; not counted.
  auto t1 = Clock::now();
  const auto& warm = sets.begin()->second.front();
  auto warm_up = bridge->call("ocr.document", {{"image", warm.image.string()}, {"pageIndex", 1}});
  if (!warm_up) die("warm-up ocr.document: " + warm_up.error().message());
  double warm_seconds = std::chrono::duration<double>(Clock::now() - t1).count();
  if (sets.contains("pecha clean")) {
    size_t warm_failures = 0;
    read_with_bridge(*bridge, sets["pecha clean"].front(), 1, true, out / "warm", warm_failures);
  }

  std::printf("engine bench: python %s, engine %s\n", python.c_str(), engine_dir.c_str());
  std::printf("fixtures generated in %.1f s (%s); worker start + ping %.3f s; first page (model load) %.2f s\n",
              gen_seconds, (out / "fixtures").c_str(), start_seconds, warm_seconds);
  std::printf(
      "bare command: OMP_THREAD_LIMIT=1 tesseract IMG stdout -l bod (our worker runs Tesseract with OpenMP\n"
      "at one thread too, and reads up to four lines side by side); timings: median of %d; load %s\n\n",
      repeat, load_at_start.c_str());
  std::printf("%-16s %-24s %3s %8s %8s %7s %8s %8s %9s %9s\n", "pages", "our pipeline", "n", "ours p/s", "bare p/s",
              "ratio", "ours CPU", "bare CPU", "our CER", "bare CER");

  struct Row {
    std::string set;
    Pipeline pipeline;
  };
  std::vector<Row> rows = {{"pecha clean", Pipeline::Pecha},    {"pecha clean", Pipeline::Books},
                           {"pecha degraded", Pipeline::Pecha}, {"pecha degraded", Pipeline::Books},
                           {"book clean", Pipeline::Books},     {"book clean", Pipeline::Pecha}};
  std::map<std::string, Passes> by_set;
  for (const auto& row : rows) {
    auto it = sets.find(row.set);
    if (it == sets.end()) continue;
    const auto& pages = it->second;
    if (!by_set.contains(row.set)) by_set[row.set] = run_timed(*bridge, pages, out, repeat);
    const Pass& ours = by_set[row.set][row.pipeline];
    const Pass& b = by_set[row.set][Pipeline::Bare];
    Errors ours_errors, bare_errors;
    double worst = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      std::string source = read_file(pages[i].text);
      ours_errors.add(source, ours.texts[i]);
      bare_errors.add(source, b.texts[i]);
      worst = std::max(worst, page_rate(source, ours.texts[i]));
    }
    Speed o{pages.size(), ours.seconds, ours.cpu_seconds}, t{pages.size(), b.seconds, b.cpu_seconds};
    std::printf("%-16s %-24s %3zu %8.2f %8.2f %6.2fx %8.2f %8.2f %8.2f%% %8.2f%%  worst page %.2f%%%s\n",
                row.set.c_str(), row.pipeline == Pipeline::Pecha ? "layout.auto + ocr.page" : "ocr.document",
                pages.size(), o.pps(), t.pps(), t.pps() > 0 ? o.pps() / t.pps() : 0.0, o.cpu_per_page(),
                t.cpu_per_page(), 100 * ours_errors.rate(), 100 * bare_errors.rate(), 100 * worst,
                ours.failures || b.failures ? fmt::format("  ({} failed)", ours.failures + b.failures).c_str() : "");
  }
  std::printf("(CPU: seconds of processor time per page, all threads)\n");
  for (const char* name : {"tuning", "held-back"}) {
    auto it = worn_sets.find(name);
    if (it != worn_sets.end()) worn_table(*bridge, name, it->second, out, repeat);
  }
  if (!worn_sets.empty()) {
    std::printf(
        "\ncolumns: character error rate of the bare command, of layout.auto + ocr.page (pecha) and of\n"
        "ocr.document (books); pages left empty where the bare command read text; pages more than 1 point\n"
        "worse than the bare command and the largest difference (points)\n");
  }
  std::printf("load at the end: %s\n", load_average().c_str());
  bridge->shutdown();
  if (!out_arg) fs::remove_all(out);
  return 0;
}
