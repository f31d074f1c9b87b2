// The desktop window on GTK 3 + WebKitGTK: the only part of the program that
// knows about either. The core reaches it through host::Host; it reaches the
// core through the few functions of `Core`, so that this layer holds no
// program logic and everything behind it also runs headless.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "startup/app_config.hpp"
#include "base/host.hpp"
#include "base/result.hpp"
#include "base/json.hpp"
#include "commands/page_scheme.hpp"

namespace shell {

struct Core {
  // The set-up hook: runs once on the main thread after the window exists and
  // before any command or scheme request is served. A failure is fatal; its
  // message is what the window shows.
  std::function<kelsa::Status(host::Host&)> setup;
  // Takes one page command and answers it through `done` (once, from any
  // thread), or returns false when no command has that name.
  std::function<bool(std::string name, json::Value args, std::function<void(host::CommandReply)> done)> dispatch;
  // Answers one ocr-page request path; called off the main thread.
  std::function<page_scheme::Response(const std::string& path)> serve_page;
  // Writes what the job store still holds and stops the engine; called when
  // the window closes.
  std::function<void()> shutdown;
  // Makes ready for the program that replaces this one (the engine call in
  // progress cut short, the store's changes written); the data folder's lock
  // descriptor it is to inherit, or -1.
  std::function<int()> prepare_restart;
};

struct Options {
  // Test-only: lets WebKitWebDriver drive the window, adds the shell operation
  // "shell:test.emit", and has the system opener log addresses instead of
  // opening them (tests must not start a browser).
  bool automation = false;
  // Benchmark-only: report on standard error how long after the process
  // started the page's first command was answered, then exit.
  bool exit_after_first_command = false;
  std::vector<std::string> argv;  // the program's own command line, for a restart
};

// Builds the window from the configuration, runs the set-up hook and the GTK
// main loop. Returns the exit status when the loop ends.
int run(const app_config::Config& config, Core core, const Options& options);

}  // namespace shell
