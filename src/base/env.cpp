/*
 * Serves reads and changes of environment variables from one map under one mutex. Each public
 * function takes the lock and then calls load_locked(), so whichever runs first copies environ.
 * Later changes touch the map alone.
 */
#include "base/env.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

extern char** environ;

namespace env {
namespace {

struct Overlay {
  std::mutex mutex;
  bool loaded = false;
  std::map<std::string, std::string, std::less<>> vars;

  void load_locked() {
    // A flag rather than a test for an empty map: removed variables must not come back through a
    // second copy.
    if (loaded) return;
    loaded = true;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      // Split at the first "=": "A=b=c" gives A the value "b=c". For a repeated name, emplace
      // keeps the first entry.
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
};

Overlay& overlay() {
  static Overlay o;
  return o;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  o.load_locked();
  auto it = o.vars.find(name);
  if (it == o.vars.end()) return std::nullopt;
  return it->second;
}

void set(std::string_view name, std::string_view value) {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  o.load_locked();
  o.vars.insert_or_assign(std::string(name), std::string(value));
}

void remove(std::string_view name) {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  o.load_locked();
  auto it = o.vars.find(name);
  if (it != o.vars.end()) o.vars.erase(it);
}

std::vector<std::string> entries() {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  o.load_locked();
  std::vector<std::string> out;
  out.reserve(o.vars.size());
  for (const auto& [k, v] : o.vars) out.push_back(fmt::format("{}={}", k, v));
  return out;
}

}  // namespace env
