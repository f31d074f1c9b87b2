#include "base/json_fields.hpp"

#include <charconv>
#include <cstring>

#include "base/text.hpp"

namespace json {

// ---------------------------------------------------------------------------
// TextOut

void TextOut::newline() {
  put('\n');
  for (size_t i = 0; i < open_.size(); ++i) put("  ");
}

void TextOut::next_in_container() {
  if (open_.back()) put(',');
  open_.back() = true;
  if (pretty_) newline();
}

void TextOut::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (!open_.empty()) {
    next_in_container();
  }
}

void TextOut::close(char bracket) {
  bool any = open_.back();
  open_.pop_back();
  if (any && pretty_) newline();
  put(bracket);
}

void TextOut::null() {
  before_value();
  put("null");
}

void TextOut::boolean(bool b) {
  before_value();
  put(b ? "true" : "false");
}

void TextOut::signed_integer(int64_t n) {
  before_value();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  put(std::string_view(buf, static_cast<size_t>(end - buf)));
}

void TextOut::unsigned_integer(uint64_t n) {
  before_value();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  put(std::string_view(buf, static_cast<size_t>(end - buf)));
}

void TextOut::real(double n) {
  before_value();
  // The library's own shortest form ("1240.0", "1e+21", null for NaN).
  put(Value(n).dump());
}

// Quotation mark, backslash and control characters escaped as the JSON
// library escapes them, everything else as it is. Bytes that are not UTF-8
// are left to the library, which replaces them; a replacement never reaches
// past the text given, so texts written in pieces are replaced as the whole
// would be.
void TextOut::escaped(std::string_view s) {
  if (!text::is_valid_utf8(s)) {
    std::string dumped = Value(std::string(s)).dump(-1, ' ', false, Value::error_handler_t::replace);
    put(std::string_view(dumped).substr(1, dumped.size() - 2));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    put(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      default: {
        const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        put(std::string_view(code, sizeof code));
      }
    }
  }
  put(s.substr(run));
}

void TextOut::string(std::string_view s) {
  before_value();
  put('"');
  escaped(s);
  put('"');
}

void TextOut::string_of_pieces(const std::function<void(const Piece&)>& pieces) {
  before_value();
  put('"');
  pieces([this](std::string_view piece) { escaped(piece); });
  put('"');
}

void TextOut::value(const Value& v) {
  before_value();
  std::string dumped = v.dump(pretty_ ? 2 : -1, ' ', false, Value::error_handler_t::replace);
  if (!pretty_) {
    put(dumped);
    return;
  }
  // Dumped at the left margin: every line after the first moves in to
  // where the value stands (a string's line feeds are escaped, so every
  // raw one is the layout's).
  std::string_view rest = dumped;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    put(rest.substr(0, nl));
    newline();
  }
  put(rest);
}

void TextOut::begin_object() {
  before_value();
  put('{');
  open_.push_back(false);
}

void TextOut::key(std::string_view k) {
  next_in_container();
  put('"');
  escaped(k);
  put(pretty_ ? "\": " : "\":");
  after_key_ = true;
}

void TextOut::end_object() { close('}'); }

void TextOut::begin_array() {
  before_value();
  put('[');
  open_.push_back(false);
}

void TextOut::end_array() { close(']'); }

// ---------------------------------------------------------------------------
// ValueOut

Value& ValueOut::place(Value v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return root_;
  }
  Value& parent = *open_.back();
  if (parent.is_object()) return parent[key_] = std::move(v);
  parent.push_back(std::move(v));
  return parent.back();
}

void ValueOut::string_of_pieces(const std::function<void(const Piece&)>& pieces) {
  std::string s;
  pieces([&](std::string_view piece) { s += piece; });
  place(std::move(s));
}

}  // namespace json
