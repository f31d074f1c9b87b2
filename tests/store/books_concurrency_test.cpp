// Book commands from many threads at once, as the page and job deletion run
// them: no deadlock between the books lock and the job store's lock, and every
// book's file ends as its record in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "store/books/books.hpp"
#include "support/temp_dir.hpp"

namespace {

jobs::JobRecord job_record(int n) {
  jobs::JobRecord r;
  r.id = fmt::format("job_{:032x}", n);
  r.owner = "local";
  r.name = "doc.pdf";
  r.state = jobs::JobState::Done;
  r.created_at = r.updated_at = "2024-01-01T00:00:00Z";
  return r;
}

TEST(BookConcurrency, ChangesListsAndJobDeletionsInterleave) {
  testing_support::TempDir tmp;
  auto job_store = jobs::JobStore::open_for_owner(tmp.path / "jobs", "local");
  auto store = books::BookStore::open(tmp.path / "books");
  constexpr int kBooks = 6;
  constexpr int kJobsPerBook = 8;
  std::vector<std::string> ids;
  for (int b = 0; b < kBooks; ++b) {
    ids.push_back(store->create(fmt::format("b{}", b), jobs::OcrMode::Tibetan).id);
    std::vector<std::string> jobs_of_book;
    for (int j = 0; j < kJobsPerBook; ++j) jobs_of_book.push_back(job_store->create(job_record(b * 100 + j)).id);
    store->attach(ids.back(), jobs_of_book, *job_store, "local");
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Readers: summaries take the job store's lock under the books lock.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        store->list(true, *job_store, "local");
        store->review(ids[0], *job_store, "local");
      }
    });
  }
  // Job store changes while books are read.
  threads.emplace_back([&] {
    while (!stop) job_store->update(job_record(0).id, [](jobs::JobRecord& r) { r.text = "x"; });
  });
  // Writers: one per book.
  for (int b = 0; b < kBooks; ++b) {
    threads.emplace_back([&, b] {
      for (int i = 0; i < 40; ++i) {
        store->rename(ids[b], fmt::format("b{}-{}", b, i));
        store->set_archived(ids[b], i % 2 == 0);
      }
    });
  }
  // Job deletion: the job store first, then every book.
  std::thread deleter([&] {
    for (int b = 0; b < kBooks; ++b) {
      std::string id = job_record(b * 100 + 1).id;
      job_store->remove(id, "local");
      EXPECT_TRUE(store->detach_everywhere(id));
    }
  });
  deleter.join();
  for (size_t i = 2 + 1; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (size_t i = 0; i < 3; ++i) threads[i].join();

  auto reopened = books::BookStore::open(tmp.path / "books");
  for (int b = 0; b < kBooks; ++b) {
    auto r = store->record(ids[b]);
    EXPECT_EQ(r->title, fmt::format("b{}-39", b));
    EXPECT_EQ(r->job_ids.size(), static_cast<size_t>(kJobsPerBook - 1));
    EXPECT_EQ(r->version, 83u);  // created, attached, 80 changes, detached
    EXPECT_EQ(reopened->record(ids[b]), r);
  }
}

}  // namespace
