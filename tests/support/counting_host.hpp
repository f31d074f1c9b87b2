// A headless host that counts the restarts asked of it, for the tests that
// check whether a command or an update restarts the program.
#pragma once

#include <atomic>

#include "startup/startup.hpp"

namespace testing_support {

class CountingHost : public startup::HeadlessHost {
 public:
  using HeadlessHost::HeadlessHost;
  // A restart still awaited must not reach a host half destroyed.
  ~CountingHost() override { call_off_restart(); }

  void restart() override {
    restarts_.fetch_add(1);
    HeadlessHost::restart();
  }
  int restarts() const { return restarts_.load(); }

 private:
  std::atomic<int> restarts_{0};
};

}  // namespace testing_support
