#include "commands/commands.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"

namespace commands {

namespace {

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

[[noreturn]] void invalid_type(const json::Value& v, std::string_view expected) {
  throw Invalid(fmt::format("invalid type: {}, expected {}", json::unexpected(v), expected));
}

std::string as_string(const json::Value& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

uint64_t as_unsigned(const json::Value& v, uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) throw Invalid(fmt::format("invalid value: {}, expected {}", json::unexpected(v), expected));
    return n;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > max) {
      throw Invalid(fmt::format("invalid value: {}, expected {}", json::unexpected(v), expected));
    }
    return static_cast<uint64_t>(n);
  }
  invalid_type(v, expected);
}

bool as_bool(const json::Value& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// ---- Records ---------------------------------------------------------------

enum class FieldKind { Text, OptionalText, Flag };

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
};

// One slot per field: a string, a boolean, or null for absent.
std::vector<json::Value> read_record(const json::Value& value, std::string_view name,
                                     std::span<const FieldSpec> fields) {
  auto convert = [](const json::Value& v, FieldKind kind) -> json::Value {
    switch (kind) {
      case FieldKind::Text: return as_string(v);
      case FieldKind::OptionalText: return v.is_null() ? json::Value() : json::Value(as_string(v));
      case FieldKind::Flag: return as_bool(v);
    }
    return {};
  };
  std::vector<json::Value> slots(fields.size());
  if (value.is_object()) {
    // The dynamic value keeps members in ascending key order, so a wrongly
    // typed member is reported before a missing one, the first key first.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) {
          slots[i] = convert(member, fields[i].kind);
          seen[i] = true;
        }
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      switch (fields[i].kind) {
        case FieldKind::Text: throw Invalid(fmt::format("missing field `{}`", fields[i].key));
        case FieldKind::OptionalText: break;
        case FieldKind::Flag: slots[i] = false; break;
      }
    }
    return slots;
  }
  if (value.is_array()) {
    size_t n = value.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        if (fields[i].kind == FieldKind::Flag) {
          slots[i] = false;
          continue;
        }
        throw Invalid(fmt::format("invalid length {}, expected struct {} with {} elements", n, name, fields.size()));
      }
      slots[i] = convert(value[i], fields[i].kind);
    }
    if (n > fields.size()) throw Invalid(fmt::format("invalid length {}, expected fewer elements in array", n));
    return slots;
  }
  invalid_type(value, fmt::format("struct {}", name));
}

std::string text_of(const json::Value& v) { return v.get<std::string>(); }
std::optional<std::string> opt_text_of(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

SubmitArgs SubmitArgs::read(const json::Value& value) {
  static constexpr FieldSpec fields[] = {
      {"path", FieldKind::Text}, {"name", FieldKind::OptionalText}, {"mode", FieldKind::OptionalText}};
  auto s = read_record(value, "SubmitArgs", fields);
  return {text_of(s[0]), opt_text_of(s[1]), opt_text_of(s[2])};
}

ExportArgs ExportArgs::read(const json::Value& value) {
  static constexpr FieldSpec fields[] = {
      {"id", FieldKind::Text}, {"format", FieldKind::Text}, {"path", FieldKind::Text}};
  auto s = read_record(value, "ExportArgs", fields);
  return {text_of(s[0]), text_of(s[1]), text_of(s[2])};
}

JobEbookArgs JobEbookArgs::read(const json::Value& value) {
  static constexpr FieldSpec fields[] = {{"id", FieldKind::Text},
                                         {"title", FieldKind::OptionalText},
                                         {"format", FieldKind::Text},
                                         {"path", FieldKind::Text}};
  auto s = read_record(value, "JobEbookArgs", fields);
  return {text_of(s[0]), opt_text_of(s[1]), text_of(s[2]), text_of(s[3])};
}

BookExportArgs BookExportArgs::read(const json::Value& value) {
  static constexpr FieldSpec fields[] = {
      {"id", FieldKind::Text}, {"format", FieldKind::Text}, {"path", FieldKind::Text}, {"partial", FieldKind::Flag}};
  auto s = read_record(value, "BookExportArgs", fields);
  return {text_of(s[0]), text_of(s[1]), text_of(s[2]), s[3].get<bool>()};
}

BookCatalogArgs BookCatalogArgs::read(const json::Value& value) {
  static constexpr FieldSpec fields[] = {{"id", FieldKind::Text},
                                         {"author", FieldKind::OptionalText},
                                         {"publisher", FieldKind::OptionalText},
                                         {"publishedAt", FieldKind::OptionalText},
                                         {"language", FieldKind::OptionalText}};
  auto s = read_record(value, "BookCatalogArgs", fields);
  return {text_of(s[0]), opt_text_of(s[1]), opt_text_of(s[2]), opt_text_of(s[3]), opt_text_of(s[4])};
}

// ---- Args ------------------------------------------------------------------

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Args::Args(std::string_view command, const json::Value& object) : command_(command), object_(object) {}

const json::Value* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

const json::Value& Args::required(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) refuse(key, fmt::format("command {} missing required key {}", command_, key));
  return *v;
}

void Args::refuse(std::string_view key, std::string_view reason) const {
  throw ArgsError(invalid_args_text(key, command_, reason));
}

std::string Args::string(std::string_view key) const {
  const json::Value& v = required(key);
  try {
    return as_string(v);
  } catch (const Invalid& e) {
    refuse(key, e.what());
  }
}

std::optional<std::string> Args::opt_string(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  try {
    return as_string(*v);
  } catch (const Invalid& e) {
    refuse(key, e.what());
  }
}

uint32_t Args::u32(std::string_view key) const {
  const json::Value& v = required(key);
  try {
    return static_cast<uint32_t>(as_unsigned(v, UINT32_MAX, "u32"));
  } catch (const Invalid& e) {
    refuse(key, e.what());
  }
}

uint64_t Args::u64(std::string_view key) const {
  const json::Value& v = required(key);
  try {
    return as_unsigned(v, UINT64_MAX, "u64");
  } catch (const Invalid& e) {
    refuse(key, e.what());
  }
}

std::optional<uint64_t> Args::opt_u64(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  try {
    return as_unsigned(*v, UINT64_MAX, "u64");
  } catch (const Invalid& e) {
    refuse(key, e.what());
  }
}

bool Args::boolean(std::string_view key) const {
  const json::Value& v = required(key);
  try {
    return as_bool(v);
  } catch (const Invalid& e) {
    refuse(key, e.what());
  }
}

std::optional<bool> Args::opt_boolean(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  try {
    return as_bool(*v);
  } catch (const Invalid& e) {
    refuse(key, e.what());
  }
}

std::vector<std::string> Args::strings(std::string_view key) const {
  const json::Value& v = required(key);
  try {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(as_string(item));
    return out;
  } catch (const Invalid& e) {
    refuse(key, e.what());
  }
}

json::Value Args::value_or_null(std::string_view key) const {
  const json::Value* v = find(key);
  return v ? *v : json::Value();
}

std::string Args::word(std::string_view key, std::initializer_list<std::string_view> allowed) const {
  const json::Value& v = required(key);
  if (!v.is_string())
    refuse(key, fmt::format("invalid type: {}, expected {}", json::unexpected(v), quoted_list(allowed)));
  std::string s = v.get<std::string>();
  if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) {
    refuse(key, fmt::format("unknown variant `{}`, expected {}", s, quoted_list(allowed)));
  }
  return s;
}

// ---- Replies and running ------------------------------------------------------

host::CommandReply reply(const json::Value& value) { return host::CommandReply::value(json::compact(value)); }
host::CommandReply reply(const json::Ordered& value) { return host::CommandReply::value(json::compact(value)); }
host::CommandReply fail(std::string message) { return host::CommandReply::error(std::move(message)); }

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
  } catch (const ArgsError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    // A body's own failures are replies; reaching here is a fault in the body,
    // which must still answer the call rather than leave the page waiting.
    return fail(e.what());
  }
}

void Dispatcher::dispatch(std::string name, json::Value args, std::function<void(host::CommandReply)> done) {
  const Command* command = find(name);
  if (!command) {
    done(fail(fmt::format("Command {} not found", name)));
    return;
  }
  if (command->on_caller_thread) {
    done(run(*command, context_, args));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      done(fail(std::string(kClosing)));
      return;
    }
    ++running_;
  }
  auto reply_to = std::make_shared<std::function<void(host::CommandReply)>>(std::move(done));
  // The task holds no reference to the dispatcher: the dispatcher joins its
  // pool before it goes, never from one of the pool's threads.
  bool started = pool_.submit([this, command, args = std::move(args), reply_to]() {
    host::CommandReply r = run(*command, context_, args);
    (*reply_to)(std::move(r));
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  });
  if (!started) {
    {
      std::lock_guard lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    }
    (*reply_to)(fail(text::os_error(EAGAIN)));
  }
}

host::CommandHandler Dispatcher::handler() {
  auto self = shared_from_this();
  return [self](std::string name, json::Value args, std::function<void(host::CommandReply)> done) {
    self->dispatch(std::move(name), std::move(args), std::move(done));
  };
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

bool Dispatcher::close(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  if (!idle_.wait_for(lock, patience, [&] { return running_ == 0; })) return false;
  lock.unlock();
  pool_.shutdown();
  return true;
}

}  // namespace commands
