// The command dispatcher: the page's named commands, their argument reading
// and the table that routes each name to its body.
//
// A call is matched by its exact name, then run on a thread of the
// dispatcher's pool, which gives each command a thread of its own up to
// kMaxCommandThreads at once (a command may wait minutes behind the engine
// and must not hold up the page's polls); past that, commands wait their turn
// in the order they came. Its arguments are read from the one JSON argument object by key, in
// declaration order; the first that is missing or mistyped refuses the call
// with "invalid args `{key}` for command `{name}`: {reason}" before the body
// does anything. Each value is read by the table reader that reads the stored
// records (base/json_fields.hpp), so the reasons are its texts, the wording
// the page has always seen ("invalid type: integer `5`, expected a string",
// "missing field `path`"...).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "startup/app_state.hpp"
#include "base/executor.hpp"
#include "base/host.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace commands {

// One argument value read by `read_one`, a function of the table reader's
// Reader; its refusal is the reader's json::Error, whose message() is why
// the value could not be read as its kind (the part after the colon of the
// page's argument text). The reader takes text, so the value is written out
// for it first.
template <class Read>
auto read_value(const json::Value& value, Read&& read_one) {
  const std::string text = json::compact(value);
  json::Reader reader(text);
  return read_one(reader);
}

// ---- The five records read from the key `args` ----------------------------
// Each is read through a table of its members (json::read_struct): an object
// by field name (other keys ignored) or an array by position; read() throws
// json::Error with the reason.

struct SubmitArgs {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> mode;
  static SubmitArgs read(const json::Value& value);
};

struct ExportArgs {
  std::string id;
  std::string format;
  std::string path;
  static ExportArgs read(const json::Value& value);
};

struct JobEbookArgs {
  std::string id;
  std::optional<std::string> title;
  std::string format;
  std::string path;
  static JobEbookArgs read(const json::Value& value);
};

struct BookExportArgs {
  std::string id;
  std::string format;
  std::string path;
  bool partial = false;
  static BookExportArgs read(const json::Value& value);
};

struct BookCatalogArgs {
  std::string id;
  std::optional<std::string> author;
  std::optional<std::string> publisher;
  std::optional<std::string> published_at;
  std::optional<std::string> language;
  static BookCatalogArgs read(const json::Value& value);
};

// ---- The arguments of one call ---------------------------------------------

class Args {
 public:
  Args(std::string_view command, const json::Value& object);

  std::string string(std::string_view key) const;
  std::optional<std::string> opt_string(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  // An optional JSON value of any kind: null when missing.
  json::Value value_or_null(std::string_view key) const;
  // One of a fixed set of words (the locale, the engine mode).
  std::string word(std::string_view key, std::initializer_list<std::string_view> allowed) const;

  // An argument read by `read_one`, a function of the table reader's Reader.
  template <class Read>
  auto read(std::string_view key, Read&& read_one) const {
    const json::Value& v = required(key);
    return checked(key, [&] { return read_value(v, read_one); });
  }

  // As read(), for an argument that may be missing or null (none then).
  template <class Read>
  auto opt_read(std::string_view key, Read&& read_one) const
      -> std::optional<decltype(read_one(std::declval<json::Reader&>()))> {
    const json::Value* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return checked(key, [&] { return read_value(*v, read_one); });
  }

  // One of the records above.
  template <typename Record>
  Record record(std::string_view key) const {
    const json::Value& v = required(key);
    return checked(key, [&] { return Record::read(v); });
  }

  std::string_view command() const { return command_; }

 private:
  const json::Value* find(std::string_view key) const;
  const json::Value& required(std::string_view key) const;
  // Throws the refusal as a kelsa::Raised of kind Invalid, which run() answers.
  [[noreturn]] void refuse(std::string_view key, std::string_view reason) const;
  // What `read_one` gives, the reader's refusal turned into the call's.
  template <class Read>
  auto checked(std::string_view key, Read&& read_one) const {
    try {
      return read_one();
    } catch (const json::Error& e) {
      refuse(key, e.message());
    }
  }

  std::string_view command_;
  const json::Value& object_;
};

// The text every refusal of an argument takes.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// ---- Running commands -------------------------------------------------------

// What a command gets: the published state and the shell.
struct Context {
  std::shared_ptr<const AppState> state;
  host::Host* host = nullptr;
};

// Reply helpers: the value's JSON text (member order kept), or the one error text.
host::CommandReply reply(const json::Value& value);
host::CommandReply reply(const json::Ordered& value);
host::CommandReply fail(std::string message);

using Body = host::CommandReply (*)(const Context&, const Args&);

struct Command {
  std::string_view name;
  Body body;
  // Answered on the delivering thread (only for a command that merely flips a
  // flag); every other command gets a thread of its own.
  bool on_caller_thread = false;
};

// The command table, and lookup by exact name.
std::span<const Command> table();
const Command* find(std::string_view name);

// Runs one command to its reply on the calling thread: argument refusals and
// unexpected exceptions become error replies.
host::CommandReply run(const Command& command, const Context& context, const json::Value& args);

// Commands running at once, each on a thread of its own; far more than the
// page ever has in flight.
inline constexpr size_t kMaxCommandThreads = 64;
// The answer to a call that comes while the program is ending.
inline constexpr std::string_view kClosing = "程序正在退出";

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(Context context) : context_(std::move(context)) {}
  // Waits for the commands still running (their threads are joined).
  ~Dispatcher() = default;

  // Answers an unknown name with "Command {} not found" at once; otherwise
  // starts the command on the pool and returns without waiting.
  void dispatch(std::string name, json::Value args, std::function<void(host::CommandReply)> done);
  // The dispatcher as the shell's handler; it keeps the dispatcher alive.
  host::CommandHandler handler();
  // Blocks until no command started by this dispatcher is still running.
  void wait_idle();
  // The program is ending: calls from now on are answered kClosing, and the
  // commands still running are waited for up to `patience`. Once they have
  // all ended the pool's threads are joined (true); a command that waits
  // longer (a download, a login) is left to end with the process (false).
  bool close(std::chrono::milliseconds patience);

  const Context& context() const { return context_; }

 private:
  Context context_;
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;
  bool closed_ = false;
  // Last: its threads are joined before the members they use go.
  executor::Executor pool_{"kelsa-command", kMaxCommandThreads};
};

}  // namespace commands
