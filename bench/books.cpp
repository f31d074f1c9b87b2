// Opening a store of many books and listing their summaries, against merely
// reading the same files.
//
//   build/bench/books [N=1000] [jobs per book=5]
//
// Creates N book folders (each listing a few jobs, with catalogue data and a
// table of contents) and a job store holding those jobs under a temporary
// folder, then measures: reading every book.json whole (twice; the first run
// warms the page cache), opening the book store, and list_books' work
// (summaries of every book from one job list), each repeated and the best
// time printed.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "bare_read.hpp"
#include "store/books/books.hpp"
#include "store/jobs/jobs.hpp"

namespace fs = std::filesystem;

namespace {

double best_of(int runs, const std::function<void()>& fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  int per_book = argc > 2 ? std::atoi(argv[2]) : 5;
  if (n <= 0 || per_book < 0) {
    fmt::print(stderr, "usage: books [N>0] [jobs per book>=0]\n");
    return 2;
  }
  char tmpl[] = "/tmp/kelsa-bench-books-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  fs::path book_root = base / "books";
  fs::path job_root = base / "jobs";

  auto start = std::chrono::steady_clock::now();
  for (int b = 0; b < n; ++b) {
    books::BookRecord r;
    r.id = fmt::format("book_{:032x}", b);
    r.title = fmt::format("དཔེ་ཆ་ {}", b);
    r.mode = jobs::OcrMode::Tibetan;
    r.created_at = jobs::iso_from_ms(1700000000000 + b * 60000LL);
    r.updated_at = jobs::iso_from_ms(1700000000000 + (n - b) * 60000LL);
    r.version = 3;
    r.author = "author";
    r.language = "bo";
    std::vector<books::TocNode> toc;
    for (int j = 0; j < per_book; ++j) {
      jobs::JobRecord job;
      job.id = fmt::format("job_{:016x}{:016x}", b, j);
      job.owner = "local";
      job.name = fmt::format("leaf-{}-{}.pdf", b, j);
      job.state = jobs::JobState::Done;
      job.created_at = job.updated_at = r.created_at;
      job.total_pages = job.done_pages = 3;
      fs::create_directories(job_root / job.id);
      std::ofstream(job_root / job.id / "job.json", std::ios::binary) << jobs::to_document(job);
      r.job_ids.push_back(job.id);
      toc.push_back({fmt::format("ལེའུ་ {}", j), 1, static_cast<uint32_t>(1 + 3 * j)});
    }
    r.toc = std::move(toc);
    fs::create_directories(book_root / r.id);
    std::ofstream(book_root / r.id / "book.json", std::ios::binary) << books::to_document(r);
  }
  fmt::print("created {} books of {} jobs in {:.2f} s\n", n, per_book,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  size_t bytes = bare_read(book_root, "book.json");
  double read = best_of(5, [&] { bare_read(book_root, "book.json"); });
  size_t loaded = 0;
  double open = best_of(5, [&] { loaded = books::BookStore::open(book_root)->size(); });
  auto store = books::BookStore::open(book_root);
  auto job_store = jobs::JobStore::open_for_owner(job_root, "local");
  size_t listed = 0;
  size_t reply_bytes = 0;
  double list = best_of(5, [&] {
    auto all = store->list(true, *job_store, "local");
    listed = all.size();
  });
  double list_json = best_of(5, [&] { reply_bytes = books::to_json(store->list(true, *job_store, "local")).size(); });
  double get = best_of(5, [&] {
    for (int i = 0; i < 100; ++i) store->get(fmt::format("book_{:032x}", i % n), *job_store, "local");
  });

  fmt::print("bare read of {} book.json ({:.1f} KiB): {:8.2f} ms\n", n, static_cast<double>(bytes) / 1024.0,
             read * 1e3);
  fmt::print("BookStore::open ({} books):           {:8.2f} ms  ({:.2f}x bare read)\n", loaded, open * 1e3,
             open / read);
  fmt::print("list summaries ({} books, {} jobs):  {:8.2f} ms\n", listed, job_store->size(), list * 1e3);
  fmt::print("list_books reply ({:.1f} KiB JSON):     {:8.2f} ms\n", static_cast<double>(reply_bytes) / 1024.0,
             list_json * 1e3);
  fmt::print("get_book:                              {:8.3f} ms each\n", get * 1e3 / 100);

  fs::remove_all(base);
  return 0;
}
