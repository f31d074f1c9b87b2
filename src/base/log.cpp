/*
 * Turns logging calls into single text lines and sends each to the installed logger or, while a
 * Capture is installed, to that capture's memory. The capture slot is looked at first, and
 * whichever sink takes the event applies its own Filter before format_line() builds the text. With
 * neither in place, events are dropped. Both sinks sit behind global atomic pointers: the logger
 * is never freed once installed, but a capture can go away, so it is used only under
 * g_capture_mutex.
 */
#include "base/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/env.hpp"
#include "base/text.hpp"

namespace logging {
namespace {

// The numbers are those of Level, with 0 for off below them all, so that Filter::enabled() can
// compare plain integers. Case is ignored: "WARN" gives 2.
std::optional<int> parse_level(std::string_view word) {
  std::string w;
  for (char c : word) w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (w == "off") return 0;
  if (w == "error") return 1;
  if (w == "warn") return 2;
  if (w == "info") return 3;
  if (w == "debug") return 4;
  if (w == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

// What follows the directive must be empty or start with "::", so "app" covers "app" and
// "app::jobs" but not "apple".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct Logger {
  Filter filter;
  bool colour;
  std::FILE* out;
};

std::atomic<Logger*> g_logger{nullptr};
std::atomic<Capture*> g_capture{nullptr};
std::mutex g_write_mutex;
// Held while a capture is installed, removed or written to, so that an event
// from another thread never reaches a capture being destroyed.
std::mutex g_capture_mutex;

int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// A field value as written: control characters (C0, DEL and C1) are
// escaped, so that a value taken from outside (a folder name, an address)
// can never end the line and write a convincing line of its own.
std::string escaped_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  size_t start = 0;
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view d = text::trim(directives.substr(start, comma - start));
    start = comma + 1;
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(d)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(d)) {
        // A bare target lets every level through, as "target=trace" would.
        f.directives_.push_back({std::string(d), 5});
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = d.substr(0, eq);
      auto level = parse_level(d.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *level});
    }
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

// With "kelsa_ocr_lib=info,warn", target "kelsa_ocr_lib::jobs" picks the first directive (3), so
// Info passes and Debug (4) does not; target "other" falls to the default (2), which refuses Info.
// A level of 0 refuses even Error (1), and so does finding no directive.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (!best)
        best = &d;
      else if (best->target.empty())
        best = &d;  // the last default wins
      continue;
    }
    // Two matching targets of equal length are the same text, so `<=` makes the later of repeated
    // directives win.
    if (target_matches(d.target, target) && (!best || best->target.size() <= d.target.size())) best = &d;
  }
  return best && static_cast<int>(level) <= best->max_level;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour, int64_t micros) {
  time_t secs = static_cast<time_t>(micros / 1000000);
  int64_t frac = micros % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives secs
  // 0 and frac -1, which become -1 and 999999, printed as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm tm;
  gmtime_r(&secs, &tm);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  std::string line;
  if (colour) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, level_colour(level),
                       level_text(level), target, message);
    for (const auto& f : fields) {
      line += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, escaped_value(f.value));
    }
  } else {
    line = fmt::format("{} {} {}: {}", stamp, level_text(level), target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, escaped_value(f.value));
  }
  return line;
}

void install(Output output) {
  std::optional<Filter> filter;
  if (auto v = env::get(kFilterVariable)) filter = Filter::parse(*v);
  if (!filter) filter = Filter::parse(kDefaultFilter);
  auto no_colour = env::get("NO_COLOR");
  auto* logger = new Logger{*filter, !(no_colour && !no_colour->empty()), output == Output::Stderr ? stderr : stdout};
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger)) {
    std::fputs("a global logger has already been installed\n", stderr);
    std::abort();
  }
}

bool enabled(Level level, std::string_view target) {
  // The unlocked check spares the usual case, no capture, the mutex. The pointer is read again
  // under the lock because the capture may have gone in between; the logger then decides.
  if (g_capture.load()) {
    std::lock_guard lock(g_capture_mutex);
    if (Capture* c = g_capture.load()) return c->filter_.enabled(level, target);
  }
  Logger* l = g_logger.load();
  return l && l->filter.enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (g_capture.load()) {
    std::lock_guard lock(g_capture_mutex);
    if (Capture* c = g_capture.load()) {
      if (c->filter_.enabled(level, target))
        c->record(format_line(level, target, message, fields, false, now_micros()));
      // An event the capture's filter refuses is dropped too, not passed on to the logger.
      return;
    }
  }
  Logger* l = g_logger.load();
  if (!l || !l->filter.enabled(level, target)) return;
  std::string line = format_line(level, target, message, fields, l->colour, now_micros());
  line.push_back('\n');
  std::lock_guard lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), l->out);
  std::fflush(l->out);
}

// `filter` must be text that Filter::parse() accepts, as its result is used unchecked. The pointer
// is published last, once the members exist, since other threads may record at once.
Capture::Capture(std::string_view filter) : filter_(*Filter::parse(filter)) {
  std::lock_guard lock(g_capture_mutex);
  g_capture.store(this);
}

// Taking the mutex waits out any log() or enabled() still using this capture; the members are
// destroyed only after the slot is cleared.
Capture::~Capture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture.store(nullptr);
}

// log() calls this holding g_capture_mutex; mutex_ is taken as well because lines() and contains()
// take only that one.
void Capture::record(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace logging
