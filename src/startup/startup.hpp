// The set-up hook: builds every shared service once, in a fixed order, and
// publishes them as the application state; then starts the runner's and the
// API's threads, which the state owns.
// The desktop window and the command-line harness both start through it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "startup/app_state.hpp"
#include "base/result.hpp"
#include "base/host.hpp"

namespace startup {

inline constexpr std::string_view kLogTarget = "kelsa_ocr_lib";
// The refusal of an application or data folder in the program folder, which
// an update replaces whole.
inline constexpr std::string_view kDataInProgramFolder = "数据目录不能放在程序文件夹里";

// The shell's per-user application directory, else "kelsa-ocr" in the
// temporary directory.
std::filesystem::path app_dir(host::Host& host);

// "kelsa-ocr" in the system temporary directory.
std::filesystem::path fallback_app_dir();

// The temporary directory is shared by every user of the machine, so the
// fallback application folder (settings, desktop key, by default all data)
// is created private to this user (mode 0700), and an existing one is
// accepted only when it is a real folder of this user with no group or other
// access: another user could otherwise have made it, or put a link there, in
// advance. Fails with the system's error (ENOTDIR for a file or a link,
// EACCES for a folder that is not this user's alone).
kelsa::Status make_private_dir(const std::filesystem::path& dir);

// Refuses a data folder in the program folder, which an update replaces
// whole with what lies in it (kDataInProgramFolder); the check that the
// start and the settings hand to settings::validate_data_dir.
kelsa::Status refuse_program_folder(const std::filesystem::path& folder);

struct Options {
  // Start the runner thread (tests that drive the runner themselves say no).
  bool start_runner = true;
  // Start the local HTTP API on KELSA_OCR_API_PORT.
  bool start_http_api = true;
};

// The published state, or the hook's failure (fatal to the caller), whose
// message is the text shown: "无法创建应用数据目录：…" (an Os error),
// "数据目录不能放在程序文件夹里：…" (Refused), the lock's or a store's refusal.
using Outcome = kelsa::Result<std::shared_ptr<const AppState>>;

Outcome setup(host::Host& host, const std::filesystem::path& app_dir, Options options = {});

// The end of the program, in this order, each step joined before the next:
// the runner stops (a job in progress is left for the next start), then the
// local HTTP API (its port closed, its connections ended), then the engine
// (no call is served any more, the call in progress is cut short, the worker
// killed and reaped); then the job store writes its waiting changes. Each
// one's users stop before it does. Returns within moments, whatever the
// engine was doing.
void shutdown(const AppState& state);

// Before the process is replaced by a restart: stops the runner (its job is
// left for the new program), interrupts the engine call in progress, writes
// the job store's waiting changes, and returns the data
// folder's lock descriptor for the new process to inherit (-1 when none).
int prepare_restart(const AppState& state);
// The environment of the program that replaces this one: the one it was
// started with, and the number of the lock descriptor it inherits.
std::vector<std::string> restart_environment(int lock_fd);

// KELSA_OCR_API_PORT: an optional "+", ASCII digits, at most 65535; else 1224.
uint16_t api_port();

// Raises the soft limit on open files to the hard one. The usual desktop
// default (1,024) is shared by the window, the stores, the engine's pipes
// and every connection of the local HTTP API; the hard limit is what the
// system grants the program anyway.
void raise_open_file_limit();

// A shell without a window: no page to send events to, the given application
// directory, no resource directory, and restart/exit handed to the caller.
class HeadlessHost : public host::Host {
 public:
  explicit HeadlessHost(std::optional<std::filesystem::path> app_data_dir,
                        std::optional<std::filesystem::path> resource_dir = std::nullopt)
      : app_data_dir_(std::move(app_data_dir)), resource_dir_(std::move(resource_dir)) {}
  ~HeadlessHost() override { call_off_restart(); }

  void emit(std::string_view, const json::Value&) override {}
  void restart() override;
  void exit(int code) override;
  std::optional<std::filesystem::path> app_data_dir() override { return app_data_dir_; }
  std::optional<std::filesystem::path> resource_dir() override { return resource_dir_; }
  void post_to_main(std::function<void()> fn) override { fn(); }

  // Called by restart() (once, however often it is asked) and exit();
  // without one they do nothing.
  std::function<void()> on_restart;
  std::function<void(int)> on_exit;

 private:
  std::optional<std::filesystem::path> app_data_dir_;
  std::optional<std::filesystem::path> resource_dir_;
  std::atomic<bool> restarting_{false};
};

}  // namespace startup
