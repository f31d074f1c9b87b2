// What the page's busiest commands cost on a large store, beside their floor:
// a store of 2,000 jobs plus one job of 500 recognised pages.
//   list_jobs                      (the history screen's 2 s poll)
//   get_job on the 500-page job    (the workspace's 1.5 s poll) vs. the bare
//                                  serialisation of the same record
//   save_page_text on it           (one page changed, whole job.json rewritten)
//   reading a text argument        (a page's text at its 5 MB cap, as the
//                                  dispatcher hands it to save_page_text)
// Usage: build/bench/commands [jobs=2000] [pages=500]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "startup/app_state.hpp"
#include "commands/commands.hpp"
#include "commands/job_commands.hpp"
#include "store/jobs/jobs.hpp"
#include "base/json.hpp"
#include "engine/runner.hpp"
#include "base/text.hpp"
#include "../tests/support/job_totals.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 20 lines of 12 syllables a page, as this benchmark has always measured
// (build/bench/store_scale measures a book of denser pages).
constexpr int kLinesPerPage = 20;

// Every entry is made of letters of three UTF-8 bytes and is at least 12 bytes long; the length of
// the text argument in main relies on both. tibetan_line takes its remainder by 10, so the number
// of entries and that 10 must change together.
const std::string kSyllables[] = {"བཀྲ་", "ཤིས་", "བདེ་", "ལེགས་", "སངས་", "རྒྱས་", "ཆོས་", "ཚོགས་", "བྱང་", "ཆུབ་"};

// Steps through the table by 7, which shares no factor with 10, so all ten syllables come up
// before one repeats: seed 3 gives entries 3, 0, 7, 4 and so on. The same seed gives the same text
// on every run.
std::string tibetan_line(size_t syllables, size_t seed) {
  std::string s;
  for (size_t i = 0; i < syllables; ++i) s += kSyllables[(seed + i * 7) % 10];
  return s;
}

// The number n sets only the name and the creation time, one second apart per record; the id is
// random. An unrecognised record is marked Failed, yet its pages are Done and carry a short text
// without lines, which keeps the many small jobs light.
jobs::JobRecord make_record(size_t n, uint32_t pages, bool recognised) {
  jobs::JobRecord r;
  r.id = "job_" + text::uuid_v4_hex();
  r.owner = "local";
  r.name = fmt::format("document-{:04}.pdf", n);
  r.state = recognised ? jobs::JobState::Done : jobs::JobState::Failed;
  r.created_at = jobs::iso_from_ms(1'700'000'000'000 + static_cast<int64_t>(n) * 1000);
  r.updated_at = r.created_at;
  r.total_pages = pages;
  for (uint32_t i = 1; i <= pages; ++i) {
    jobs::PageResult p;
    p.index = i;
    p.state = jobs::JobState::Done;
    if (recognised) {
      json::Value lines = json::Value::array();
      for (int l = 0; l < kLinesPerPage; ++l) {
        std::string t = tibetan_line(12, i * 31 + l);
        p.text += t + "\n";
        lines.push_back({{"id", fmt::format("l{}", l + 1)},
                         {"text", t},
                         {"score", 0.93},
                         {"bbox", {{"x", 120}, {"y", 140 + l * 80}, {"w", 1400}, {"h", 64}}}});
      }
      p.lines = std::move(lines);
      p.dimensions = jobs::PageDimensions{1654, 2339};
      p.segmentation = json::Value{{"method", "lines"}, {"count", kLinesPerPage}};
    } else {
      p.text = tibetan_line(20, i);
    }
    r.pages.push_back(std::move(p));
  }
  testing_support::refresh_totals(r);
  return r;
}

struct Stats {
  double median_ms, min_ms, max_ms;
};

// Times each call of f on its own and passes it the round number, so a caller can vary the work.
// Needs at least one round, as the median, first and last elements are read from the sorted times.
// For 20 rounds the median is element 10, the upper of the middle two.
template <typename F>
Stats measure(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

void print(const char* what, const Stats& s, const std::string& extra = "") {
  std::printf("%-50s median %9.3f ms  (min %9.3f, max %9.3f)%s\n", what, s.median_ms, s.min_ms, s.max_ms,
              extra.c_str());
}

// Runs a command in this process. The result of find is dereferenced directly, so the name must be
// that of a registered command.
host::CommandReply call(const commands::Context& c, const char* name, const json::Value& args) {
  return commands::run(*commands::find(name), c, args);
}

}  // namespace

int main(int argc, char** argv) {
  size_t job_count = argc > 1 ? std::stoul(argv[1]) : 2000;
  uint32_t big_pages = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 500;
  // The random suffix keeps runs started side by side out of each other's folders.
  fs::path root = fs::temp_directory_path() / ("kelsa-bench-" + text::uuid_v4_hex().substr(0, 8));
  fs::path jobs_root = root / "jobs";

  // job.json files written straight to disk, then loaded like a start-up.
  for (size_t n = 0; n < job_count; ++n) {
    jobs::JobRecord r = make_record(n, 3, false);
    fs::create_directories(jobs_root / r.id);
    jobs::write_record(jobs_root / r.id / "job.json", r);
  }
  // Numbered after the small jobs, which run from 0 to job_count - 1, so the large job has the
  // latest creation time.
  jobs::JobRecord big = make_record(job_count, big_pages, true);
  fs::create_directories(jobs_root / big.id);
  jobs::write_record(jobs_root / big.id / "job.json", big);
  size_t big_bytes = fs::file_size(jobs_root / big.id / "job.json");

  std::printf("the large job.json: %.2f MiB\n", static_cast<double>(big_bytes) / 1048576.0);
  std::fflush(stdout);
  // Only the opening is timed. The files have just been written, so they will usually come from
  // the page cache.
  auto t0 = Clock::now();
  auto store = jobs::JobStore::open_for_owner(jobs_root, "local");
  double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  auto state = std::make_shared<AppState>();
  state->jobs = store;
  state->runner = runner::Runner::new_with_settings(store, nullptr, "local", root, nullptr);
  // Both folders point into the temporary root, which is removed at the end.
  state->app_dir = state->data_dir = root;
  commands::Context ctx{state, nullptr};

  std::printf("store: %zu jobs loaded (%zu + 1 of %u pages); opened in %.1f ms\n", store->size(), job_count, big_pages,
              load_ms);

  size_t list_bytes = 0;
  Stats list = measure(20, [&](int) { list_bytes = call(ctx, "list_jobs", json::Value::object()).body.size(); });
  print("list_jobs", list, fmt::format("  reply {:.2f} MiB", static_cast<double>(list_bytes) / 1048576.0));

  size_t get_bytes = 0;
  json::Value id_args = {{"id", big.id}};
  Stats get = measure(20, [&](int) { get_bytes = call(ctx, "get_job", id_args).body.size(); });
  print("get_job (500-page job)", get, fmt::format("  reply {:.2f} MiB", static_cast<double>(get_bytes) / 1048576.0));
  // Taken outside the timing, so that the floor below counts serialisation alone and not the
  // store's copying.
  jobs::JobRecord copy = store->get(big.id, "local");
  print("  floor: record -> dynamic value -> text", measure(20, [&](int) { json::compact(jobs::to_value(copy)); }));
  print("  of which the store's copy of the record", measure(20, [&](int) { store->get(big.id, "local"); }));

  std::string new_text = tibetan_line(300, 7);
  print("save_page_text (500-page job)", measure(10, [&](int i) {
          // Each round saves to another page: with 500 pages the ten rounds hit 1, 38, 75 and so
          // on up to 334, so none of them saves text the page already holds. Building the
          // arguments counts towards the time.
          json::Value args = {{"id", big.id}, {"page", 1 + (i * 37) % big_pages}, {"text", new_text}};
          auto r = call(ctx, "save_page_text", args);
          if (!r.ok) std::fprintf(stderr, "save_page_text: %s\n", r.body.c_str());
        }));
  // This copy predates the saves above, so the record written here lacks their text; the remaining
  // step does not read it back.
  print("  floor: persist the record (write, fsync, rename)", measure(10, [&](int) { store->persist(copy); }));

  // At 12 bytes or more a syllable, a twelfth of the cap in syllables is enough to fill it, and
  // substr cuts off the surplus. That cut may fall inside a letter, so the next line rounds down
  // to a multiple of three: 1,000 bytes would become 999.
  std::string cap_text = tibetan_line(commands::kMaxPageTextBytes / 12, 3).substr(0, commands::kMaxPageTextBytes);
  cap_text.resize(cap_text.size() - cap_text.size() % 3);  // whole letters only
  json::Value text_args = {{"id", big.id}, {"page", 1}, {"text", cap_text}};
  size_t read_bytes = 0;
  // No command runs here: each round builds Args anew and reads one string from it, while the JSON
  // value itself is made beforehand.
  Stats read = measure(10,
                       [&](int) { read_bytes = commands::Args("save_page_text", text_args).string("text").size(); });
  print("reading a 5 MB text argument", read, fmt::format("  {:.2f} MiB", static_cast<double>(read_bytes) / 1048576.0));

  std::error_code ec;
  // With an error code passed in, a failed clean-up does not throw, and the exit status stays 0
  // after the figures are printed.
  fs::remove_all(root, ec);
  return 0;
}
