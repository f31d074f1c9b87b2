// The updater's download and verification over loopback: a package of the
// chosen size is served by a local update server (127.0.0.1:3035) with a
// stated length and, in a second run, without one; the run stops at the
// unpacking (the bytes are no archive). Prints the time to the digest check,
// the throughput, the progress events sent and the peak memory.
//
//   build/bench/update_download [--mib N]     (default 200, at most 400)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "../tests/support/fake_web_server.hpp"
#include "base/env.hpp"
#include "base/host.hpp"
#include "net/update.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct TimingHost : host::Host {
  Clock::time_point verified{};
  int events = 0;
  void emit(std::string_view, const json::Value& payload) override {
    ++events;
    if (payload["percent"] == 96) verified = Clock::now();
  }
  void restart() override {}
  void exit(int) override {}
  std::optional<fs::path> app_data_dir() override { return std::nullopt; }
  std::optional<fs::path> resource_dir() override { return std::nullopt; }
  void post_to_main(std::function<void()> fn) override { fn(); }
};

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 200;
  if (argc == 3 && std::string(argv[1]) == "--mib") mib = std::strtoull(argv[2], nullptr, 10);
  if (mib == 0 || mib > 400) return 2;
  std::string package(mib << 20, '\x5a');
  for (size_t i = 0; i < package.size(); i += 4096) package[i] = static_cast<char>(i >> 12);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(package.data()), package.size(), d);
  std::string sha;
  for (unsigned char c : d) sha += fmt::format("{:02x}", c);
  const std::string manifest = R"({"version":"9.0.0","packages":{")" + std::string(update::kThisTarget) +
                               R"(":{"sha256":")" + sha + R"("}}})";
  bool stated = true;
  testing_support::FakeWebServer server(
      [&](const testing_support::FakeRequest& r, const auto& write) {
        if (r.target == "/ocr/downloads/latest.json") {
          write(testing_support::FakeWebServer::reply("200 OK", manifest));
          return;
        }
        std::string head = stated ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", package.size())
                                  : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        if (!write(head)) return;
        for (size_t at = 0; at < package.size(); at += 1 << 20) {
          if (!write(std::string_view(package).substr(at, 1 << 20))) return;
        }
      },
      3035);
  env::set("KELSA_OCR_UPDATE_URL", std::string(update::kLocalManifestUrl));

  std::string tmpl = (fs::temp_directory_path() / "kelsa-bench-update-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  update::InstallPlan plan;
  plan.temp_dir = tmpl;
  // The copy the update replaces: a folder named as the package's, holding its program.
  plan.executable = fs::path(tmpl) / "target" / "kelsa-ocr" / "kelsa-ocr";
  fs::create_directories(plan.executable.parent_path());
  if (FILE* program = std::fopen(plan.executable.c_str(), "w")) std::fclose(program);

  std::printf("package %llu MiB, peak memory before: %ld MiB\n", static_cast<unsigned long long>(mib), peak_rss_mib());
  for (bool with_length : {true, false}) {
    stated = with_length;
    TimingHost host;
    auto t0 = Clock::now();
    kelsa::Result<update::Installed> installed = update::download_verified(&host, plan);
    std::string outcome = installed ? "installed" : installed.error().message();
    double to_verified = std::chrono::duration<double>(host.verified - t0).count();
    std::printf("%-22s download+verify %.2f s (%.0f MiB/s), %d progress events, peak memory %ld MiB, then: %s\n",
                with_length ? "with Content-Length:" : "without Content-Length:", to_verified,
                static_cast<double>(mib) / to_verified, host.events, peak_rss_mib(), outcome.c_str());
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
