/*
 * Starts the desktop program and returns its exit code. Logging is installed first, then the
 * configuration is built on a worker thread that hands its result back through a job on the
 * waiting thread's stack. Last, the shell runs with that configuration, the callbacks and the
 * command-line options.
 */
#include "lib.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "log.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"

namespace kelsa {
namespace {

constexpr size_t kConfigStackBytes = 8 * 1024 * 1024;

struct ConfigJob {
  std::optional<app_config::Config> config;
  bool panicked = false;
};

// An exception leaving a thread's start routine would terminate the process, so it becomes a flag
// that the waiting thread reads after the join.
void* build_config(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config = app_config::build(shell::embedded_assets(), shell::window_icon_png());
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// The configuration is built on a thread with a large stack of its own, and
// the main thread waits for it.
std::optional<app_config::Config> config_on_own_thread() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  // A failure here aborts, while a failed build returns nothing and makes run answer 101.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::fflush(stderr);
    std::abort();
  }
  // Must come before the join, after which the thread id is no longer valid. The name has 15
  // characters, the most Linux accepts.
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.config) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    return std::nullopt;
  }
  return job.config;
}

shell::Core make_core() {
  shell::Core core;
  core.setup = [](host::Host&) -> std::optional<std::string> { return std::nullopt; };
  core.dispatch = [](std::string, json::Value, std::function<void(host::CommandReply)>) { return false; };
  core.serve_page = [](const std::string&) { return page_scheme::not_found(); };
  core.shutdown = [] {};
  return core;
}

}  // namespace

int run(int argc, char** argv) {
  logging::install();
  // A write to a closed pipe (a dead engine process) must not end the program.
  signal(SIGPIPE, SIG_IGN);

  auto config = config_on_own_thread();
  if (!config) return 101;

  shell::Options options;
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  // Begins at 1, so the program's own name is not taken for the flag.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return shell::run(*config, make_core(), options);
}

}  // namespace kelsa
