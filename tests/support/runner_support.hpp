// Shared set-up for the runner and command tests: a temporary application
// folder, an engine folder whose worker is the scripted fake, and helpers to
// make jobs and wait for them.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/account.hpp"
#include "base/env.hpp"
#include "support/fake_worker.hpp"
#include "store/jobs/jobs.hpp"
#include "base/json.hpp"
#include "engine/runner.hpp"
#include "engine/sidecar.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"
#include "base/text.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// An application folder with a job store, an engine bridge over the scripted
// worker and a runner for the owner "local".
struct RunnerWorld {
  fs::path root;
  fs::path app_dir;
  fs::path engine_dir;
  fs::path engine_log;
  // The scripted worker's request log, for this world's workers only.
  std::optional<ScopedEnv> log_variable;
  std::shared_ptr<account::AccountStore> account;
  std::shared_ptr<jobs::JobStore> jobs;
  std::shared_ptr<sidecar::Sidecar> sidecar;
  std::shared_ptr<runner::Runner> runner;

  RunnerWorld() {
    root = make_temp_dir("kelsa-runner");
    app_dir = root / "app";
    engine_dir = root / "engine";
    engine_log = root / "engine.log";
    fs::create_directories(app_dir);
    install_fake_worker("scripted_worker.py", engine_dir);
    log_variable.emplace("KELSA_FAKE_LOG", engine_log.string());
    account = std::make_shared<account::AccountStore>(app_dir / "desktop-key.json");
    jobs = jobs::JobStore::open_for_owner(app_dir / "jobs", "local");
    sidecar = sidecar::Sidecar::with_account(engine_dir, "/usr/bin/python3", account);
    runner = runner::Runner::new_with_settings(jobs, sidecar, "local", app_dir, account);
  }

  ~RunnerWorld() {
    sidecar->shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A source file holding a worker script.
  fs::path script_file(const json::Value& script, const std::string& name = "doc.pdf") {
    fs::path p = root / "sources" / (text::uuid_v4_hex().substr(0, 8) + "-" + name);
    write_file(p, json::compact(script));
    return p;
  }

  // A queued job made directly in the store, with a chosen createdAt so that
  // the claim order is known.
  jobs::JobRecord make_job(const json::Value& script, const std::string& created_at, uint32_t pages,
                           jobs::OcrMode mode = jobs::OcrMode::Tibetan) {
    jobs::JobRecord r;
    r.id = "job_" + text::uuid_v4_hex();
    r.owner = "local";
    r.name = "doc.pdf";
    r.kind = jobs::JobKind::Pdf;
    r.mode = mode;
    r.state = jobs::JobState::Queued;
    r.created_at = created_at;
    r.updated_at = created_at;
    r.total_pages = pages;
    for (uint32_t i = 1; i <= pages; ++i) {
      jobs::PageResult p;
      p.index = i;
      r.pages.push_back(p);
    }
    write_file(jobs->job_dir(r.id) / "original", json::compact(script));
    return jobs->create(r);
  }

  jobs::JobRecord get(const std::string& id) { return jobs->get(id, "local"); }

  bool wait_state(const std::string& id, jobs::JobState state,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return get(id).state == state; }, limit);
  }

  // The methods the worker was asked for, in order.
  std::vector<std::string> engine_methods() {
    std::vector<std::string> out;
    std::ifstream in(engine_log);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line)["method"].get<std::string>());
    return out;
  }
};

}  // namespace testing_support
