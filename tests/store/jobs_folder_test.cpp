// The job store's folder: what in it is a job's, and a store whose folder
// was moved away while the program ran.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "store/jobs/jobs.hpp"
#include "support/job_store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace fs = std::filesystem;
using jobs::JobRecord;
using jobs::JobState;

namespace {

using testing_support::job_record;
using testing_support::read_file;
using testing_support::write_file;

using JobStoreFolderTest = testing_support::JobStoreFixture;

std::string damaged_fixture(const std::string& name) {
  return read_file(testing_support::fixtures_dir() / "jobs" / "damaged" / name);
}

// Only what is plainly a job is set aside as damaged, or has its cut-outs
// removed: a folder named as a job, or a record whose members are a job
// record's. A file of that name in a folder of the user's is the user's.
TEST_F(JobStoreFolderTest, AFolderThatIsNoJobsIsLeftAsItIs) {
  const fs::path outside = tmp.path / "outside" / "notes.txt";
  write_file(outside, "my own notes");
  write_file(root() / "my notes" / "job.json", R"({"foo":1})");
  fs::create_directories(root() / "linked");
  fs::create_symlink(outside, root() / "linked" / "job.json");
  const fs::path kept[] = {root() / "my notes" / "crops" / "keep.jpg", root() / "linked" / "crops" / "keep.jpg"};
  for (const auto& file : kept) write_file(file, "x");
  write_file(root() / "job_cut" / "job.json", damaged_fixture("truncated.json"));
  write_file(root() / "job_cut" / "crops" / "1" / "line-1.png", "x");
  write_file(root() / "copy of a job" / "job.json", damaged_fixture("truncated.json"));

  auto store = jobs::JobStore::open_for_owner(root(), "local");
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(read_file(root() / "my notes" / "job.json"), R"({"foo":1})");
  EXPECT_TRUE(fs::is_symlink(root() / "linked" / "job.json"));
  EXPECT_EQ(read_file(outside), "my own notes");
  for (auto name : {"my notes.corrupt", "linked.corrupt", "job_cut", "copy of a job"}) {
    EXPECT_FALSE(fs::exists(root() / name)) << name;
  }
  EXPECT_TRUE(fs::exists(root() / "job_cut.corrupt" / "job.json"));
  EXPECT_FALSE(fs::exists(root() / "job_cut.corrupt" / "crops"));
  EXPECT_TRUE(fs::exists(root() / "copy of a job.corrupt" / "job.json"));
  EXPECT_EQ(store->damage_notices().size(), 2u);
  EXPECT_EQ(store->size(), 0u);
}

// A running program whose data folder was moved (and another program
// started on a fresh folder of that name) or removed must not write where
// the path now leads: each write is refused and says why.
TEST_F(JobStoreFolderTest, AStoreWhoseFolderWasMovedWritesNothingElsewhere) {
  auto store = open_store();
  JobRecord done = job_record("job_a", JobState::Done);
  store->create(done);
  const std::string on_disk = read_file(job_file("job_a"));
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"a new job", [&] { store->create(job_record("job_b")); }},
      {"a correction", [&] { store->set_text("job_a", "ཀ"); }},
      {"a retry", [&] { store->requeue("job_a", "local"); }},
      {"a deletion", [&] { store->remove("job_a", "local"); }},
  };
  const fs::path moved = tmp.path / "moved";
  for (bool replaced : {true, false}) {
    fs::rename(tmp.path / "data", moved);
    if (replaced) fs::create_directories(root());  // the other program's folder
    for (const auto& [what, write] : writes) {
      try {
        write();
        ADD_FAILURE() << what << ": not refused";
      } catch (const kelsa::Raised& e) {
        EXPECT_EQ(e.error().kind(), kelsa::ErrorKind::Os) << what;
        EXPECT_EQ(std::string(e.what()), "存储错误：数据目录已被移动或删除（" + root().string() +
                                             " 已不是程序启动时打开的文件夹），未保存；请重新启动 Kelsa OCR")
            << what;
      }
    }
    EXPECT_EQ(store->get("job_a", "local"), done);
    EXPECT_EQ(store->list("local").size(), 1u);
    EXPECT_EQ(replaced ? fs::is_empty(root()) : !fs::exists(tmp.path / "data"), true);
    EXPECT_EQ(read_file(moved / "jobs" / "job_a" / "job.json"), on_disk);
    fs::remove_all(tmp.path / "data");
    fs::rename(moved, tmp.path / "data");
  }
  // Back in its place, the folder takes the writes again.
  store->update("job_a", [](JobRecord& r) { r.text = "ཀ"; });
  EXPECT_EQ(read_file(job_file("job_a")), jobs::to_document(store->get("job_a", "local")));
}

}  // namespace
