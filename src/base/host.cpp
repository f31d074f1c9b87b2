/*
 * Works out the application data directory and the running program's path, and runs a delayed
 * restart on a thread that can be stopped. The program path is read once and kept, while a restart
 * path set later takes precedence over it, guarded by a mutex. A Host holds at most one waiting
 * thread: asking again, or calling off, stops and joins the old one first.
 */
#include "base/host.hpp"

#include <condition_variable>
#include <mutex>

#include "base/env.hpp"

namespace host {

namespace fs = std::filesystem;

namespace {

std::mutex restart_mutex;
std::optional<fs::path> restart_override;

// Read while the process starts, before any update can move the program.
[[maybe_unused]] const bool kProgramPathRead = program_path().has_value();

}  // namespace

std::optional<std::filesystem::path> xdg_app_data_dir() {
  // A relative or empty value is passed over: with XDG_DATA_HOME=data the search goes on to HOME.
  if (auto data = env::get("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    return fs::path(*data) / kAppIdentifier;
  }
  if (auto home = env::get("HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / ".local" / "share" / kAppIdentifier;
  }
  return std::nullopt;
}

const std::optional<fs::path>& program_path() {
  // The lambda runs on the first call only, so a failed read is kept as well and is not tried
  // again.
  static const std::optional<fs::path> path = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
  }();
  return path;
}

std::optional<fs::path> program_dir() {
  if (const auto& p = program_path()) return p->parent_path();
  return std::nullopt;
}

std::optional<fs::path> restart_program() {
  std::lock_guard lock(restart_mutex);
  if (restart_override) return restart_override;
  return program_path();
}

void set_restart_program(fs::path program) {
  std::lock_guard lock(restart_mutex);
  restart_override = std::move(program);
}

Host::~Host() { call_off_restart(); }

void Host::restart_after(std::chrono::milliseconds delay) {
  std::lock_guard lock(delayed_restart_mutex_);
  // A restart asked before is replaced (the restart itself runs once,
  // however often it is asked).
  if (delayed_restart_.joinable()) {
    delayed_restart_.request_stop();
    delayed_restart_.join();
  }
  delayed_restart_ = std::jthread([this, delay](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock wait(mutex);
    // The predicate stays false, so a spurious wake-up cannot cut the delay short. The wait ends
    // at the timeout or on a stop request, and the next line tells the two apart.
    wake.wait_for(wait, stop, delay, [] { return false; });
    if (!stop.stop_requested()) restart();
  });
}

void Host::call_off_restart() {
  std::lock_guard lock(delayed_restart_mutex_);
  if (!delayed_restart_.joinable()) return;
  delayed_restart_.request_stop();
  delayed_restart_.join();
}

}  // namespace host
