// A job store in a temporary folder, for the store's own tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "store/jobs/jobs.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// The store's folder lies in a fresh temporary folder. The job lifetime
// variable is cleared before and after each test, so that expiry dates
// follow the default lifetime whatever the environment or another test set.
class JobStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { env::remove("KELSA_OCR_JOB_TTL_HOURS"); }
  void TearDown() override { env::remove("KELSA_OCR_JOB_TTL_HOURS"); }

  // Neither the root nor its parent exists until the store is opened.
  fs::path root() const { return tmp.path / "data" / "jobs"; }
  std::shared_ptr<jobs::JobStore> open_store() const { return jobs::JobStore::open_for_owner(root(), "local"); }
  fs::path job_file(const std::string& id) const { return root() / id / "job.json"; }

  TempDir tmp;
};

// The same with the store already opened for the owner "local".
class OpenJobStoreFixture : public JobStoreFixture {
 protected:
  void SetUp() override {
    JobStoreFixture::SetUp();
    store = open_store();
  }

  std::shared_ptr<jobs::JobStore> store;
};

// A record with what every job has and no pages.
inline jobs::JobRecord job_record(const std::string& id, jobs::JobState state = jobs::JobState::Queued,
                                  const std::string& created = "2024-03-01T08:00:00Z",
                                  const std::string& owner = "local") {
  jobs::JobRecord r;
  r.id = id;
  r.owner = owner;
  r.name = id + ".pdf";
  r.state = state;
  r.created_at = created;
  r.updated_at = created;
  return r;
}

}  // namespace testing_support
