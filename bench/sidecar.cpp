// The bridge's own cost, against the test suite's fake worker: round trips
// per second of a tiny request, and the speed of large requests and replies
// (the export methods send and return whole documents in one line).
//
//   build/bench/sidecar [--calls N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/sidecar.hpp"
#include "build_paths.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int calls = 5000;
  if (argc == 3 && std::string(argv[1]) == "--calls") calls = std::atoi(argv[2]);
  fs::path fixture = fs::path(KELSA_SOURCE_DIR) / "tests" / "fixtures" / "fake_worker.py";
  std::string tmpl = (fs::temp_directory_path() / "kelsa-bench-sidecar-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path engine = fs::path(tmpl) / "engine";
  fs::create_directories(engine);
  fs::copy_file(fixture, engine / "worker.py");
  // The fake worker imports its protocol module from its own folder.
  fs::copy_file(fixture.parent_path() / "worker_protocol.py", engine / "worker_protocol.py");

  auto bridge = sidecar::Sidecar::with_account(engine, "/usr/bin/python3", nullptr);
  auto t0 = Clock::now();
  if (!bridge->call("echo", nullptr)) return 1;
  double start = std::chrono::duration<double>(Clock::now() - t0).count();

  t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto r = bridge->call("echo", {{"i", i}});
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  }
  double small = std::chrono::duration<double>(Clock::now() - t0).count();

  const size_t mib = 1 << 20;
  const int big_calls = 20;
  t0 = Clock::now();
  for (int i = 0; i < big_calls; ++i) {
    auto r = bridge->call("big", {{"bytes", 16 * mib}});
    if (!r || r.value().get_ref<const std::string&>().size() != 16 * mib) return 1;
  }
  double replies = std::chrono::duration<double>(Clock::now() - t0).count();

  std::string payload(16 * mib, 'y');
  t0 = Clock::now();
  for (int i = 0; i < big_calls; ++i) {
    if (!bridge->call("no_result", {{"data", payload}})) return 1;
  }
  double requests = std::chrono::duration<double>(Clock::now() - t0).count();
  bridge->shutdown();
  fs::remove_all(tmpl);

  std::printf("sidecar bench (fake worker on /usr/bin/python3)\n");
  std::printf("worker start + first call   %8.3f s\n", start);
  std::printf("small round trips           %8.0f calls/s (%d calls, %.1f us each)\n", calls / small, calls,
              1e6 * small / calls);
  std::printf("16 MiB replies              %8.1f MiB/s (including the worker's encoding)\n",
              big_calls * 16.0 / replies);
  std::printf("16 MiB requests             %8.1f MiB/s (including the worker's decoding)\n",
              big_calls * 16.0 / requests);
  return 0;
}
