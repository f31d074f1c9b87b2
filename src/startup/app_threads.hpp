// The program's long-lived threads, owned by the application state: the job
// runner and the local HTTP API. Each is a std::jthread with a stop token;
// stopping one ends it and joins it. The end of the program stops them in
// this order (startup::shutdown): the runner, then the API, then the engine
// they both use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace runner {
class Runner;
}
namespace http {
struct ApiState;
}

namespace startup {

class AppThreads {
 public:
  AppThreads() = default;
  // Stops whatever still runs, in the order of the end of the program.
  ~AppThreads();
  AppThreads(const AppThreads&) = delete;
  AppThreads& operator=(const AppThreads&) = delete;

  // The runner's loop (kSweepPeriod) on a thread of its own.
  void start_runner(std::shared_ptr<runner::Runner> runner);
  // The local HTTP API on 127.0.0.1:port; a port it cannot bind is logged
  // and the program goes on without the API. Gives `api` the API's stop.
  void start_api(std::shared_ptr<http::ApiState> api, uint16_t port);

  // Ends the runner and joins it: a wait for work ends at once, and a job in
  // progress at its engine call (which is killed) or before its next page;
  // the job stays running on disk for the next start. True when a runner
  // was running.
  bool stop_runner();
  // Ends the API and joins it: the port is closed, open connections are shut
  // down, and a route at work ends once its engine call is cut short. True
  // when the API was started.
  bool stop_api();

 private:
  // Held while a thread is started or joined, so that two stops (the end of
  // the program and a restart) never join one thread twice.
  std::mutex mutex_;
  std::jthread runner_;
  std::jthread api_;
};

}  // namespace startup
