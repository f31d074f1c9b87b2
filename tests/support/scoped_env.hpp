// A process environment variable set for as long as a test's world lives:
// the value it had before (or its absence) comes back with the world's end,
// so that tests run one after another in one process do not inherit it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"

namespace testing_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::string_view value) : name_(std::move(name)), before_(env::get(name_)) {
    env::set(name_, value);
  }
  ~ScopedEnv() {
    if (before_) {
      env::set(name_, *before_);
    } else {
      env::remove(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace testing_support
