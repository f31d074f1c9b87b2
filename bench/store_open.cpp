// Opening a large job store, against merely reading the same files.
//
//   build/bench/store_open [N=10000] [folder]
//
// Creates N job folders of realistic records (a few pages with recognised
// lines) under a temporary folder (or `folder`, reused when it already holds
// N jobs), then measures, each in a fresh child process so that the peak
// memory is its own: reading every job.json (twice; the first run warms the
// page cache) and opening the store. Prints wall and CPU times (the store
// reads on several threads; on a busy machine the wall time suffers first)
// and peak resident memory.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bare_read.hpp"
#include "store/jobs/jobs.hpp"
#include "../tests/support/job_totals.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

jobs::JobRecord realistic_record(int n, std::mt19937& rng) {
  static const char* syllables[] = {"བཀྲ", "ཤིས", "བདེ", "ལེགས", "སངས", "རྒྱས", "ཆོས", "དགེ", "འདུན", "བླ", "མ", "རིན", "པོ", "ཆེ"};
  std::uniform_int_distribution<int> pick(0, 13);
  jobs::JobRecord r;
  r.id = fmt::format("job_{:032x}", n);
  r.owner = "local";
  r.account_fingerprint = "0123456789abcdef0123456789abcdef";
  r.name = fmt::format("pecha-{}.pdf", n);
  r.kind = jobs::JobKind::Pdf;
  r.state = jobs::JobState::Done;
  r.created_at = jobs::iso_from_ms(1700000000000 + n * 60000LL);
  r.updated_at = r.created_at;
  int pages = 2 + n % 3;
  r.total_pages = r.done_pages = pages;
  for (int p = 1; p <= pages; ++p) {
    jobs::PageResult page;
    page.index = p;
    page.state = jobs::JobState::Done;
    page.dimensions = jobs::PageDimensions{2480.0, 1754.0};
    json::Value lines = json::Value::array();
    std::string page_text;
    for (int l = 0; l < 8; ++l) {
      std::string line;
      for (int s = 0; s < 12; ++s) {
        line += syllables[pick(rng)];
        line += "་";
      }
      lines.push_back(
          {{"id", fmt::format("p{}-l{}", p, l)},
           {"text", line},
           {"bbox", {120 + l, 100 + l * 180, 2200, 150}},
           {"confidence", 0.87 + l * 0.01},
           {"polygon", {{120, 100 + l * 180}, {2320, 100 + l * 180}, {2320, 250 + l * 180}, {120, 250 + l * 180}}}});
      if (!page_text.empty()) page_text += "\n";
      page_text += line;
    }
    page.lines = std::move(lines);
    page.text = page_text;
    page.segmentation = json::Value{{"type", "pecha"},
                                    {"regions", {{{"kind", "text"}, {"bbox", {100, 80, 2300, 1600}}}}}};
    r.pages.push_back(std::move(page));
  }
  testing_support::refresh_totals(r);
  return r;
}

size_t count_dirs(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) n += it->is_directory();
  return n;
}

void create_store(const fs::path& root, int n) {
  fs::create_directories(root);
  std::mt19937 rng(42);
  for (int i = 0; i < n; ++i) {
    jobs::JobRecord r = realistic_record(i, rng);
    fs::create_directories(root / r.id);
    std::ofstream(root / r.id / "job.json", std::ios::binary) << jobs::to_document(r);
  }
}

// Runs `fn` in a child process; prints its time and the child's peak memory.
double in_child(const std::string& label, const std::function<std::string()>& fn) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    auto start = std::chrono::steady_clock::now();
    std::string note = fn();
    double secs = seconds_since(start);
    std::string out = fmt::format("{} {}", secs, note);
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  double secs = std::strtod(out.c_str(), nullptr);
  std::string note = out.substr(out.find(' ') + 1);
  double cpu = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6 +
               static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  fmt::print("{:<18} {:>7.3f} s wall  {:>7.3f} s cpu  peak RSS {:>7.1f} MiB  {}\n", label, secs, cpu,
             static_cast<double>(usage.ru_maxrss) / 1024.0, note);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (n <= 0) {
    fmt::print(stderr, "usage: store_open [N>0] [folder]\n");
    return 2;
  }
  fs::path base;
  bool temporary = argc <= 2;
  if (temporary) {
    char tmpl[] = "/tmp/kelsa-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
  } else {
    base = argv[2];
  }
  fs::path root = base / "jobs";

  if (count_dirs(root) != static_cast<size_t>(n)) {
    fs::remove_all(root);
    auto start = std::chrono::steady_clock::now();
    create_store(root, n);
    fmt::print("created {} jobs in {:.2f} s\n", n, seconds_since(start));
  }
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(root)) bytes += fs::file_size(e.path() / "job.json");
  fmt::print("{} job.json files, {:.1f} MiB, {} hardware threads\n", n, static_cast<double>(bytes) / 1048576.0,
             std::thread::hardware_concurrency());

  in_child("bare read (cold?)", [&] { return fmt::format("{} bytes", bare_read(root, "job.json")); });
  double read = in_child("bare read", [&] { return fmt::format("{} bytes", bare_read(root, "job.json")); });
  double open = in_child("open_for_owner", [&] {
    auto store = jobs::JobStore::open_for_owner(root, "local");
    // The process exits without freeing the store, as the program does: its
    // destruction is not part of opening.
    new std::shared_ptr<jobs::JobStore>(store);
    return fmt::format("{} records", store->size());
  });
  fmt::print("open / bare read: {:.2f}\n", open / read);

  if (temporary) fs::remove_all(base);
  return 0;
}
