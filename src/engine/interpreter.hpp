// Finding what the engine bridge needs: the engine directory (the folder
// holding worker.py), the recognition models folder and a Python interpreter
// that has the worker's modules.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {
class Host;
}

namespace interpreter {

// The repository root, fixed by the build: the last place searched for the
// engine, its models and a bundled Python runtime.
std::filesystem::path development_dir();

// The folder this build was made into, fixed by the build.
std::filesystem::path build_folder();

// True when the running program lies in this build's own folder (the
// programs, tests and benchmarks of a build tree).
bool running_from_build_folder();

// The development folder as a place to search: only for a program run from
// its build folder. A packaged copy searches beside itself and in the user's
// places only, never where its build machine's checkout was.
std::optional<std::filesystem::path> development_search_dir();

// "engine" in the resource directory (the program's own folder) when it holds
// worker.py as a regular file. Else the checkout's "engine", but only for a
// program run from its build folder or given no resource directory: an
// installed copy never reaches into the build machine's sources, and keeps
// its own missing "engine", which the worker's start then names. Never fails.
std::filesystem::path engine_dir(const std::optional<std::filesystem::path>& resource_dir);
std::filesystem::path engine_dir(const std::optional<std::filesystem::path>& resource_dir, bool from_build_folder);
std::filesystem::path engine_dir(host::Host& host);

// KELSA_OCR_MODELS (trimmed, unchecked) when not blank, else the first
// directory of: <engine parent>/models, <engine parent>/runtime/models,
// <development folder>/runtime/models (when `development` is given; the
// one-argument form gives development_search_dir()).
std::optional<std::filesystem::path> resolve_models_dir(const std::filesystem::path& engine_dir);
std::optional<std::filesystem::path> resolve_models_dir(const std::filesystem::path& engine_dir,
                                                        const std::optional<std::filesystem::path>& development);

// The interpreter candidates in probing order. `home` absent: no per-user
// candidates; `development_dir` absent: none of a checkout.
std::vector<std::string> python_candidates(const std::optional<std::filesystem::path>& engine_dir,
                                           const std::optional<std::filesystem::path>& home,
                                           const std::optional<std::filesystem::path>& development_dir);

constexpr std::chrono::milliseconds kProbeTimeout{20'000};
// Runs `candidate -c <probe>` with every standard stream on /dev/null; true
// when it exits with status 0 within `timeout`. A candidate that hangs is
// killed and counts as failed.
bool probe_python(const std::string& candidate, std::chrono::milliseconds timeout = kProbeTimeout);

using Probe = std::function<bool(const std::string& candidate)>;

// KELSA_OCR_PYTHON (trimmed) when not blank, without a probe; else the first
// candidate whose probe passes (logged), else "python3" (a warning). Never fails.
std::string resolve_python_bin_from(const std::optional<std::filesystem::path>& engine_dir);
std::string resolve_python_bin_from(const std::optional<std::filesystem::path>& engine_dir, const Probe& probe);

// resolve_python_bin_from once per process; later calls return the first
// result whatever directory they pass.
std::string python_bin(const std::filesystem::path& engine_dir);

}  // namespace interpreter
