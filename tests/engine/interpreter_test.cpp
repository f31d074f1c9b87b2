// Finding the engine folder, the models folder and the interpreter.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/interpreter.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testing_support::TempDir;

void touch(const fs::path& p, const std::string& content = "", bool executable = false) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p) << content; }
  if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

// Restores a variable of the overlay when the test ends.
struct SavedVar {
  std::string name;
  std::optional<std::string> value;
  explicit SavedVar(std::string n) : name(std::move(n)), value(env::get(name)) {}
  ~SavedVar() {
    if (value)
      env::set(name, *value);
    else
      env::remove(name);
  }
};

std::vector<std::string> fixed_tail() {
  return {"/opt/homebrew/bin/python3",
          "/usr/local/bin/python3",
          "/usr/bin/python3",
          "python3.12",
          "python3.11",
          "python3.10",
          "python3"};
}

}  // namespace

TEST(EngineDir, ResourceEngineWithWorkerElseTheSourceTree) {
  TempDir res;
  EXPECT_TRUE(interpreter::running_from_build_folder());  // this test program
  EXPECT_EQ(interpreter::engine_dir(std::nullopt), testing_support::checkout_dir() / "engine");
  fs::create_directories(res.path / "engine");
  EXPECT_EQ(interpreter::engine_dir(res.path), testing_support::checkout_dir() / "engine");
  touch(res.path / "engine" / "worker.py");
  EXPECT_EQ(interpreter::engine_dir(res.path), res.path / "engine");
}

TEST(EngineDir, AnInstalledProgramKeepsToItsOwnFolder) {
  // Outside its build folder the program never falls back to the sources it
  // was built from: its own engine, or its own missing one.
  TempDir installed;
  fs::path own = installed.path / "engine";
  EXPECT_EQ(interpreter::engine_dir(installed.path, false), own);
  touch(own / "worker.py");
  EXPECT_EQ(interpreter::engine_dir(installed.path, false), own);
  EXPECT_EQ(interpreter::engine_dir(installed.path, true), own);
}

TEST(ModelsDir, OverrideThenBesideTheEngineNotInside) {
  SavedVar saved("KELSA_OCR_MODELS");
  TempDir dir;
  fs::path engine = dir.path / "engine";
  fs::create_directories(engine / "models");

  env::set("KELSA_OCR_MODELS", "  /no/such/models \n");
  EXPECT_EQ(interpreter::resolve_models_dir(engine), fs::path("/no/such/models"));

  env::set("KELSA_OCR_MODELS", " \t ");
  auto without = interpreter::resolve_models_dir(engine);
  // Only the source tree's runtime/models could match; never the one inside the engine.
  if (without) {
    EXPECT_EQ(*without, testing_support::checkout_dir() / "runtime" / "models");
  }

  // A checkout's runtime/models counts for a program run from its build
  // folder only.
  fs::path checkout = dir.path / "checkout";
  fs::create_directories(checkout / "runtime" / "models");
  EXPECT_EQ(interpreter::resolve_models_dir(engine, checkout), checkout / "runtime" / "models");
  EXPECT_EQ(interpreter::resolve_models_dir(engine, std::nullopt), std::nullopt);
  EXPECT_EQ(interpreter::development_search_dir(), testing_support::checkout_dir());  // this test program

  fs::create_directories(dir.path / "runtime" / "models");
  EXPECT_EQ(interpreter::resolve_models_dir(engine), dir.path / "runtime" / "models");
  fs::create_directories(dir.path / "models");
  EXPECT_EQ(interpreter::resolve_models_dir(engine), dir.path / "models");
}

TEST(PythonCandidates, OrderOfTheSearch) {
  TempDir dir;
  fs::path engine = dir.path / "app" / "engine";
  fs::path dev = dir.path / "dev";
  fs::path home = dir.path / "home";
  // Both forms in one root: bin/python3 only. python.exe alone counts.
  touch(dir.path / "app" / "python" / "bin" / "python3");
  touch(dir.path / "app" / "python" / "python.exe");
  touch(dir.path / "app" / "runtime" / "python" / "python.exe");
  touch(dev / "runtime" / "python" / "bin" / "python3");
  for (const char* v : {"3.10.4", "3.12.1", "3.9.18"}) touch(home / ".pyenv" / "versions" / v / "bin" / "python3");
  fs::create_directories(home / ".pyenv" / "versions" / "empty");
  touch(home / ".pyenv" / "shims" / "python3");
  touch(home / ".local" / "bin" / "python3");

  std::vector<std::string> expected = {
      (dir.path / "app" / "python" / "bin" / "python3").string(),
      (dir.path / "app" / "runtime" / "python" / "python.exe").string(),
      (dev / "runtime" / "python" / "bin" / "python3").string(),
      (home / ".pyenv" / "versions" / "3.9.18" / "bin" / "python3").string(),
      (home / ".pyenv" / "versions" / "3.12.1" / "bin" / "python3").string(),
      (home / ".pyenv" / "versions" / "3.10.4" / "bin" / "python3").string(),
      (home / ".pyenv" / "shims" / "python3").string(),
      (home / ".local" / "bin" / "python3").string(),
  };
  for (auto& f : fixed_tail()) expected.push_back(f);
  EXPECT_EQ(interpreter::python_candidates(engine, home, dev), expected);
  // Without a checkout to search (a packaged program), its row is gone.
  auto packaged = interpreter::python_candidates(engine, home, std::nullopt);
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(packaged, expected);

  // No HOME: rows of the home folder are gone, the fixed ones stay.
  auto no_home = interpreter::python_candidates(std::nullopt, std::nullopt, dir.path / "nothing");
  EXPECT_EQ(no_home, fixed_tail());
}

TEST(PythonResolution, OverrideIsTrimmedAndNeverProbed) {
  SavedVar saved("KELSA_OCR_PYTHON");
  logging::Capture capture;
  int probes = 0;
  auto counting = [&](const std::string&) {
    ++probes;
    return false;
  };
  env::set("KELSA_OCR_PYTHON", "  /no/such/python \t");
  EXPECT_EQ(interpreter::resolve_python_bin_from(std::nullopt, counting), "/no/such/python");
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(capture.lines().empty());

  // Blank is ignored; every candidate fails: "python3" and one warning.
  env::set("KELSA_OCR_PYTHON", "   ");
  EXPECT_EQ(interpreter::resolve_python_bin_from(std::nullopt, counting), "python3");
  EXPECT_GE(probes, static_cast<int>(fixed_tail().size()));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains("WARN kelsa_ocr_lib: 未找到带 pymupdf/Pillow 的 Python，回退 python3"));

  // The first passing candidate wins and is logged; later ones are not probed.
  std::vector<std::string> probed;
  auto result = interpreter::resolve_python_bin_from(std::nullopt, [&](const std::string& c) {
    probed.push_back(c);
    return c == "/usr/bin/python3";
  });
  EXPECT_EQ(result, "/usr/bin/python3");
  EXPECT_EQ(probed.back(), "/usr/bin/python3");
  EXPECT_TRUE(capture.contains("INFO kelsa_ocr_lib: OCR 使用带 pymupdf/Pillow 的 Python python=/usr/bin/python3"));
}

TEST(PythonProbe, RealInterpretersAndFailures) {
  TempDir dir;
  EXPECT_TRUE(interpreter::probe_python("/usr/bin/python3"));
  EXPECT_FALSE(interpreter::probe_python((dir.path / "missing").string()));
  EXPECT_FALSE(interpreter::probe_python("no-such-command-on-path"));
  touch(dir.path / "fails", "#!/bin/sh\nexit 1\n", true);
  EXPECT_FALSE(interpreter::probe_python((dir.path / "fails").string()));
  touch(dir.path / "passes", "#!/bin/sh\ntest \"$1\" = -c && exit 0\nexit 1\n", true);
  EXPECT_TRUE(interpreter::probe_python((dir.path / "passes").string()));
  // A candidate that hangs counts as failed once its time runs out.
  touch(dir.path / "hangs", "#!/bin/sh\nexec sleep 30\n", true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(interpreter::probe_python((dir.path / "hangs").string(), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(PythonResolution, ResolvedOncePerProcess) {
  auto first = interpreter::python_bin("/one/engine");
  EXPECT_EQ(interpreter::python_bin("/other/engine"), first);
  EXPECT_FALSE(first.empty());
}
