// What the core needs of the desktop shell, as a small interface so that the
// start-up and every command also run headless (tests, the command-line
// harness). The GTK/WebKit window implements it in src/shell/.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.hpp"

namespace host {

// The reverse-DNS application identifier; the per-user application directory
// is named after it.
constexpr std::string_view kAppIdentifier = "app.kelsa.ocr";

// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>; none when
// neither variable gives an absolute path.
std::optional<std::filesystem::path> xdg_app_data_dir();

// The running program's path as it was when the process started (read before
// main); none when it could not be read. An update swaps the installed
// folder under the running program, after which /proc/self/exe names the
// copy that was moved away: the engine beside the program, the folder an
// update replaces and the program a restart starts all go by this path.
const std::optional<std::filesystem::path>& program_path();

// The folder of program_path().
std::optional<std::filesystem::path> program_dir();

// The program a restart starts: program_path(), unless an update installed
// the new copy in another folder and named its program here.
std::optional<std::filesystem::path> restart_program();
void set_restart_program(std::filesystem::path program);

class Host {
 public:
  virtual ~Host();
  // Sends an event to the page (for example "update-progress").
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  // Starts the same executable again and ends this process.
  virtual void restart() = 0;
  virtual void exit(int code) = 0;
  // The per-user application data directory joined with the application
  // identifier; none when the platform cannot give one.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  // The application's resource directory; none when there is none.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;
  // Runs `fn` on the main (event-loop) thread.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Restarts the program (restart()) after `delay`, from a thread this host
  // owns, unless call_off_restart() comes first: the answer of the command
  // that asked reaches the page before the program ends.
  void restart_after(std::chrono::milliseconds delay);
  // Calls off a restart awaited by restart_after() and joins its thread (a
  // restart already under way ends the process). A host that may be
  // destroyed while a restart is awaited calls this in its own destructor,
  // before its restart() goes.
  void call_off_restart();

 private:
  std::mutex delayed_restart_mutex_;
  std::jthread delayed_restart_;
};

// One answer to a command: its value as JSON text, or its one error text.
struct CommandReply {
  bool ok = false;
  std::string body;  // ok: the value's JSON text; otherwise the error text
  static CommandReply value(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandReply error(std::string message) { return {false, std::move(message)}; }
};

// Runs a command by name with its one argument object and calls `done` once,
// from any thread.
using CommandHandler = std::function<void(std::string name, json::Value args, std::function<void(CommandReply)> done)>;

}  // namespace host
