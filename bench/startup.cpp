// How long the program takes from process start to its first answered
// command, with an empty store and with 10,000 stored jobs, and how much of
// it the interpreter probe takes (the first engine lookup runs candidate
// interpreters as child processes).
//
// Each figure comes from a fresh process:
//   headless  this benchmark re-run as a child: the set-up hook, then
//             app_info through the dispatcher (no window);
//   window    build/kelsa-ocr --exit-after-first-command under a display
//             (xvfb-run when DISPLAY is unset): the real window, whose page
//             sends its first commands on load.
// The interpreter probe runs as it does for a user: KELSA_OCR_PYTHON unset.
// Usage: build/bench/startup [jobs=10000] [runs=3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "engine/interpreter.hpp"
#include "store/jobs/jobs.hpp"
#include "startup/startup.hpp"
#include "base/text.hpp"
#include "../tests/support/job_totals.hpp"

// POSIX leaves it to the program to declare this variable; child_env reads the parent's
// environment from it.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures from the moment the kernel started the process, so it includes program loading, which a
// clock started in main would miss.
double process_age_ms() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or brackets, so counting
  // starts after the last closing one.
  size_t p = stat.rfind(')');
  unsigned long long start = 0;
  // The name is field 2, and each space opens the next field: the first leads to field 3 and the
  // twentieth to field 22, the start time in clock ticks since boot.
  int field = 2;
  for (size_t i = p + 1; i < stat.size(); ++i) {
    if (stat[i] == ' ' && ++field == 22) {
      start = std::stoull(stat.substr(i + 1));
      break;
    }
  }
  timespec now{};
  // This clock also counts time spent suspended, as the kernel's start time does; CLOCK_MONOTONIC
  // would not match it after a suspend.
  clock_gettime(CLOCK_BOOTTIME, &now);
  // At 100 ticks a second, a start of 12345 is 123.45 s; with the clock at 123.50 s the age is 50
  // ms. The result is no finer than one tick.
  return (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
          static_cast<double>(start) / static_cast<double>(sysconf(_SC_CLK_TCK))) *
         1000.0;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Child: start headless on the given application folder, answer app_info.
int run_child(const fs::path& app_dir) {
  startup::HeadlessHost host(app_dir);
  // The probe runs on its own ahead of set-up so that it can be timed, and its time is also part
  // of the total.
  auto t = Clock::now();
  interpreter::python_bin(interpreter::engine_dir(host));  // the probe; set-up reuses its answer
  double probe = ms_since(t);
  auto outcome = startup::setup(host, app_dir);
  if (!outcome) {
    std::fprintf(stderr, "set-up failed: %s\n", outcome.error().message().c_str());
    return 1;
  }
  auto dispatcher = std::make_shared<commands::Dispatcher>(commands::Context{*outcome, &host});
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  // The callback refers to locals of this function, which stay alive because the wait below
  // doesn't end before the answer. The mutex isn't held here, so a callback made on this same
  // thread can't deadlock.
  dispatcher->dispatch("app_info", json::Value::object(), [&](const host::CommandReply&) {
    std::lock_guard lock(m);
    answered = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  cv.wait(lock, [&] { return answered; });
  // The parent parses these two numbers in this order: total first, then probe.
  std::printf("%.1f %.1f\n", process_age_ms(), probe);
  // _Exit doesn't flush stdio buffers, so without this the parent would read nothing from the
  // pipe.
  std::fflush(stdout);
  std::_Exit(0);
}

std::vector<std::string> child_env(const fs::path& xdg) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Inherited values are dropped, not just overridden, because with duplicate entries it would
    // be unclear which one the child reads. Two of the four are set again below.
    if (v.starts_with("KELSA_OCR_PYTHON=") || v.starts_with("XDG_DATA_HOME=") || v.starts_with("KELSA_OCR_DATA_DIR=") ||
        v.starts_with("KELSA_OCR_API_PORT=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("XDG_DATA_HOME=" + xdg.string());
  env.push_back("KELSA_OCR_API_PORT=0");
  return env;
}

// Runs a command line, returning what it wrote on the chosen stream.
std::string run_capture(const std::vector<std::string>& args, const std::vector<std::string>& env, bool want_stderr) {
  int fds[2];
  // Both ends close on exec, but the copy made by dup2 doesn't inherit the flag, so the child
  // keeps just the chosen stream.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], want_stderr ? 2 : 1);
  posix_spawn_file_actions_addopen(&actions, want_stderr ? 1 : 2, "/dev/null", O_WRONLY, 0);
  // These arrays hold pointers into args and env, which must stay unchanged until the spawn
  // returns. Both lists end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH, which the bare name xvfb-run depends on.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  // The parent's write end is closed by now; if it were open, the read loop would never see end of
  // file.
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    // Reaps the child after its output is drained, so a full pipe can't block it. The exit status
    // isn't used: a failed child shows only through its missing output.
    waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  return out;
}

// A count of zero still creates the folder, leaving an empty store.
void fill_store(const fs::path& jobs_root, size_t count) {
  fs::create_directories(jobs_root);
  for (size_t n = 0; n < count; ++n) {
    jobs::JobRecord r;
    r.id = "job_" + text::uuid_v4_hex();
    r.owner = "local";
    r.name = fmt::format("scan-{:05}.pdf", n);
    r.state = jobs::JobState::Done;
    // Records are one second apart, so each has its own creation time.
    r.created_at = jobs::iso_from_ms(1'700'000'000'000 + static_cast<int64_t>(n) * 1000);
    r.updated_at = r.created_at;
    for (uint32_t i = 1; i <= 3; ++i) {
      jobs::PageResult p;
      p.index = i;
      p.state = jobs::JobState::Done;
      p.text = "བཀྲ་ཤིས་བདེ་ལེགས། སངས་རྒྱས་ཆོས་ཚོགས།";
      r.pages.push_back(std::move(p));
    }
    testing_support::refresh_totals(r);
    fs::create_directories(jobs_root / r.id);
    // The store's own format, written without the store's fsync per record.
    std::ofstream(jobs_root / r.id / "job.json", std::ios::binary) << jobs::to_document(r);
  }
}

// Returns -1 when no run gave a figure. For an even count it takes the upper of the two middle
// values: index 2 of four.
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the numbers are parsed, since stoul would throw on "--child".
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return run_child(argv[2]);
  size_t job_count = argc > 1 ? std::stoul(argv[1]) : 10000;
  int runs = argc > 2 ? std::stoi(argv[2]) : 3;

  // The link gives the full path of this binary whatever the working directory, and the window
  // program is expected one folder above the benchmark's own.
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path window_bin = self.parent_path().parent_path() / "kelsa-ocr";
  bool have_display = std::getenv("DISPLAY") != nullptr;
  bool can_window = fs::exists(window_bin) && (have_display || fs::exists("/usr/bin/xvfb-run"));

  // The process id keeps the folders of simultaneous runs apart.
  fs::path root = fs::temp_directory_path() / fmt::format("kelsa-bench-startup-{}", getpid());
  std::printf("start-up: process start -> first answered command (median of %d runs)\n", runs);
  for (size_t jobs_stored : {size_t{0}, job_count}) {
    fs::path xdg = root / fmt::format("jobs-{}", jobs_stored);
    // The headless child gets this folder as an argument, while the window run is told only its
    // parent, through XDG_DATA_HOME.
    fs::path app_dir = xdg / "app.kelsa.ocr";
    auto t = Clock::now();
    fill_store(app_dir / "jobs", jobs_stored);
    if (jobs_stored) std::printf("  (wrote %zu job records in %.0f ms)\n", jobs_stored, ms_since(t));
    auto env = child_env(xdg);

    std::vector<double> total, probe;
    for (int i = 0; i < runs; ++i) {
      std::string out = run_capture({self.string(), "--child", app_dir.string()}, env, false);
      double a = 0, b = 0;
      // A run that didn't print both numbers is left out, so the two lists stay the same length.
      if (std::sscanf(out.c_str(), "%lf %lf", &a, &b) == 2) {
        total.push_back(a);
        probe.push_back(b);
      }
    }
    std::printf("  headless, %5zu jobs: %7.1f ms, of which interpreter probe %6.1f ms\n", jobs_stored, median(total),
                median(probe));

    if (can_window) {
      std::vector<double> window;
      std::vector<std::string> cmd;
      // The -a option makes xvfb-run pick a free display number.
      if (!have_display) cmd = {"xvfb-run", "-a"};
      cmd.push_back(window_bin.string());
      cmd.push_back("--exit-after-first-command");
      for (int i = 0; i < runs; ++i) {
        std::string err = run_capture(cmd, env, true);
        auto at = err.find("first command answered: ");
        double ms = 0;
        char name[64] = {};
        // The line is searched for because other messages may come before it on stderr. The width
        // 63 leaves room for the terminating null in name.
        if (at != std::string::npos &&
            std::sscanf(err.c_str() + at, "first command answered: %63s after %lf ms", name, &ms) == 2) {
          window.push_back(ms);
        }
      }
      std::printf("  window,   %5zu jobs: %7.1f ms (the page's first command, probe included)\n", jobs_stored,
                  median(window));
    }
  }
  fs::remove_all(root);
  return 0;
}
