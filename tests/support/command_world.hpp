// Commands as the page calls them: the application state wired over a
// RunnerWorld's stores, bridge and runner, and the call/value/error helpers,
// with the commands run through a dispatcher or straight from the table.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startup/app_state.hpp"
#include "store/books/books.hpp"
#include "commands/commands.hpp"
#include "base/json.hpp"
#include "support/counting_host.hpp"
#include "support/runner_support.hpp"
#include "startup/startup.hpp"

namespace testing_support {

// Runs one command from the table on the calling thread.
inline host::CommandReply run_command(const std::shared_ptr<AppState>& state, host::Host* host, const std::string& name,
                                      const json::Value& args) {
  const commands::Command* command = commands::find(name);
  EXPECT_NE(command, nullptr) << name;
  return commands::run(*command, commands::Context{state, host}, args);
}

// The value and error helpers over one way of making a call.
struct CommandCalls {
  virtual ~CommandCalls() = default;
  virtual host::CommandReply call(const std::string& name, const json::Value& args = json::Value::object()) = 0;

  // The reply's value; fails the test on an error reply.
  json::Value value(const std::string& name, const json::Value& args = json::Value::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.body;
    return r.ok ? json::parse(r.body) : json::Value();
  }
  // The reply's error text; fails the test on a success reply.
  std::string error(const std::string& name, const json::Value& args = json::Value::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << ": " << r.body;
    return r.body;
  }
};

// How a CommandWorld's commands run: through a dispatcher with the headless
// host, as the window runs them, or straight from the table with no host.
enum class CommandRoute { Dispatcher, DirectWithoutHost };

// A RunnerWorld with a book store and the application state over both.
struct CommandWorld : RunnerWorld, CommandCalls {
  CountingHost host{std::nullopt};
  std::shared_ptr<books::BookStore> books = books::BookStore::open(app_dir / "books");
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<commands::Dispatcher> dispatcher;  // null when commands run directly

  explicit CommandWorld(CommandRoute route) {
    state->sidecar = sidecar;
    state->jobs = jobs;
    state->books = books;
    state->runner = runner;
    state->engine_dir = engine_dir;
    state->account = account;
    state->app_dir = app_dir;
    state->data_dir = app_dir;
    if (route == CommandRoute::Dispatcher) {
      dispatcher = std::make_shared<commands::Dispatcher>(commands::Context{state, &host});
    }
  }
  // Commands still running may use the host and the stores.
  ~CommandWorld() override {
    if (dispatcher) dispatcher->wait_idle();
  }

  // Starts a command through the dispatcher; the future holds its reply.
  std::future<host::CommandReply> send(const std::string& name, const json::Value& args) {
    auto promise = std::make_shared<std::promise<host::CommandReply>>();
    auto future = promise->get_future();
    dispatcher->dispatch(name, args, [promise](host::CommandReply r) { promise->set_value(std::move(r)); });
    return future;
  }
  host::CommandReply call(const std::string& name, const json::Value& args = json::Value::object()) override {
    if (dispatcher) return send(name, args).get();
    return run_command(state, nullptr, name, args);
  }
};

// A world whose commands run through a dispatcher, as the window runs them.
struct DispatchWorld : CommandWorld {
  DispatchWorld() : CommandWorld(CommandRoute::Dispatcher) {}
};

// The member names of a JSON object's text, in the order written (the
// reader keeps no order, so this walks the text itself).
inline std::vector<std::string> member_names(const std::string& object_json) {
  std::vector<std::string> names;
  json::Reader reader(object_json);
  reader.begin_object();
  std::string key;
  while (reader.next_member(key)) {
    names.push_back(key);
    reader.skip_value();
  }
  return names;
}

}  // namespace testing_support
