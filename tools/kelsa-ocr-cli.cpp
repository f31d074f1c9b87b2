// kelsa-ocr-cli: the core without a window. Starts through the same set-up
// hook as the desktop program (stores, engine bridge, runner and API threads) on an
// application folder, then reads one command per line on standard input,
//   {"cmd": "get_job", "args": {"id": "job_..."}}
// runs it through the same dispatcher the page uses, and prints one reply
// line on standard output:
//   {"ok": true, "value": ...}   or   {"ok": false, "error": "..."}
// A request's "id", when given, is echoed first in its reply. Log lines go to
// standard error, so standard output carries replies only.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "store/jobs/jobs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "engine/runner.hpp"
#include "engine/sidecar.hpp"
#include "net/update.hpp"
#include "startup/startup.hpp"
#include "store/data_lock.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kelsa-ocr-cli [--app-dir DIR] [--resource-dir DIR] [--wait-idle] | --version\n"
    "  --app-dir DIR       application folder (settings.json, desktop key, default data folder);\n"
    "                      default: $XDG_DATA_HOME/app.kelsa.ocr or ~/.local/share/app.kelsa.ocr\n"
    "  --resource-dir DIR  folder whose engine/worker.py is the engine (default: the program's own folder;\n"
    "                      the checkout's engine when run from its build folder)\n"
    "  --wait-idle         at the end of input, wait until no job is queued or running\n"
    "Reads {\"cmd\": NAME, \"args\": {...}} lines; prints {\"ok\": ..., \"value\"|\"error\": ...} lines.\n";

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads one line from descriptor 0 without buffering ahead, so that a
// restart (exec of this program) leaves the unread commands for the new
// process.
bool read_line(std::string& line) {
  line.clear();
  char ch;
  while (true) {
    ssize_t n = ::read(0, &ch, 1);
    if (n == 0) return !line.empty();
    if (n < 0) {
      if (errno == EINTR) continue;
      return !line.empty();
    }
    if (ch == '\n') return true;
    line.push_back(ch);
  }
}

std::string reply_line(const json::Value* id, const host::CommandReply& reply) {
  // The value is spliced in as the command wrote it, keeping its member order.
  std::string head = id ? fmt::format("{{\"id\":{},", json::compact(*id)) : std::string("{");
  if (reply.ok) return fmt::format("{}\"ok\":true,\"value\":{}}}", head, reply.body);
  return fmt::format("{}\"ok\":false,\"error\":{}}}", head, json::compact(json::Value(reply.body)));
}

bool jobs_busy(const AppState& state) {
  for (const auto& s : state.jobs->list(state.runner->owner())) {
    if (s.state == jobs::JobState::Queued || s.state == jobs::JobState::Running) return true;
  }
  return false;
}

struct CliOptions {
  std::optional<std::filesystem::path> app_dir;
  std::optional<std::filesystem::path> resource_dir;
  bool wait_idle = false;
};

// The options, or the exit code when the arguments already said everything
// (the version, the usage) or were wrong.
std::variant<CliOptions, int> parse_options(int argc, char** argv) {
  CliOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--app-dir" && i + 1 < argc) {
      options.app_dir = argv[++i];
    } else if (a == "--resource-dir" && i + 1 < argc) {
      options.resource_dir = argv[++i];
    } else if (a == "--wait-idle") {
      options.wait_idle = true;
    } else if (a == "--version") {
      std::printf("%.*s\n", static_cast<int>(version::current().size()), version::current().data());
      return 0;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  return options;
}

void install_exits(startup::HeadlessHost& host, char** argv,
                   const std::shared_ptr<std::shared_ptr<const AppState>>& published) {
  host.on_restart = [argv, published] {
    // A new process resolves its data directory anew; unread input stays on
    // descriptor 0 for it, and the data folder's lock stays held across the
    // exec: the new image takes it over. The program's path from its start:
    // after an update it holds the new copy, which must be the one that runs on.
    // No installation may be swapping copies while the program is replaced.
    update::hold_installs_for_restart();
    int lock_fd = *published ? startup::prepare_restart(**published) : -1;
    if (lock_fd >= 0) ::fcntl(lock_fd, F_SETFD, 0);
    std::vector<std::string> env = startup::restart_environment(lock_fd);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::fflush(stdout);
    std::string program = host::restart_program().value_or("/proc/self/exe").string();
    ::execve(program.c_str(), argv, envp.data());
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
    std::_Exit(1);
  };
  host.on_exit = [](int code) {
    std::fflush(stdout);
    std::_Exit(code);
  };
}

// One request line answered by the dispatcher, one reply line written.
void answer_line(commands::Dispatcher& dispatcher, const std::string& line) {
  json::Value request;
  try {
    request = json::parse(line);
  } catch (const json::Error& e) {
    write_line(reply_line(nullptr, host::CommandReply::error(fmt::format("invalid request: {}", e.what()))));
    return;
  }
  const json::Value* id = request.is_object() && request.contains("id") ? &request["id"] : nullptr;
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    write_line(
        reply_line(id, host::CommandReply::error("invalid request: expected {\"cmd\": \"...\", \"args\": {...}}")));
    return;
  }
  json::Value args = request.contains("args") ? request["args"] : json::Value::object();
  std::promise<host::CommandReply> answered;
  auto answer = answered.get_future();
  dispatcher.dispatch(request["cmd"].get<std::string>(), std::move(args),
                      [&answered](host::CommandReply r) { answered.set_value(std::move(r)); });
  write_line(reply_line(id, answer.get()));
}

}  // namespace

int main(int argc, char** argv) {
  std::variant<CliOptions, int> parsed = parse_options(argc, argv);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const CliOptions& options = std::get<CliOptions>(parsed);

  data_lock::claim_handed_over();
  sidecar::ignore_sigpipe();
  logging::install(logging::Output::Stderr);

  // Installed, the engine lies beside the program.
  startup::HeadlessHost host(options.app_dir ? options.app_dir : host::xdg_app_data_dir(),
                             options.resource_dir ? options.resource_dir : host::program_dir());
  auto published = std::make_shared<std::shared_ptr<const AppState>>();
  install_exits(host, argv, published);

  startup::Outcome outcome = startup::setup(host, startup::app_dir(host));
  if (!outcome) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 outcome.error().message().c_str());
    return 101;
  }
  std::shared_ptr<const AppState> state = *outcome;
  *published = state;
  auto dispatcher = std::make_shared<commands::Dispatcher>(commands::Context{state, &host});

  std::string line;
  while (read_line(line)) {
    if (!text::is_blank(line)) answer_line(*dispatcher, line);
  }

  if (options.wait_idle) {
    while (jobs_busy(*state)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Every command has answered; the core ends in order (runner, API, engine)
  // and every thread it started is joined: the program ends as any other.
  dispatcher->wait_idle();
  startup::shutdown(*state);
  dispatcher->close(std::chrono::milliseconds(0));
  std::fflush(stdout);
  return 0;
}
