// Structured logging: one line per event on standard output,
//   2024-03-01T08:05:09.123456Z  INFO kelsa_ocr_lib::jobs: message name=value
// filtered by the directives of KELSA_OCR_LOG (default kelsa_ocr_lib=info,warn).
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr std::string_view kDefaultFilter = "kelsa_ocr_lib=info,warn";
constexpr std::string_view kFilterVariable = "KELSA_OCR_LOG";

struct Field {
  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
  std::string_view name;
  std::string value;
};

// Comma-separated directives: "level" (the default for every target) or
// "target=level"; a target matches itself and everything below it in "::"
// segments, and the longest matching target wins.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: the default
    int max_level;  // 0 = off
  };
  std::vector<Directive> directives_;
};

// Where the installed logger writes. The command-line harness logs to
// standard error so that its standard output carries only replies.
enum class Output { Stdout, Stderr };

// Installs the process's logger on standard output (or `output`): the filter
// from KELSA_OCR_LOG (the default when absent or invalid), colours unless
// NO_COLOR is non-empty. A second installation is a programming error and
// aborts.
void install(Output output = Output::Stdout);

bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Info, target, message, fields);
}

// The line for one event, without colours; what tests compare against.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour, int64_t micros_since_epoch);

// Test sink: while alive, events passing `filter` are recorded here (without
// colours) instead of going to the installed logger.
class Capture {
 public:
  explicit Capture(std::string_view filter = kDefaultFilter);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  // Lines whose text after the timestamp contains `needle`.
  bool contains(std::string_view needle) const;

 private:
  friend void log(Level, std::string_view, std::string_view, std::initializer_list<Field>);
  friend bool enabled(Level, std::string_view);
  void record(std::string line);
  Filter filter_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace logging
