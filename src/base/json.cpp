/*
 * Reads JSON text strictly, one token at a time, and writes nlohmann values back as text. A single
 * position moves forward through the text: peek() skips white space and classifies the next value
 * by its first character, and the matching read then checks and consumes it. Containers are driven
 * by paired calls, a begin and then next_member() or has_next_item() until it returns false, which
 * share a depth count and a stack of first-item marks. Failures throw with a line and column
 * worked out from the position, so where the position stands at each check matters.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace json {

// The base class is initialised before the members, so the text for what() is formatted before
// message is moved into message_.
Error::Error(std::string message, uint32_t line, uint32_t column)
    : std::runtime_error(fmt::format("{} at line {} column {}", message, line, column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

Error::Error(std::string message) : std::runtime_error(message), message_(std::move(message)) {}

Reader::Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

// Lines are counted by rescanning from the start, a cost paid only on failure. The column is the
// distance in bytes from the line start, so pos_ + 1 gives the 1-based column of the character at
// pos_, while fail() passes pos_ itself. In `[1 2]` the 2 stands at index 3 and is reported at
// column 4.
void Reader::fail_at(std::string message, size_t offset) const {
  // A number cut off at the end of the text, such as `1.`, asks for one past the end; the clamp
  // keeps the loop inside the text.
  if (offset > text_.size()) offset = text_.size();
  uint32_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw Error(std::move(message), line, static_cast<uint32_t>(offset - line_start));
}

void Reader::fail(std::string message) const { fail_at(std::move(message), pos_); }

void Reader::skip_ws() {
  // Stored records are indented: runs of spaces go eight at a time.
  while (pos_ < text_.size()) {
    // The word is loaded only when eight bytes remain. memcpy has no alignment requirement, and
    // eight equal bytes make the same word in either byte order.
    if (pos_ + 8 <= text_.size()) {
      uint64_t word;
      std::memcpy(&word, text_.data() + pos_, 8);
      if (word == 0x2020202020202020ULL) {
        pos_ += 8;
        continue;
      }
    }
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

char Reader::next_char() {
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  return text_[pos_++];
}

// Judges by one character, so `nul` is still Token::Null here; read_null() and read_bool() check
// the whole word. Only white space is consumed, so calling it again gives the same answer.
Token Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Token::End;
  switch (text_[pos_]) {
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Token::Number;
    default: fail_at("expected value", pos_ + 1);
  }
}

static bool starts_with_at(std::string_view text, size_t pos, std::string_view word) {
  // substr() stops at the end of the text, so a cut-off word such as `tru` compares unequal
  // instead of reading past it.
  return text.substr(pos, word.size()) == word;
}

void Reader::read_null() {
  if (peek() != Token::Null) fail_type("unit");
  if (!starts_with_at(text_, pos_, "null")) fail_at("expected ident", pos_ + 1);
  pos_ += 4;
}

bool Reader::read_bool() {
  if (peek() != Token::Bool) fail_type("a boolean");
  if (starts_with_at(text_, pos_, "true")) {
    pos_ += 4;
    return true;
  }
  if (starts_with_at(text_, pos_, "false")) {
    pos_ += 5;
    return false;
  }
  fail_at("expected ident", pos_ + 1);
}

// Length of the valid UTF-8 sequence starting at s[0], or 0: no overlong
// forms, no surrogates, nothing above U+10FFFF. Stored text is mostly
// Tibetan (three bytes a letter), so this runs for nearly every character
// read; it looks at the bytes directly.
static inline size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes and cannot start a sequence; 0xC0 and 0xC1 could start
  // only overlong forms.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return s.size() >= 2 && (b(1) & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (s.size() < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (s.size() < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Leaves pos_ at the start of the run on success, because the caller still needs it to copy the
// run.
size_t Reader::plain_run_end() {
  size_t run = pos_;
  while (run < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[run]);
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(std::string_view(text_.data() + run, text_.size() - run));
      if (n == 0) {
        // Moves to the bad sequence first, so that the error names its place and not the start of
        // the run.
        pos_ = run;
        fail_at("invalid unicode code point", pos_ + 1);
      }
      run += n;
      continue;
    }
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++run;
  }
  return run;
}

// The character a one-letter escape stands for; 0 when the letter is none.
static char simple_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// Shifts in four bits a digit: `00e9` goes 0, 0, 0xe, 0xe9. The length is checked once up front,
// so the loop can index without testing for the end.
uint32_t Reader::read_hex4() {
  if (pos_ + 4 > text_.size()) fail("EOF while parsing a string");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = text::hex_digit_value(text_[pos_++]);
    if (digit < 0) fail("invalid escape");
    v = (v << 4) | static_cast<uint32_t>(digit);
  }
  return v;
}

uint32_t Reader::read_unicode_escape() {
  uint32_t cp = read_hex4();
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (!(pos_ + 2 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u')) {
      fail("unexpected end of hex escape");
    }
    pos_ += 2;
    uint32_t low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  return cp;
}

template <bool Keep>
void Reader::parse_escape(std::string& out) {
  char letter = next_char();
  if (letter == 'u') {
    uint32_t cp = read_unicode_escape();
    if constexpr (Keep) text::append_utf8(out, cp);
    return;
  }
  char c = simple_escape(letter);
  // Zero can serve as the "no such escape" mark because no one-letter escape stands for the NUL
  // character.
  if (c == 0) fail("invalid escape");
  if constexpr (Keep) out.push_back(c);
}

// With Keep false the same checks run in the same order but nothing is appended, and the returned
// string is empty. Sharing one body keeps reading and skipping in agreement on what they refuse.
template <bool Keep>
std::string Reader::parse_string_body() {
  // pos_ is just after the opening quote.
  std::string out;
  while (true) {
    // One run of plain characters, multi-byte ones included, is validated
    // and then appended at once: most stored text is Tibetan, where
    // appending sequence by sequence dominated reading large records.
    size_t run = plain_run_end();
    if constexpr (Keep) out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
    ++pos_;  // the backslash
    parse_escape<Keep>(out);
  }
}

std::string Reader::read_string() {
  if (peek() != Token::String) fail_type("a string");
  ++pos_;
  return parse_string_body<true>();
}

void Reader::skip_string() {
  if (peek() != Token::String) fail_type("a string");
  ++pos_;
  parse_string_body<false>();
}

// Follows the JSON grammar and returns a view into the text, so the token lives only as long as
// that text. It converts nothing; the callers judge the range.
std::string_view Reader::scan_number() {
  size_t start = pos_;
  auto digit = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (!digit(pos_)) fail_at("invalid number", pos_ + 1);
  // A leading zero ends the integer part. For `01` the token is `0`, and the 1 is left for the
  // next step, which refuses it as trailing characters or a missing comma.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit(pos_)) fail_at("invalid number", pos_ + 1);
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) fail_at("invalid number", pos_ + 1);
    while (digit(pos_)) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

// Decided by spelling, not by value: `1.0` and `1e2` count as floating point although they are
// whole.
static bool is_integer_token(std::string_view token) { return token.find_first_of(".eE") == std::string_view::npos; }

static std::string float_text(double v) {
  // serde prints floats in their shortest form; whole values keep ".0".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

// The token is consumed before its value is judged, so these errors are placed just after the
// number. With max at UINT32_MAX, 4294967295 passes and 4294967296 is refused.
uint64_t Reader::read_u64_max(uint64_t max, std::string_view expected) {
  if (peek() != Token::Number) fail_type(expected);
  std::string_view token = scan_number();
  if (!is_integer_token(token)) {
    double v = std::strtod(std::string(token).c_str(), nullptr);
    fail(fmt::format("invalid type: floating point `{}`, expected {}", float_text(v), expected));
  }
  if (token[0] == '-') {
    // Negative zero is the one signed token accepted; the unsigned conversion below would not take
    // a minus sign.
    if (token == "-0") return 0;
    fail(fmt::format("invalid value: integer `{}`, expected {}", token, expected));
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // Two limits are tested here: from_chars reports a value beyond 64 bits, and max holds the
  // caller's narrower range.
  if (ec != std::errc() || v > max) {
    fail(fmt::format("invalid value: integer `{}`, expected {}", token, expected));
  }
  return v;
}

uint64_t Reader::read_u64(std::string_view expected) { return read_u64_max(UINT64_MAX, expected); }

int64_t Reader::read_i64(std::string_view expected) {
  if (peek() != Token::Number) fail_type(expected);
  std::string_view token = scan_number();
  if (!is_integer_token(token)) {
    double v = std::strtod(std::string(token).c_str(), nullptr);
    fail(fmt::format("invalid type: floating point `{}`, expected {}", float_text(v), expected));
  }
  int64_t v = 0;
  // The signed conversion takes the minus sign itself, so negative numbers need no case of their
  // own.
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc()) fail(fmt::format("invalid value: integer `{}`, expected {}", token, expected));
  return v;
}

// Integer tokens are accepted too, so `3` reads as 3.0. The copy into a std::string gives strtod
// the terminating zero it needs, since the view points into the middle of the text. `1e999`
// converts to infinity and is refused.
double Reader::read_f64(std::string_view expected) {
  if (peek() != Token::Number) fail_type(expected);
  std::string_view token = scan_number();
  double v = std::strtod(std::string(token).c_str(), nullptr);
  if (!std::isfinite(v)) fail("number out of range");
  return v;
}

void Reader::enter() {
  if (++depth_ > max_depth_) fail("recursion limit exceeded");
}

// The level is counted before the brace is consumed, so a depth refusal is placed in front of it.
// The pushed mark '1' means that no member has been read yet; next_member() turns it to '0' and
// pops it at the closing brace.
void Reader::begin_object(std::string_view expected) {
  if (peek() != Token::Object) fail_type(expected);
  enter();
  ++pos_;
  first_stack_.push_back('1');
}

// On true the position is just after the colon, and the caller must read or skip the value before
// calling again, or the next call finds no comma. On false the brace has been consumed and the
// level left, so the object must not be asked again.
bool Reader::next_member(std::string& key) {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  bool first = first_stack_.back() == '1';
  // Tested before the comma, which lets `{}` and the end after a member through. A brace after a
  // comma, as in `{"a":1,}`, is caught separately below.
  if (text_[pos_] == '}') {
    ++pos_;
    first_stack_.pop_back();
    leave();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') fail_at("expected `,` or `}`", pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') fail_at("trailing comma", pos_ + 1);
  }
  first_stack_.back() = '0';
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != '"') fail_at("key must be a string", pos_ + 1);
  ++pos_;
  key = parse_string_body<true>();
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != ':') fail_at("expected `:`", pos_ + 1);
  ++pos_;
  return true;
}

void Reader::begin_array(std::string_view expected) {
  if (peek() != Token::Array) fail_type(expected);
  enter();
  ++pos_;
  first_stack_.push_back('1');
}

// Works like next_member() but stops in front of the item, without looking at it. For `[1,` it
// returns true at the end of the text, and the read of the item then reports the end.
bool Reader::has_next_item() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing a list");
  bool first = first_stack_.back() == '1';
  if (text_[pos_] == ']') {
    ++pos_;
    first_stack_.pop_back();
    leave();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') fail_at("expected `,` or `]`", pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') fail_at("trailing comma", pos_ + 1);
  }
  first_stack_.back() = '0';
  return true;
}

// Builds the value recursively. The recursion is bounded because each nested container passes
// through enter(), which refuses a level beyond max_depth_.
Value Reader::read_any_inner() {
  switch (peek()) {
    case Token::Null: read_null(); return nullptr;
    case Token::Bool: return read_bool();
    case Token::String: return read_string();
    case Token::Number: {
      std::string_view token = scan_number();
      if (is_integer_token(token)) {
        if (token[0] == '-') {
          int64_t v;
          auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
          // An integer too small for 64 bits is not refused here: it falls through and is kept as
          // a double.
          if (ec == std::errc()) return v;
        } else {
          uint64_t v;
          auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
          // The same holds above the unsigned range: 18446744073709551615 stays an integer, while
          // 18446744073709551616 becomes a double.
          if (ec == std::errc()) return v;
        }
      }
      // Throws when the value does not fit a double, which is why the conversion below does not
      // test its own result.
      check_number(token);
      double v = 0;
      std::from_chars(token.data(), token.data() + token.size(), v);
      return v;
    }
    case Token::Array: {
      Value arr = Value::array();
      begin_array();
      while (has_next_item()) arr.push_back(read_any_inner());
      return arr;
    }
    case Token::Object: {
      Value obj = Value::object();
      begin_object("a map");
      std::string key;
      auto& members = obj.get_ref<Value::object_t&>();
      // Stored objects come with sorted keys, so the end is the right hint;
      // a repeated key still replaces the earlier value.
      while (next_member(key)) {
        Value member = read_any_inner();
        // The key may be moved out because next_member() assigns it anew before it is used again.
        members.insert_or_assign(members.end(), std::move(key), std::move(member));
      }
      return obj;
    }
    case Token::End: fail("EOF while parsing a value");
  }
  fail("expected value");
}

Value Reader::read_any() { return read_any_inner(); }

// Takes the same decisions as the number case of read_any_inner() and drops the value. The two
// must change together, or skip_value() and read_any() would differ on which numbers they accept.
void Reader::check_number(std::string_view token) {
  if (is_integer_token(token)) {
    if (token[0] == '-') {
      int64_t v;
      if (std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc()) return;
    } else {
      uint64_t v;
      if (std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc()) return;
    }
  }
  double v = 0;
  auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) fail("number out of range");
}

// Mirrors read_any_inner() case by case, down to the "a map" wording. Keys are still decoded, but
// member values and items are only checked.
void Reader::skip_value() {
  switch (peek()) {
    case Token::Null: read_null(); return;
    case Token::Bool: read_bool(); return;
    case Token::String: skip_string(); return;
    case Token::Number: check_number(scan_number()); return;
    case Token::Array:
      begin_array();
      while (has_next_item()) skip_value();
      return;
    case Token::Object: {
      begin_object("a map");
      std::string key;
      while (next_member(key)) skip_value();
      return;
    }
    case Token::End: fail("EOF while parsing a value");
  }
}

void Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) fail_at("trailing characters", pos_ + 1);
}

// Describes the next value by reading it, so a malformed string or number throws its own error
// instead. Strings and numbers are consumed before the throw, while the other kinds leave pos_ at
// their first character: asking for a u64 at `"abc"` reports column 5, after the closing quote.
void Reader::fail_type(std::string_view expected) {
  Token t = peek();
  size_t start = pos_;
  std::string what;
  switch (t) {
    case Token::Null: what = "null"; break;
    case Token::Bool: what = fmt::format("boolean `{}`", text_[pos_] == 't' ? "true" : "false"); break;
    case Token::String: {
      ++pos_;
      std::string s = parse_string_body<true>();
      // Going through compact() quotes and escapes the text again, so a line feed in the string
      // shows as \n in the message.
      what = fmt::format("string {}", compact(Value(s)));
      break;
    }
    case Token::Number: {
      std::string_view token = scan_number();
      if (is_integer_token(token)) {
        what = fmt::format("integer `{}`", token);
      } else {
        what = fmt::format("floating point `{}`", float_text(std::strtod(std::string(token).c_str(), nullptr)));
      }
      break;
    }
    case Token::Array: what = "sequence"; break;
    case Token::Object: what = "map"; break;
    case Token::End: fail("EOF while parsing a value");
  }
  (void)start;
  fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

Value parse(std::string_view text, int max_depth) {
  Reader r(text, max_depth);
  Value v = r.read_any();
  // Without this, `1 2` would be accepted as 1.
  r.finish();
  return v;
}

// Gives the wording of Reader::fail_type() for a value already in memory, where no token or
// position is left to quote.
std::string unexpected(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    // Unsigned numbers are a kind of their own and are fetched as such: a value above INT64_MAX
    // would not survive the signed type.
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Value::value_t::string: return fmt::format("string {}", compact(value));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

std::string compact(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string compact(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
std::string pretty(const Value& value) { return value.dump(2, ' ', false, Value::error_handler_t::replace); }
std::string pretty(const Ordered& value) { return value.dump(2, ' ', false, Ordered::error_handler_t::replace); }

// ---------------------------------------------------------------------------
// Records

std::optional<std::string> read_optional_string(Reader& r) {
  // null has to be consumed here as well, or the caller's next step would still find it in front
  // of the position.
  if (r.peek() == Token::Null) {
    r.read_null();
    return std::nullopt;
  }
  return r.read_string();
}

std::string read_variant(Reader& r) {
  // Checked here although read_string() checks too, because that would word the refusal as
  // "expected a string".
  if (r.peek() != Token::String) r.fail_type("variant identifier");
  return r.read_string();
}

// Two names are joined by "or"; any other count is listed, as in "one of `a`, `b`, `c`". The error
// is placed at the reader's current position, which is just after the name when read_variant() has
// just read it.
void unknown_variant(Reader& r, std::string_view got, std::initializer_list<std::string_view> names) {
  std::string expected;
  if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
  } else {
    expected = "one of ";
    bool first = true;
    for (auto n : names) {
      if (!first) expected += ", ";
      expected += fmt::format("`{}`", n);
      first = false;
    }
  }
  r.fail(fmt::format("unknown variant `{}`, expected {}", got, expected));
}

}  // namespace json
