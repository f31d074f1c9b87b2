// The job store under concurrent use, as the runner, the commands and the
// HTTP API use it at once. Meant to run under ThreadSanitizer as well
// (scripts/tsan.sh).
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "store/jobs/jobs.hpp"
#include "support/job_store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/sanitizer.hpp"
#include "support/job_totals.hpp"

namespace fs = std::filesystem;
using jobs::JobRecord;
using jobs::JobState;
using jobs::JobStore;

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
  testing_support::refresh_totals(r);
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
          testing_support::refresh_totals(r);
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
            case 0: store->edit_page_text(id, "local", 1, "typed").record(); break;
            case 1: store->set_text(id, "whole"); break;
            case 2:
              (void)store->list("local");
              (void)store->get(id, "local");
              break;
          }
        } catch (const kelsa::Raised& e) {
          // A whole text is refused before its job's run as during it.
          kelsa::ErrorKind kind = e.error().kind();
          EXPECT_TRUE(kind == kelsa::ErrorKind::Running || (t == 1 && kind == kelsa::ErrorKind::NotDone));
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
      } catch (const kelsa::Raised& e) {
        EXPECT_EQ(e.error().kind(), kelsa::ErrorKind::NotFound);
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

// A sanitizer reserves terabytes of address space for its shadow memory: a
// cap on the address space would stop it before the store.
constexpr bool kCanCapAddressSpace = !testing_support::kUnderSanitizer;

enum class Outcome { Passed, Failed, ThreadStarted, Crashed };

// Runs `check` in a child process whose address space may grow by a few MiB
// only: room for the store's work, none for a new thread's stack (8 MiB),
// so that no further thread can be started there, as on a system out of
// threads.
Outcome without_spare_threads(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    struct rlimit cap {};
    cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE)) + (rlim_t{4} << 20);
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    // Stacks of threads that ended earlier are kept for reuse and need no
    // room: threads that wait for the end of the child take them all.
    auto* holders = new std::vector<std::thread>;  // ended by _exit
    for (;;) {
      if (holders->size() == 64) ::_exit(3);
      try {
        holders->emplace_back([] {
          for (;;) ::pause();
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    bool passed = false;
    try {
      passed = check();
    } catch (...) {
    }
    ::_exit(passed ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return Outcome::Crashed;
  if (!WIFEXITED(status)) return Outcome::Crashed;
  switch (WEXITSTATUS(status)) {
    case 0: return Outcome::Passed;
    case 3: return Outcome::ThreadStarted;
    default: return Outcome::Failed;
  }
}

// Helper threads make the store faster, never possible: where none can be
// started, opening, an edit written while its answer is made and a page's
// deferred write are all done on the caller's thread.
TEST_F(JobStoreConcurrency, WithoutASpareThreadTheStoreStillOpensAndWrites) {
  if (!kCanCapAddressSpace) GTEST_SKIP() << "the address space cannot be capped under a sanitizer";
  constexpr int kJobs = 100;
  for (int i = 0; i < kJobs; ++i) {
    store->create(make(i, i == 0 ? JobState::Queued : JobState::Done));
    fs::create_directories(store->job_dir(make(i).id) / "crops");
  }
  store.reset();
  const std::string done_id = make(1).id;
  const std::string queued_id = make(0).id;
  const struct {
    const char* what;
    std::function<bool()> check;
  } cases[] = {
      {"opening a large store",
       [&] {
         auto opened = open_store();
         return opened->size() == kJobs && !fs::exists(opened->job_dir(done_id) / "crops");
       }},
      {"an edit whose answer is made while it is written",
       [&] {
         auto opened = open_store();
         bool answered = false;
         opened->edit_page_text(done_id, "local", 1, "ཁ་", [&](const jobs::JobSnapshot&) { answered = true; });
         JobRecord on_disk = jobs::read_record(read_file(opened->job_dir(done_id) / "job.json"));
         return answered && on_disk.pages[0].text == "ཁ་";
       }},
      {"a page stored by the runner",
       [&] {
         auto opened = open_store();
         auto claim = opened->claim_next();
         if (!claim || claim->id != queued_id) return false;
         jobs::PageResult page;
         page.index = 1;
         page.state = JobState::Done;
         page.text = "ག་";
         if (!opened->store_page(claim->id, claim->token, page)) return false;
         opened->flush();
         JobRecord on_disk = jobs::read_record(read_file(opened->job_dir(queued_id) / "job.json"));
         return on_disk.pages[0].text == "ག་";
       }},
  };
  for (const auto& c : cases) {
    Outcome outcome = without_spare_threads(c.check);
    ASSERT_NE(outcome, Outcome::ThreadStarted) << "the cap left room for a thread";
    EXPECT_EQ(outcome, Outcome::Passed) << c.what;
  }
}

}  // namespace
