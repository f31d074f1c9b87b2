// Strict JSON reading and the project's JSON writers.
//
// nlohmann::json alone is too lenient for stored records: it keeps the last of
// duplicate keys, skips a UTF-8 byte-order mark and has no depth limit. The
// Reader below is a pull parser that typed record readers drive member by
// member, so they can refuse duplicates, name missing members after the whole
// object is read and report the line and column of every problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace json {

// Objects with members in ascending byte order of their keys.
using Value = nlohmann::json;
// Objects with members in insertion (declaration) order.
using Ordered = nlohmann::ordered_json;

// A refusal by the reader; what() is the full description, ending with
// "at line L column C" when the position is known.
class Error : public std::runtime_error {
 public:
  Error(std::string message, uint32_t line, uint32_t column);
  explicit Error(std::string message);  // no position (values read from memory)
  const std::string& message() const { return message_; }
  uint32_t line() const { return line_; }
  uint32_t column() const { return column_; }

 private:
  std::string message_;
  uint32_t line_ = 0;
  uint32_t column_ = 0;
};

enum class Token { Null, Bool, Number, String, Array, Object, End };

// Pull parser over one JSON text. Every method throws json::Error on malformed
// input, naming the position reached. Depth counts arrays and objects, the
// outermost one being level 1; entering level max_depth + 1 is refused.
class Reader {
 public:
  explicit Reader(std::string_view text, int max_depth = 127);

  // What the next value is (after skipping white space).
  Token peek();

  void read_null();
  bool read_bool();
  std::string read_string();
  // Integers: a fraction, an exponent or a value out of range is refused with
  // a description in the style "invalid type: floating point `1.5`, expected u32".
  uint64_t read_u64(std::string_view expected = "u64");
  uint32_t read_u32() { return static_cast<uint32_t>(read_u64_max(UINT32_MAX, "u32")); }
  int64_t read_i64(std::string_view expected = "i64");
  double read_f64(std::string_view expected = "f64");
  // Any value, into the dynamic form (duplicate keys inside: the last wins).
  Value read_any();
  // The same checks as read_any, with nothing built: what read_any would
  // refuse, skip_value refuses with the same text at the same place.
  void skip_value();
  void skip_string();

  // Objects: begin_object(), then next_member(key) until it returns false.
  void begin_object(std::string_view expected = "struct");
  bool next_member(std::string& key);
  // Arrays: begin_array(), then has_next_item() before each item.
  void begin_array(std::string_view expected = "a sequence");
  bool has_next_item();

  // The whole text must end here, but for JSON white space.
  void finish();

  // Throws json::Error with the message at the current position.
  [[noreturn]] void fail(std::string message) const;
  // "invalid type: <what the next value is>, expected <expected>" at the next value.
  [[noreturn]] void fail_type(std::string_view expected);

  uint64_t read_u64_max(uint64_t max, std::string_view expected);

 private:
  void skip_ws();
  char next_char();
  [[noreturn]] void fail_at(std::string message, size_t offset) const;
  // After the opening quote: the string's value (Keep) or only its checks.
  template <bool Keep>
  std::string parse_string_body();
  // Where the run of plain characters from pos_ ends (at a quote, a
  // backslash, a control character or the end), every multi-byte sequence
  // in it checked.
  size_t plain_run_end();
  // After a backslash: the escape, its character appended to `out` (Keep).
  template <bool Keep>
  void parse_escape(std::string& out);
  // After "\u": the code point, a surrogate pair joined into one.
  uint32_t read_unicode_escape();
  uint32_t read_hex4();
  // A number token's value must be finite, as read_any builds it.
  void check_number(std::string_view token);
  std::string_view scan_number();
  void enter();
  void leave() { --depth_; }
  Value read_any_inner();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  // Per open container: whether the first member or item was read yet.
  std::string first_stack_;
};

// Helpers of the record readers (a record's members are read through a
// table of them: base/json_fields.hpp). The failure texts are those every
// stored record reports ("unknown variant `x`, expected `a` or `b`").

// A string, or none for null.
std::optional<std::string> read_optional_string(Reader& r);
// An enumeration's name: a string, else "invalid type: …, expected variant identifier".
std::string read_variant(Reader& r);
[[noreturn]] void unknown_variant(Reader& r, std::string_view got, std::initializer_list<std::string_view> names);

// Parses a whole text into the dynamic form, strictly (no BOM, no trailing
// text, depth limit). Duplicate keys: the last wins.
Value parse(std::string_view text, int max_depth = 127);

// serde-style description of a value's kind for "invalid type" texts:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string unexpected(const Value& value);

// Writers. Invalid UTF-8 in texts is replaced rather than thrown on.
std::string compact(const Value& value);
std::string compact(const Ordered& value);
// Two-space indentation, "[]" for empty arrays, no final line feed.
std::string pretty(const Value& value);
std::string pretty(const Ordered& value);

}  // namespace json
