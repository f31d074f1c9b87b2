// engine-call: calls one engine method through the bridge and prints the
// result as compact JSON, e.g.
//   engine-call rasterize.info '{"input":"book.pdf"}'    ->  {"pages":2}
// The engine folder and the interpreter are found as the desktop program
// finds them (KELSA_OCR_PYTHON overrides). Warnings (KELSA_OCR_LOG for more)
// go to standard error; an engine failure prints its text there and exits
// with status 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/account.hpp"
#include "engine/interpreter.hpp"
#include "base/env.hpp"
#include "base/host.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "engine/sidecar.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fputs("usage: engine-call <method> [json-params] [timeout-seconds]\n", stderr);
    return 2;
  }
  // Only warnings by default: the result is what the caller came for.
  if (!env::get(logging::kFilterVariable)) env::set(logging::kFilterVariable, "warn");
  logging::install(logging::Output::Stderr);
  json::Value params;
  if (argc >= 3) {
    try {
      params = json::parse(argv[2]);
    } catch (const json::Error& e) {
      std::fprintf(stderr, "engine-call: params are not JSON: %s\n", e.what());
      return 2;
    }
  }
  auto timeout = sidecar::Sidecar::kDefaultTimeout;
  if (argc == 4) timeout = std::chrono::milliseconds(static_cast<long long>(std::atof(argv[3]) * 1000));

  auto engine_dir = interpreter::engine_dir(std::nullopt);
  auto python = interpreter::python_bin(engine_dir);
  if (auto models = interpreter::resolve_models_dir(engine_dir)) env::set("KELSA_OCR_MODELS", models->string());
  std::shared_ptr<account::AccountStore> account;
  if (auto app_dir = host::xdg_app_data_dir()) {
    account = std::make_shared<account::AccountStore>(*app_dir / "desktop-key.json");
  }
  auto bridge = sidecar::Sidecar::with_account(engine_dir, python, account);
  auto result = bridge->call_with_timeout(argv[1], params, timeout);
  bridge->shutdown();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", json::compact(result.value()).c_str());
  return 0;
}
