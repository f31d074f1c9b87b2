#include "app/lib.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "startup/app_config.hpp"
#include "commands/commands.hpp"
#include "store/jobs/jobs.hpp"
#include "engine/runner.hpp"
#include "engine/sidecar.hpp"
#include "startup/startup.hpp"
#include "store/data_lock.hpp"
#include "base/version.hpp"
#include "base/log.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"

namespace kelsa {
namespace {

// The configuration is built on a thread of its own, and the main thread
// waits for it. Building it takes a few hundred bytes of stack: the default
// stack of a thread (the process's stack limit, 8 MiB here) is ample, so
// the thread needs no stack size of its own.
std::optional<app_config::Config> config_on_own_thread() {
  std::optional<app_config::Config> config;
  bool panicked = false;
  try {
    std::jthread builder([&] {
      pthread_setname_np(pthread_self(), "gen-app-context");
      try {
        config = app_config::build(shell::embedded_assets(), shell::window_icon_png());
      } catch (...) {
        panicked = true;
      }
    });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::fflush(stderr);
    std::abort();
  }
  if (panicked || !config) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    return std::nullopt;
  }
  return config;
}

// What the window reaches of the core: published once by the set-up hook on
// the main thread, read by scheme requests and the shutdown afterwards.
struct Published {
  std::mutex mutex;
  std::shared_ptr<const AppState> state;
  std::shared_ptr<commands::Dispatcher> dispatcher;

  std::shared_ptr<const AppState> get_state() {
    std::lock_guard lock(mutex);
    return state;
  }
  std::shared_ptr<commands::Dispatcher> get_dispatcher() {
    std::lock_guard lock(mutex);
    return dispatcher;
  }
};

// How long the window's end waits for the page's commands still running
// once the engine is stopped (a download or a login may wait on the network).
constexpr std::chrono::seconds kCommandPatience{5};

shell::Core make_core() {
  auto published = std::make_shared<Published>();
  shell::Core core;
  core.setup = [published](host::Host& host) -> kelsa::Status {
    auto outcome = startup::setup(host, startup::app_dir(host));
    if (!outcome) return outcome.error();
    std::shared_ptr<const AppState> state = *outcome;
    std::lock_guard lock(published->mutex);
    published->state = state;
    published->dispatcher = std::make_shared<commands::Dispatcher>(commands::Context{state, &host});
    return {};
  };
  core.dispatch = [published](std::string name, json::Value args, std::function<void(host::CommandReply)> done) {
    std::shared_ptr<commands::Dispatcher> dispatcher = published->get_dispatcher();
    if (!dispatcher) return false;
    dispatcher->dispatch(std::move(name), std::move(args), std::move(done));
    return true;
  };
  core.serve_page = [published](const std::string& path) {
    auto state = published->get_state();
    if (!state) return page_scheme::not_found();
    return page_scheme::serve(path, [&state](const std::string& id) -> std::optional<std::filesystem::path> {
      try {
        state->jobs->summary(id, runner::kLocalOwner);
      } catch (const kelsa::Raised& e) {
        // No such job, or another owner's, is the plain 404; a store that
        // cannot answer is a 404 too, but one the log tells.
        kelsa::ErrorKind kind = e.error().kind();
        if (kind != kelsa::ErrorKind::NotFound && kind != kelsa::ErrorKind::OwnedByOther) {
          logging::warn(startup::kLogTarget, "无法读取任务页面", {{"id", id}, {"error", e.what()}});
        }
        return std::nullopt;
      }
      return state->jobs->job_dir(id);
    });
  };
  core.shutdown = [published] {
    auto dispatcher = published->get_dispatcher();
    // The commands still running end quickly once the engine refuses them:
    // their threads are joined after it; a command waiting on the network
    // longer than that ends with the process.
    if (auto state = published->get_state()) startup::shutdown(*state);
    if (dispatcher && !dispatcher->close(kCommandPatience)) {
      logging::warn(startup::kLogTarget, "仍有命令在运行，随程序结束", {{"waited_s", kCommandPatience.count()}});
    }
  };
  core.prepare_restart = [published] {
    auto state = published->get_state();
    return state ? startup::prepare_restart(*state) : -1;
  };
  return core;
}

}  // namespace

int run(int argc, char** argv) {
  // Answered before anything starts: the updater runs a newly installed copy
  // this way to see that it starts and is the version it should be.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(version::current().size()), version::current().data());
    return 0;
  }
  // Before the window starts any helper process.
  data_lock::claim_handed_over();
  logging::install();
  // A write to a closed pipe (a dead engine process) must not end the program.
  signal(SIGPIPE, SIG_IGN);

  auto config = config_on_own_thread();
  if (!config) return 101;

  shell::Options options;
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
    if (std::string_view(argv[i]) == "--exit-after-first-command") options.exit_after_first_command = true;
  }
  return shell::run(*config, make_core(), options);
}

}  // namespace kelsa
