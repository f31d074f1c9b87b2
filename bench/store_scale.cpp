// The job store at the size of real books, each figure beside its floor.
//
//   build/bench/store_scale [pages=1000] [--real-engine]
//
// 1. One book job of `pages` recognised pages of 30 real-like lines (about
//    24 KB a page in job.json), opened like a start-up:
//    - save_page_text, against the bare atomic write of the same record
//      (serialise, write, fsync, rename, fsync of the folder);
//    - the longest wait of list_jobs and of the store's copy of the record
//      while saves run in a loop, against one copy of the record;
//    - get_job, against the bare serialisation of the record (record ->
//      dynamic value -> text), and a poll of the unchanged job by version.
// 2. The same book recognised by the runner with an instant fake engine
//    answering dense lines: the job's wall time, the engine's share (the
//    same page calls made straight through the bridge) and what is left,
//    the store's share. With --real-engine, the real engine's time for a
//    generated book page gives the real job's time to compare with.
// Opening 10,000 jobs is build/bench/store_open.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "startup/app_state.hpp"
#include "commands/commands.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "store/jobs/jobs.hpp"
#include "store/jobs/job_paths.hpp"
#include "base/json.hpp"
#include "engine/runner.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"
#include "build_paths.hpp"
#include "../tests/support/job_totals.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLinesPerPage = 30;
const char* const kSyllables[] = {"བཀྲ",  "ཤིས",  "བདེ", "ལེགས", "སངས", "རྒྱས",  "ཆོས",  "ཚོགས", "བྱང", "ཆུབ",
                                  "སེམས", "དཔའ", "རིན", "པོ",   "ཆེ",   "འཇམ", "དཔལ", "གཞོན", "ནུར", "གྱུར"};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The same page the fake engine answers with "dense": 30.
jobs::PageResult dense_page(uint32_t index) {
  jobs::PageResult p;
  p.index = index;
  p.state = jobs::JobState::Done;
  json::Value lines = json::Value::array();
  std::vector<std::string> texts;
  for (int n = 0; n < kLinesPerPage; ++n) {
    std::string t;
    for (int k = 0; k < 14; ++k) t += std::string(kSyllables[(index * 7 + n * 3 + k) % 20]) + "་";
    lines.push_back({{"id", fmt::format("b{}", n + 1)},
                     {"tag", "paragraph"},
                     {"kind", "paragraph"},
                     {"text", t},
                     {"bbox", {{"x", 120.0}, {"y", 140.0 + n * 72.5}, {"w", 1410.0}, {"h", 61.0}}},
                     {"score", 0.91}});
    texts.push_back(t);
  }
  for (size_t i = 0; i < texts.size(); ++i) p.text += (i ? "\n\n" : "") + texts[i];
  p.lines = std::move(lines);
  p.dimensions = jobs::PageDimensions{1654, 2339};
  p.segmentation = json::Value{{"blockCount", kLinesPerPage}, {"method", "document"}};
  return p;
}

jobs::JobRecord dense_book(uint32_t pages) {
  jobs::JobRecord r;
  r.id = "job_" + text::uuid_v4_hex();
  r.owner = "local";
  r.name = "book.pdf";
  r.mode = jobs::OcrMode::Books;
  r.state = jobs::JobState::Done;
  r.created_at = r.updated_at = jobs::now_iso();
  r.total_pages = pages;
  for (uint32_t i = 1; i <= pages; ++i) r.pages.push_back(dense_page(i));
  testing_support::refresh_totals(r);
  return r;
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

template <typename F>
Stats measure(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f(i);
    ms.push_back(ms_since(t0));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

void row(const std::string& what, const Stats& s, const std::string& extra = "") {
  fmt::print("  {:<52} median {:9.2f} ms (min {:9.2f}, max {:9.2f}){}\n", what, s.median, s.min, s.max, extra);
  std::fflush(stdout);
}

host::CommandReply call(const commands::Context& c, const char* name, const json::Value& args) {
  return commands::run(*commands::find(name), c, args);
}

void commands_at_scale(const fs::path& root, uint32_t pages) {
  fs::path jobs_root = root / "jobs";
  jobs::JobRecord book = dense_book(pages);
  auto store = jobs::JobStore::open_for_owner(jobs_root, "local");
  store->create(book);
  const size_t record_bytes = fs::file_size(jobs_root / book.id / "job.json");
  fmt::print("1. one book of {} pages of {} lines: job.json {:.2f} MiB ({:.1f} KB a page)\n", pages, kLinesPerPage,
             static_cast<double>(record_bytes) / 1048576.0, static_cast<double>(record_bytes) / 1024.0 / pages);
  auto state = std::make_shared<AppState>();
  state->jobs = store;
  state->runner = runner::Runner::new_with_settings(store, nullptr, "local", root, nullptr);
  state->app_dir = state->data_dir = root;
  commands::Context ctx{state, nullptr};

  // Floors.
  fs::path floor_dir = root / "floor";
  fs::create_directories(floor_dir);
  // The record serialised as fast as this program can, then written as the
  // store writes (temporary file, fsync, rename, fsync of the folder).
  jobs::JobSnapshot held = store->snapshot(book.id, "local");
  Stats atomic_write = measure(7, [&](int) {
    std::string bytes = held.document();
    if (int err = files::replace_atomically(floor_dir / "job.json", floor_dir / ".job.tmp", bytes)) {
      fmt::print("  the floor's write failed: {}\n", text::os_error(err));
    }
  });
  Stats serialise = measure(7, [&](int) { json::compact(jobs::to_value(book)); });
  // The copy itself is what is measured.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  Stats copy = measure(7, [&](int) { jobs::JobRecord c = book; });

  std::string new_text = "ཀ་ཁ་ག་ང་" + std::string(200, 'a');
  Stats save = measure(9, [&](int i) {
    json::Value args = {{"id", book.id}, {"page", 1 + (i * 37) % pages}, {"text", new_text + std::to_string(i)}};
    auto r = call(ctx, "save_page_text", args);
    if (!r.ok) fmt::print(stderr, "save_page_text: {}\n", r.body);
  });
  row("save_page_text", save, fmt::format("  = {:.2f} x floor", save.median / atomic_write.median));
  row("  floor: bare atomic write of the record", atomic_write);

  // Waits of the other readers while saves run back to back.
  std::atomic<bool> saving{true};
  std::thread saver([&] {
    for (int i = 0; i < 8; ++i) {
      json::Value args = {{"id", book.id}, {"page", 1 + (i * 53) % pages}, {"text", new_text}};
      call(ctx, "save_page_text", args);
    }
    saving = false;
  });
  double list_worst = 0, copy_worst = 0;
  while (saving) {
    auto t1 = Clock::now();
    call(ctx, "list_jobs", json::Value::object());
    list_worst = std::max(list_worst, ms_since(t1));
    auto t2 = Clock::now();
    (void)store->get(book.id, "local");
    copy_worst = std::max(copy_worst, ms_since(t2));
  }
  saver.join();
  fmt::print("  {:<52} {:9.2f} ms\n", "longest list_jobs while saves run", list_worst);
  fmt::print("  {:<52} {:9.2f} ms\n", "longest store read of the record while saves run", copy_worst);
  row("  against: one copy of the record", copy);

  json::Value id_args = {{"id", book.id}};
  size_t reply_bytes = 0;
  Stats get = measure(9, [&](int) { reply_bytes = call(ctx, "get_job", id_args).body.size(); });
  row("get_job", get,
      fmt::format("  = {:.2f} x floor, reply {:.2f} MiB", get.median / serialise.median,
                  static_cast<double>(reply_bytes) / 1048576.0));
  row("  floor: bare serialisation (record -> value -> text)", serialise);
  if (const commands::Command* poll = commands::find("poll_job")) {
    auto first = commands::run(*poll, ctx, id_args);
    json::Value version = json::parse(first.body)["version"];
    size_t unchanged_bytes = 0;
    Stats unchanged = measure(9, [&](int) {
      unchanged_bytes = commands::run(*poll, ctx, {{"id", book.id}, {"version", version}}).body.size();
    });
    row("poll_job of the unchanged job by its version", unchanged, fmt::format("  reply {} bytes", unchanged_bytes));
  } else {
    fmt::print("  poll of the unchanged job by its version: no such command (the whole record moves)\n");
  }
}

// An engine call whose failure would make the times meaningless: said, not dropped.
void expect_reply(const sidecar::CallResult& r) {
  if (!r) fmt::print("  an engine call failed: {}\n", r.error().message());
}

void runner_at_scale(const fs::path& root, uint32_t pages, bool real_engine) {
  fs::path engine_dir = root / "engine";
  fs::create_directories(engine_dir);
  const fs::path fake_workers = fs::path(KELSA_SOURCE_DIR) / "tests" / "fixtures";
  fs::copy_file(fake_workers / "scripted_worker.py", engine_dir / "worker.py");
  // The fake worker imports its protocol module from its own folder.
  fs::copy_file(fake_workers / "worker_protocol.py", engine_dir / "worker_protocol.py");
  fs::path app = root / "app";
  auto store = jobs::JobStore::open_for_owner(app / "jobs", "local");
  auto bridge = sidecar::Sidecar::with_account(engine_dir, "/usr/bin/python3", nullptr);
  auto job_runner = runner::Runner::new_with_settings(store, bridge, "local", app, nullptr);

  fs::path source = root / "book.pdf";
  {
    std::string script = json::compact(json::Value{{"pages", pages}, {"dense", kLinesPerPage}});
    if (int err = files::write_file(source, script, 0644)) {
      fmt::print("  the book could not be written: {}\n", text::os_error(err));
      return;
    }
  }
  auto t0 = Clock::now();
  auto submitted = job_runner->submit(source, "book.pdf", jobs::JobKind::Pdf, jobs::OcrMode::Books);
  double submit_ms = ms_since(t0);
  if (!submitted.ok()) {
    fmt::print("  the book could not be submitted: {}\n", submitted.error().message());
    return;
  }
  const jobs::JobRecord& job = submitted.value();
  t0 = Clock::now();
  job_runner->process_one();
  double job_ms = ms_since(t0);
  jobs::JobRecord done = store->get(job.id, "local");
  fmt::print("2. the runner on a book of {} pages with an instant engine (dense lines): {} of {} pages done\n", pages,
             done.done_pages, done.total_pages);

  // The engine's own share: the same calls straight through the bridge.
  fs::path pages_dir = store->job_dir(job.id) / "pages";
  t0 = Clock::now();
  for (uint32_t i = 1; i <= pages; ++i) {
    expect_reply(bridge->call_with_timeout(
        "ocr.document", {{"image", (pages_dir / job_paths::page_file_name(i)).string()}, {"pageIndex", i}},
        std::chrono::seconds(60)));
  }
  double engine_ms = ms_since(t0);
  fmt::print("  {:<52} {:9.0f} ms (submission {:.0f} ms)\n", "the job, claimed to done", job_ms, submit_ms);
  fmt::print("  {:<52} {:9.0f} ms\n", "  of which the engine (the same calls alone)", engine_ms);
  fmt::print("  {:<52} {:9.0f} ms\n", "  the rest: the store's writes and copies", std::max(0.0, job_ms - engine_ms));
  auto writes = store->write_stats();
  double store_ms = writes.seconds * 1000;
  fmt::print("  {:<52} {:9.0f} ms in {} writes of job.json\n", "the store's writes (their own time, any thread)",
             store_ms, writes.writes);
  bridge->shutdown();

  if (!real_engine) {
    fmt::print("  (--real-engine: the real engine's time for the same book)\n");
    return;
  }
  // A generated two-page book through the real engine, one page at a time.
  fs::path fixtures = root / "fixtures";
  std::string cmd = fmt::format("/usr/bin/python3 {}/engine/tests/make_fixtures.py --out {} >/dev/null",
                                KELSA_SOURCE_DIR, fixtures.string());
  if (std::system(cmd.c_str()) != 0) {
    fmt::print("  the fixture generator failed\n");
    return;
  }
  auto real = sidecar::Sidecar::with_account(fs::path(KELSA_SOURCE_ENGINE_DIR), "/usr/bin/python3", nullptr);
  fs::path out = root / "real-pages";
  expect_reply(real->call("rasterize", {{"input", (fixtures / "book.pdf").string()}, {"outputDir", out.string()}}));
  // The first page loads the model.
  expect_reply(real->call("ocr.document", {{"image", (out / "page-001.jpg").string()}, {"pageIndex", 1}}));
  t0 = Clock::now();
  int n = 0;
  for (int round = 0; round < 2; ++round) {
    for (uint32_t i = 1; i <= 2; ++i, ++n) {
      expect_reply(
          real->call("ocr.document", {{"image", (out / job_paths::page_file_name(i)).string()}, {"pageIndex", i}}));
    }
  }
  double per_page = ms_since(t0) / n;
  real->shutdown();
  double real_job = per_page * pages;
  fmt::print("  {:<52} {:9.0f} ms a page -> {:.0f} s for {} pages\n", "real engine, generated book page", per_page,
             real_job / 1000, pages);
  fmt::print("  {:<52} {:9.2f} %  (goal: under 10 %)\n", "store writes against the real job's time",
             100.0 * store_ms / real_job);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t pages = 1000;
  bool real_engine = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--real-engine") {
      real_engine = true;
    } else {
      pages = static_cast<uint32_t>(std::stoul(argv[i]));
    }
  }
  env::remove("KELSA_OCR_JOB_TTL_HOURS");
  fs::path root = fs::temp_directory_path() / ("kelsa-scale-" + text::uuid_v4_hex().substr(0, 8));
  fs::create_directories(root);
  fmt::print("{} hardware threads\n", std::thread::hardware_concurrency());
  commands_at_scale(root / "commands", pages);
  runner_at_scale(root / "runner", pages, real_engine);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
