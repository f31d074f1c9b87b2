/*
 * Runs the job runner and the HTTP API on a thread each and ends them on request. One mutex covers
 * every start and stop, and it stays held during the join, so a second stop waits and then finds
 * nothing left to join.
 */
#include "startup/app_threads.hpp"

#include <pthread.h>

#include <string>

#include "base/log.hpp"
#include "engine/runner.hpp"
#include "http/http.hpp"
#include "startup/startup.hpp"

namespace startup {

namespace {

bool stop_and_join(std::jthread& thread) {
  // False for a thread never started or already joined, which makes repeated stops harmless.
  if (!thread.joinable()) return false;
  thread.request_stop();
  thread.join();
  return true;
}

}  // namespace

AppThreads::~AppThreads() {
  stop_runner();
  stop_api();
}

void AppThreads::start_runner(std::shared_ptr<runner::Runner> runner) {
  std::lock_guard lock(mutex_);
  // The closure owns a share of the runner, keeping it alive while the loop runs.
  runner_ = std::jthread([runner = std::move(runner)](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "kelsa-runner");
    runner->run(runner::kSweepPeriod, stop);
  });
}

void AppThreads::start_api(std::shared_ptr<http::ApiState> api, uint16_t port) {
  std::lock_guard lock(mutex_);
  // The routes see the stop too: their engine calls end with it.
  std::stop_source api_stop;
  // Set before the thread starts, while the state can still be changed through this pointer.
  api->stop = api_stop.get_token();
  api_ = std::jthread(
      [api = std::shared_ptr<const http::ApiState>(std::move(api)), port, api_stop](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "kelsa-api");
        // Links the thread's own stop to the separate source the routes watch; a stop requested
        // before this line is passed on at once.
        std::stop_callback pass_on(stop, [&] { api_stop.request_stop(); });
        kelsa::Status served = http::serve(api, port, api_stop.get_token());
        // The window works on without the API.
        if (!served)
          logging::warn(kLogTarget, "HTTP API 未启动", {{"error", served.error().message()}, {"port", port}});
      });
}

bool AppThreads::stop_runner() {
  std::lock_guard lock(mutex_);
  return stop_and_join(runner_);
}

bool AppThreads::stop_api() {
  std::lock_guard lock(mutex_);
  return stop_and_join(api_);
}

}  // namespace startup
