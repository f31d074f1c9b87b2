/*
 * Finds the models folder and a usable Python by walking lists of places in order and taking the
 * first that fits, and chooses between the packaged engine folder and the checkout's. Environment
 * variables override the models and Python searches before a list is built. The checkout joins
 * those lists only for a program run from its build folder, which development_search_dir decides.
 * For Python, python_candidates collects the paths and a probe tries them one by one; python_bin
 * keeps the outcome for the rest of the process.
 */
#include "engine/interpreter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/host.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace interpreter {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelsa_ocr_lib";

// Imports what the worker needs: Pillow and PyMuPDF (under either name).
constexpr std::string_view kProbeScript =
    "import PIL\n"
    "try:\n"
    " import pymupdf\n"
    "except ImportError:\n"
    " import fitz as pymupdf\n"
    "assert hasattr(pymupdf, 'open')";
// Pins the script's exact length: an edit that changes its size stops the build until this number
// is changed as well.
static_assert(kProbeScript.size() == 107);

// The error_code overload makes a missing or unreadable path plain false instead of an exception,
// so a search goes on to its next place. Symbolic links are followed.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The interpreter of a folder that may hold a Python runtime of its own.
std::optional<fs::path> root_interpreter(const fs::path& root) {
  // The Unix layout wins when a folder holds both.
  if (regular_file(root / "bin" / "python3")) return root / "bin" / "python3";
  if (regular_file(root / "python.exe")) return root / "python.exe";
  return std::nullopt;
}

std::string display(const fs::path& p) { return text::lossy_utf8(p.native()); }

// A variable that is unset or not valid text counts as absent.
std::optional<std::string> text_var(std::string_view name) {
  auto value = env::get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

bool running_from_build_folder() {
  const auto& program = host::program_path();
  if (!program) return false;
  std::error_code ec;
  // The build path has its symbolic links resolved before the comparison; if that fails, the
  // program counts as outside the build folder.
  fs::path build = fs::weakly_canonical(build_folder(), ec);
  return !ec && files::lies_inside(*program, build);
}

std::optional<fs::path> development_search_dir() {
  if (running_from_build_folder()) return development_dir();
  return std::nullopt;
}

fs::path engine_dir(const std::optional<fs::path>& resource_dir, bool from_build_folder) {
  if (!resource_dir) return development_dir() / "engine";
  fs::path candidate = *resource_dir / "engine";
  if (regular_file(candidate / "worker.py") || !from_build_folder) return candidate;
  return development_dir() / "engine";
}

fs::path engine_dir(const std::optional<fs::path>& resource_dir) {
  return engine_dir(resource_dir, running_from_build_folder());
}

fs::path engine_dir(host::Host& host) { return engine_dir(host.resource_dir()); }

std::optional<fs::path> resolve_models_dir(const fs::path& engine_dir) {
  return resolve_models_dir(engine_dir, development_search_dir());
}

std::optional<fs::path> resolve_models_dir(const fs::path& engine_dir, const std::optional<fs::path>& development) {
  if (auto value = text_var("KELSA_OCR_MODELS")) {
    auto trimmed = text::trim(*value);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  std::vector<fs::path> candidates;
  // For /opt/app/engine the places are /opt/app/models and then /opt/app/runtime/models. A bare
  // relative "engine" has no parent path and adds neither.
  if (engine_dir.has_parent_path()) {
    fs::path parent = engine_dir.parent_path();
    candidates.push_back(parent / "models");
    candidates.push_back(parent / "runtime" / "models");
  }
  if (development) candidates.push_back(*development / "runtime" / "models");
  for (const auto& c : candidates) {
    if (directory(c)) return c;
  }
  return std::nullopt;
}

std::vector<std::string> python_candidates(const std::optional<fs::path>& engine_dir,
                                           const std::optional<fs::path>& home,
                                           const std::optional<fs::path>& development_dir) {
  std::vector<std::string> out;
  if (engine_dir && engine_dir->has_parent_path()) {
    fs::path parent = engine_dir->parent_path();
    if (auto p = root_interpreter(parent / "python")) out.push_back(display(*p));
    if (auto p = root_interpreter(parent / "runtime" / "python")) out.push_back(display(*p));
  }
  if (development_dir) {
    if (auto p = root_interpreter(*development_dir / "runtime" / "python")) out.push_back(display(*p));
  }
  if (home) {
    // pyenv versions, greatest name first in byte order (not version order).
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(*home / ".pyenv" / "versions", ec);
    // A missing or unreadable versions folder adds no names, and the search goes on with the
    // shims.
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().native());
      }
    }
    // Byte order puts 3.9.1 above 3.12.4, since '9' is greater than '1', so 3.9.1 is probed first.
    std::sort(names.begin(), names.end());
    std::reverse(names.begin(), names.end());
    for (const auto& name : names) {
      fs::path p = *home / ".pyenv" / "versions" / name / "bin" / "python3";
      if (regular_file(p)) out.push_back(display(p));
    }
    for (const fs::path& p : {*home / ".pyenv" / "shims" / "python3", *home / ".local" / "bin" / "python3"}) {
      if (regular_file(p)) out.push_back(display(p));
    }
  }
  // Added without a file check, so the list is never empty; a name that does not exist here is
  // left for the probe to reject.
  for (const char* fixed : {"/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/python3", "python3.12",
                            "python3.11", "python3.10", "python3"}) {
    out.emplace_back(fixed);
  }
  return out;
}

bool probe_python(const std::string& candidate, std::chrono::milliseconds timeout) {
  pid_t pid = -1;
  // The child gets this process's environment, so variables that steer Python's module search
  // affect the probe too.
  int err = process::spawn(pid, {candidate, "-c", std::string(kProbeScript)}, env::entries(),
                           {process::kDevNull, process::kDevNull, process::kDevNull});
  if (err != 0) return false;

  process::Child child;
  if (process::Child::adopt(pid, child) != 0) return false;
  siginfo_t info{};
  if (!child.wait_for(timeout, info)) {
    child.release(true);
    return false;
  }
  // Both halves are needed: si_status is an exit code only when si_code is CLD_EXITED, and a
  // signal number when the child was killed.
  return info.si_code == CLD_EXITED && info.si_status == 0;
}

std::string resolve_python_bin_from(const std::optional<fs::path>& engine_dir, const Probe& probe) {
  if (auto value = text_var("KELSA_OCR_PYTHON")) {
    auto trimmed = text::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::optional<fs::path> home;
  if (auto h = text_var("HOME")) home = fs::path(*h);
  // Probes run one after another and stop at the first success. With the default 20 s timeout, the
  // seven fixed names alone could take 140 s if each one hung.
  for (const auto& candidate : python_candidates(engine_dir, home, development_search_dir())) {
    if (probe(candidate)) {
      logging::info(kTarget, "OCR 使用带 pymupdf/Pillow 的 Python", {{"python", candidate}});
      return candidate;
    }
  }
  logging::warn(kTarget, "未找到带 pymupdf/Pillow 的 Python，回退 python3");
  return "python3";
}

std::string resolve_python_bin_from(const std::optional<fs::path>& engine_dir) {
  // The lambda fills in the default timeout: a Probe passes one argument, and a plain pointer to
  // probe_python would need both.
  return resolve_python_bin_from(engine_dir, [](const std::string& c) { return probe_python(c); });
}

std::string python_bin(const fs::path& engine_dir) {
  // Filled once; a caller arriving during the first resolution waits for it.
  static std::once_flag once;
  static std::string resolved;
  // The first caller bears the whole cost of probing, and app_info_record may be that caller. A
  // later change of KELSA_OCR_PYTHON goes unnoticed, because the variable is read only inside this
  // one call.
  std::call_once(once, [&] { resolved = resolve_python_bin_from(engine_dir); });
  return resolved;
}

}  // namespace interpreter
