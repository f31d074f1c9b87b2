// The job store under concurrent use, as the runner, the commands and the
// HTTP API use it at once. Meant to run under ThreadSanitizer as well
// (scripts/tsan.sh).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "store/jobs/jobs.hpp"
#include "support/job_store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using jobs::JobRecord;
using jobs::JobState;
using jobs::JobStore;
using jobs::StoreError;

namespace {

using testing_support::read_file;

JobRecord make(int n, JobState state = JobState::Queued, int pages = 2) {
  JobRecord r = testing_support::job_record("job_" + std::to_string(1000 + n), state,
                                            jobs::iso_from_ms(1700000000000 + n * 1000LL));
  r.total_pages = pages;
  for (int i = 1; i <= pages; ++i) {
    jobs::PageResult p;
    p.index = i;
    p.state = state == JobState::Done ? JobState::Done : JobState::Queued;
    p.text = state == JobState::Done ? "ཀ" : "";
    r.pages.push_back(p);
  }
  jobs::refresh_totals(r);
  return r;
}

// Every job in memory matches its job.json.
void expect_files_follow_memory(JobStore& store) {
  for (const auto& s : store.list("local")) {
    JobRecord r = store.get(s.id, "local");
    EXPECT_EQ(jobs::read_record(read_file(store.job_dir(s.id) / "job.json")), r) << s.id;
  }
}

using JobStoreConcurrency = testing_support::OpenJobStoreFixture;

// The runner claims and finishes jobs page by page while commands edit the
// same jobs: an edit never resurrects a claimed job, and the files end up
// as the memory.
TEST_F(JobStoreConcurrency, ClaimAgainstUpdate) {
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) store->create(make(i));

  std::atomic<bool> runner_done{false};
  std::thread runner([&] {
    while (auto job = store->claim_next()) {
      for (const auto& page : job->pages) {
        store->update(job->id, [&](JobRecord& r) {
          for (auto& p : r.pages) {
            if (p.index == page.index) {
              p.state = JobState::Done;
              p.text = "ཀ" + std::to_string(page.index);
            }
          }
          jobs::refresh_totals(r);
        });
      }
      store->update(job->id, [](JobRecord& r) { r.state = JobState::Done; });
    }
    runner_done = true;
  });

  std::atomic<int> running_refusals{0};
  std::vector<std::thread> commands;
  for (int t = 0; t < 3; ++t) {
    commands.emplace_back([&, t] {
      for (int i = 0; !runner_done; i = (i + 1) % kJobs) {
        std::string id = make(i).id;
        try {
          switch (t) {
            case 0: store->update_page_text(id, "local", 1, "typed"); break;
            case 1: store->set_text(id, "whole"); break;
            case 2:
              (void)store->list("local");
              (void)store->get(id, "local");
              break;
          }
        } catch (const StoreError& e) {
          EXPECT_EQ(e.kind(), StoreError::Running);
          ++running_refusals;
        }
      }
    });
  }
  runner.join();
  for (auto& c : commands) c.join();

  for (const auto& s : store->list("local")) {
    EXPECT_EQ(s.state, JobState::Done) << s.id;
    EXPECT_EQ(s.done_pages, 2u) << s.id;
  }
  EXPECT_FALSE(store->claim_next());
  expect_files_follow_memory(*store);
}

// Jobs created while the runner drains the queue are never left waiting:
// a create after the runner's last claim leaves a wake-up pending.
TEST_F(JobStoreConcurrency, CreateAgainstWakeup) {
  constexpr int kJobs = 200;
  std::atomic<int> claimed{0};
  std::atomic<bool> lost{false};
  std::thread runner([&] {
    while (claimed < kJobs) {
      if (!store->wait_for_work_until(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
        lost = true;
        return;
      }
      while (auto job = store->claim_next()) {
        store->update(job->id, [](JobRecord& r) { r.state = JobState::Done; });
        ++claimed;
      }
    }
  });
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = t; i < kJobs; i += 4) store->create(make(i, JobState::Queued, 1));
    });
  }
  for (auto& s : submitters) s.join();
  runner.join();
  EXPECT_FALSE(lost);
  EXPECT_EQ(claimed, kJobs);
}

// The sweep and a requeue race for the same expired jobs: each job ends
// either swept (gone from memory and disk) or requeued (kept, with its file).
TEST_F(JobStoreConcurrency, SweepAgainstRequeue) {
  constexpr int kJobs = 60;
  for (int i = 0; i < kJobs; ++i) {
    JobRecord r = make(i, JobState::Done);
    r.expires_at = 1;
    store->create(r);
  }
  std::atomic<size_t> swept{0};
  std::atomic<int> requeued{0};
  std::thread sweeper([&] {
    for (int round = 0; round < 20; ++round) swept += store->sweep_expired(jobs::now_ms());
  });
  std::thread commands([&] {
    for (int i = kJobs - 1; i >= 0; --i) {
      try {
        store->requeue(make(i).id, "local");
        ++requeued;
      } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreError::NotFound);
      }
    }
  });
  sweeper.join();
  commands.join();
  swept += store->sweep_expired(jobs::now_ms());

  auto left = store->list("local");
  EXPECT_EQ(swept + left.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(left.size(), static_cast<size_t>(requeued));
  for (const auto& s : left) EXPECT_EQ(s.state, JobState::Queued);
  for (int i = 0; i < kJobs; ++i) {
    std::string id = make(i).id;
    bool held = std::any_of(left.begin(), left.end(), [&](const jobs::JobSummary& s) { return s.id == id; });
    EXPECT_EQ(fs::exists(store->job_dir(id) / "job.json"), held) << id;
  }
  expect_files_follow_memory(*store);
}

// The runner stores page results (written later, by the store's writer)
// while commands read, poll and edit other jobs, and the store lets page
// contents go and reads them again: nothing read is torn, and once the
// writes are done every file is its record.
TEST_F(JobStoreConcurrency, DeferredPageWritesAgainstReaders) {
  constexpr int kJobs = 6;
  constexpr uint32_t kPages = 40;
  for (int i = 0; i < kJobs; ++i) store->create(make(i, JobState::Queued, kPages));
  std::atomic<bool> running{true};
  std::thread runner([&] {
    while (auto job = store->claim_next()) {
      for (uint32_t index = 1; index <= kPages; ++index) {
        jobs::PageResult page;
        page.index = index;
        page.state = JobState::Done;
        page.text = "ཀ" + std::to_string(index);
        page.lines = json::Value::array({{{"id", "b1"}, {"text", page.text}}});
        EXPECT_TRUE(store->store_page(job->id, job->token, page));
      }
      EXPECT_TRUE(store->finish_claim(job->id, job->token, JobState::Done, std::nullopt));
    }
    running = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; running; i = (i + 1) % kJobs) {
        std::string id = make(i).id;
        switch (t) {
          case 0: {
            jobs::JobSnapshot snapshot = store->snapshot(id, "local");
            JobRecord r = jobs::read_record(snapshot.document());
            EXPECT_EQ(r.done_pages, static_cast<uint32_t>(std::count_if(
                                        r.pages.begin(), r.pages.end(),
                                        [](const jobs::PageResult& p) { return p.state == JobState::Done; })));
            break;
          }
          case 1:
            (void)store->version(id, "local");
            (void)store->list("local");
            break;
          case 2: store->flush(); break;
        }
      }
    });
  }
  runner.join();
  for (auto& r : readers) r.join();
  store->flush();
  for (const auto& s : store->list("local")) {
    EXPECT_EQ(s.state, JobState::Done) << s.id;
    EXPECT_EQ(s.done_pages, kPages) << s.id;
  }
  expect_files_follow_memory(*store);
}

// A large store is read on several threads; what is found is acted on as if
// read one by one: every good record loaded, every damaged one set aside.
TEST_F(JobStoreConcurrency, OpeningALargeStore) {
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; ++i) {
    JobRecord r = make(i, i % 3 == 0 ? JobState::Running : JobState::Done);
    r.pages[0].lines = json::parse(R"([{"id":"b1","text":"ཀ","bbox":[1,2,3,4]}])");
    store->create(r);
    if (i % 50 == 7) {
      std::ofstream(store->job_dir(r.id) / "job.json", std::ios::trunc) << "{\"id\":";
    }
  }
  auto reopened = open_store();
  EXPECT_EQ(reopened->size(), static_cast<size_t>(kJobs - 6));
  for (int i = 0; i < kJobs; ++i) {
    std::string id = make(i).id;
    if (i % 50 == 7) {
      EXPECT_TRUE(fs::exists(store->job_dir(id + ".corrupt"))) << id;
      continue;
    }
    JobRecord r = reopened->get(id, "local");
    EXPECT_EQ(r.state, i % 3 == 0 ? JobState::Queued : JobState::Done) << id;
    EXPECT_EQ(r.pages[0].lines[0]["text"], "ཀ");
  }
}

}  // namespace
