/*
 * Turns a named call with JSON arguments into exactly one reply. The dispatcher looks the name up
 * in the command table and runs the body, on the calling thread or on its pool, with an Args
 * object that checks each argument as the body asks for it. Refusals travel as exceptions up to
 * the runner, which makes them error replies. A running count and a closed flag, both guarded by
 * one mutex, let shutdown refuse new pool work and wait for what was accepted.
 */
#include "commands/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace commands {

namespace {

using json::Reader;

// Joins the words for an error text, with "or" before the last: a, b and c give "`a`, `b` or `c`",
// and a single word stands alone.
std::string quoted_list(std::initializer_list<std::string_view> words) {
  std::string out;
  size_t i = 0;
  for (auto w : words) {
    if (i > 0) out += (i + 1 == words.size()) ? " or " : ", ";
    out += fmt::format("`{}`", w);
    ++i;
  }
  return out;
}

// These two are named functions so that the required and the optional getters share one reader.
std::string read_text(Reader& r) { return r.read_string(); }
bool read_flag(Reader& r) { return r.read_bool(); }

// ---- Records ---------------------------------------------------------------

template <class>
struct MemberOf;
// Splits a member pointer's type: for `&SubmitArgs::path` the record is SubmitArgs and the member
// type is that of `path`. This lets a field table name just the member.
template <class Record, class Type>
struct MemberOf<Type Record::*> {
  using RecordType = Record;
  using MemberType = Type;
};

// Reads the record's member `Member` by its type: a text, a text or null, a flag.
template <auto Member>
void member(Reader& r, typename MemberOf<decltype(Member)>::RecordType& out) {
  using Type = typename MemberOf<decltype(Member)>::MemberType;
  if constexpr (std::is_same_v<Type, std::string>) {
    out.*Member = r.read_string();
  } else if constexpr (std::is_same_v<Type, std::optional<std::string>>) {
    out.*Member = json::read_optional_string(r);
  } else {
    // A record member of any other type stops the build here, so a new kind needs its own branch
    // above.
    static_assert(std::is_same_v<Type, bool>);
    out.*Member = r.read_bool();
  }
}

// N is deduced from the field table, so min_items grows with the table unless the caller passes a
// smaller number.
template <class Record, size_t N>
Record read_record(const json::Value& value, std::string_view name, const json::Field<Record> (&fields)[N],
                   size_t min_items = N) {
  return read_value(value, [&](Reader& r) {
    Record out;
    json::read_struct(r, out, fields, name, min_items);
    return out;
  });
}

constexpr json::Field<SubmitArgs> kSubmitFields[] = {
    {"path", true, member<&SubmitArgs::path>},
    {"name", false, member<&SubmitArgs::name>},
    {"mode", false, member<&SubmitArgs::mode>},
};

constexpr json::Field<ExportArgs> kExportFields[] = {
    {"id", true, member<&ExportArgs::id>},
    {"format", true, member<&ExportArgs::format>},
    {"path", true, member<&ExportArgs::path>},
};

constexpr json::Field<JobEbookArgs> kJobEbookFields[] = {
    {"id", true, member<&JobEbookArgs::id>},
    {"title", false, member<&JobEbookArgs::title>},
    {"format", true, member<&JobEbookArgs::format>},
    {"path", true, member<&JobEbookArgs::path>},
};

// `partial` may be left out of either form.
constexpr json::Field<BookExportArgs> kBookExportFields[] = {
    {"id", true, member<&BookExportArgs::id>},
    {"format", true, member<&BookExportArgs::format>},
    {"path", true, member<&BookExportArgs::path>},
    {"partial", false, member<&BookExportArgs::partial>},
};

// The JSON key `publishedAt` is spelled differently from the member it fills, so renaming one does
// not rename the other.
constexpr json::Field<BookCatalogArgs> kBookCatalogFields[] = {
    {"id", true, member<&BookCatalogArgs::id>},
    {"author", false, member<&BookCatalogArgs::author>},
    {"publisher", false, member<&BookCatalogArgs::publisher>},
    {"publishedAt", false, member<&BookCatalogArgs::published_at>},
    {"language", false, member<&BookCatalogArgs::language>},
};

}  // namespace

SubmitArgs SubmitArgs::read(const json::Value& value) { return read_record(value, "SubmitArgs", kSubmitFields); }

ExportArgs ExportArgs::read(const json::Value& value) { return read_record(value, "ExportArgs", kExportFields); }

JobEbookArgs JobEbookArgs::read(const json::Value& value) {
  return read_record(value, "JobEbookArgs", kJobEbookFields);
}

BookExportArgs BookExportArgs::read(const json::Value& value) {
  // Three of the four fields are enough, which lets the last one, `partial`, be absent.
  return read_record(value, "BookExportArgs", kBookExportFields, 3);
}

BookCatalogArgs BookCatalogArgs::read(const json::Value& value) {
  return read_record(value, "BookCatalogArgs", kBookCatalogFields);
}

// ---- Args ------------------------------------------------------------------

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Args::Args(std::string_view command, const json::Value& object) : command_(command), object_(object) {}

const json::Value* Args::find(std::string_view key) const {
  // Arguments that are not an object count as having no keys: required ones are refused and
  // optional ones are absent.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

const json::Value& Args::required(std::string_view key) const {
  const json::Value* v = find(key);
  // refuse() always throws, so the dereference below never sees a null pointer. For `id` in
  // get_job the text reads "invalid args `id` for command `get_job`: command get_job missing
  // required key id".
  if (!v) refuse(key, fmt::format("command {} missing required key {}", command_, key));
  return *v;
}

void Args::refuse(std::string_view key, std::string_view reason) const {
  throw kelsa::Raised(kelsa::Error(kelsa::ErrorKind::Invalid, invalid_args_text(key, command_, reason)));
}

// A text is taken as it is: the page's texts run to megabytes, and writing
// one out for the reader only to read it back would cost more than the
// command. The reader sees the values of other kinds, for its refusal.
std::string Args::string(std::string_view key) const {
  const json::Value& v = required(key);
  return v.is_string() ? v.get<std::string>() : read(key, read_text);
}

std::optional<std::string> Args::opt_string(std::string_view key) const {
  const json::Value* v = find(key);
  // Both a missing key and a value that is not a text take the slower path, where opt_read decides
  // between absent and refused.
  return v && v->is_string() ? v->get<std::string>() : opt_read(key, read_text);
}

uint32_t Args::u32(std::string_view key) const {
  return read(key, [](Reader& r) { return r.read_u32(); });
}

std::optional<uint64_t> Args::opt_u64(std::string_view key) const {
  return opt_read(key, [](Reader& r) { return r.read_u64(); });
}

bool Args::boolean(std::string_view key) const { return read(key, read_flag); }

std::optional<bool> Args::opt_boolean(std::string_view key) const { return opt_read(key, read_flag); }

std::vector<std::string> Args::strings(std::string_view key) const {
  // An empty array is accepted and gives an empty vector.
  return read(key, [](Reader& r) {
    std::vector<std::string> out;
    r.begin_array();
    while (r.has_next_item()) out.push_back(r.read_string());
    return out;
  });
}

// A missing key and an explicit null give the same result, so the caller cannot tell them apart.
json::Value Args::value_or_null(std::string_view key) const {
  const json::Value* v = find(key);
  return v ? *v : json::Value();
}

std::string Args::word(std::string_view key, std::initializer_list<std::string_view> allowed) const {
  return read(key, [&](Reader& r) {
    // Checking the kind first lets the refusal list the allowed words instead of just asking for a
    // text.
    if (r.peek() != json::Token::String) r.fail_type(quoted_list(allowed));
    std::string s = r.read_string();
    // The match is exact, including case. With a and b allowed, c is refused as "unknown variant
    // `c`, expected `a` or `b`".
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) {
      r.fail(fmt::format("unknown variant `{}`, expected {}", s, quoted_list(allowed)));
    }
    return s;
  });
}

// ---- Replies and running ------------------------------------------------------

host::CommandReply reply(const json::Value& value) { return host::CommandReply::value(json::compact(value)); }
host::CommandReply reply(const json::Ordered& value) { return host::CommandReply::value(json::compact(value)); }
host::CommandReply fail(std::string message) { return host::CommandReply::error(std::move(message)); }

// The pointer leads into the static table, so a pool task can hold it after dispatch() has
// returned.
const Command* find(std::string_view name) {
  for (const Command& c : table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

host::CommandReply run(const Command& command, const Context& context, const json::Value& args) {
  try {
    Args a(command.name, args);
    return command.body(context, a);
  } catch (const kelsa::Raised& e) {
    // An argument refused, or a store's refusal the body left to the caller.
    return fail(e.what());
  } catch (const std::exception& e) {
    // A body's own failures are replies; reaching here is a fault in the body,
    // told in the log, which must still answer the call rather than leave the
    // page waiting.
    logging::error("kelsa_ocr_lib::commands", "命令异常结束", {{"command", command.name}, {"error", e.what()}});
    return fail(e.what());
  }
}

void Dispatcher::dispatch(std::string name, json::Value args, std::function<void(host::CommandReply)> done) {
  const Command* command = find(name);
  if (!command) {
    // An unknown name is answered at once on the calling thread and never enters the running
    // count.
    done(fail(fmt::format("Command {} not found", name)));
    return;
  }
  // This comes before the closed check, so such a command still runs after close() and is not
  // waited for by it.
  if (command->on_caller_thread) {
    done(run(*command, context_, args));
    return;
  }
  {
    // The closed check and the increment share one lock. Otherwise close() could see a count of
    // zero between them and shut the pool down under a command just accepted.
    std::lock_guard lock(mutex_);
    if (closed_) {
      done(fail(std::string(kClosing)));
      return;
    }
    ++running_;
  }
  // The callback is shared because both the task and the branch for a refused submit may need it,
  // and by then the task has taken its captures away.
  auto reply_to = std::make_shared<std::function<void(host::CommandReply)>>(std::move(done));
  // The task holds no reference to the dispatcher: the dispatcher joins its
  // pool before it goes, never from one of the pool's threads.
  bool started = pool_.submit([this, command, args = std::move(args), reply_to]() {
    host::CommandReply r = run(*command, context_, args);
    (*reply_to)(std::move(r));
    // The reply is delivered before the count drops, so an idle dispatcher has already handed over
    // the replies of its finished pool tasks.
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  });
  if (!started) {
    {
      // The task will not run, so its count is taken back here; left in place, it would keep
      // wait_idle() waiting forever.
      std::lock_guard lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    }
    (*reply_to)(fail(text::os_error(EAGAIN)));
  }
}

host::CommandHandler Dispatcher::handler() {
  // The handler shares ownership, keeping the dispatcher alive as long as the handler exists. The
  // dispatcher must itself be held by a shared_ptr for this call to work.
  auto self = shared_from_this();
  return [self](std::string name, json::Value args, std::function<void(host::CommandReply)> done) {
    self->dispatch(std::move(name), std::move(args), std::move(done));
  };
}

// New commands are still accepted during the wait, so the count can rise again after this returns.
void Dispatcher::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

// Returns false when commands are still running after `patience`. The dispatcher then stays closed
// with its pool still up, and a further call can wait again and finish the shutdown.
bool Dispatcher::close(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  if (!idle_.wait_for(lock, patience, [&] { return running_ == 0; })) return false;
  // The lock is released before the shutdown so that a dispatch arriving meanwhile can take it and
  // be told that the dispatcher is closing.
  lock.unlock();
  pool_.shutdown();
  return true;
}

}  // namespace commands
