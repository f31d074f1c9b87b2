// A record read and written through one table of its members rather than
// by hand-written loops: each member's key, whether it must be there, how
// its value lands in the record and how it is written. The reader's
// refusals are the strict reader's own texts, in the same order as every
// hand-written reader gives them: a member given twice when it comes, then
// the first absent required member in table order.
//
// The writers run the same table into an `Out`: a JSON text (two-space
// pretty in table order, compact in ascending key order, or compact in
// table order, the forms nlohmann's dump gives), only that text's byte count, or a dynamic value.
// A size judged by the counter is the size the text writer writes: they are
// one code path.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace json {

class Out;

// `Source` is what the writers read the member from, when that is not the
// record the reader fills (a view of a record held in parts, say).
template <class Record, class Source = Record>
struct Field {
  std::string_view key;
  bool required;
  // Reads the member's value (and only it) into the record.
  void (*read)(Reader& r, Record& out);
  // Writes the member's value; members without one are never written.
  void (*write)(Out& out, const Source& in) = nullptr;
  // When given, the member is left out where it answers false.
  bool (*written)(const Source& in) = nullptr;
};

// Reads one object into `out`: members not in the table are skipped. Stops
// after the object's closing brace; a caller reading a whole text calls
// finish() afterwards.
template <class Record, class Source, size_t N>
void read_fields(Reader& r, Record& out, const Field<Record, Source> (&fields)[N],
                 std::string_view expected = "struct") {
  static_assert(N <= 64, "one bit a member");
  r.begin_object(expected);
  uint64_t seen = 0;
  std::string key;
  while (r.next_member(key)) {
    size_t i = 0;
    while (i < N && fields[i].key != key) ++i;
    if (i == N) {
      r.skip_value();
      continue;
    }
    const uint64_t bit = uint64_t{1} << i;
    if (seen & bit) r.fail(fmt::format("duplicate field `{}`", fields[i].key));
    seen |= bit;
    fields[i].read(r, out);
  }
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].required && !(seen & (uint64_t{1} << i))) r.fail(fmt::format("missing field `{}`", fields[i].key));
  }
}

// Reads a record the page may send in either of two forms: an object
// (read_fields), or an array of the members' values in table order. An array
// holds at least the first `min_items` members (the later ones then keep
// their defaults) and at most all of them.
template <class Record, class Source, size_t N>
void read_struct(Reader& r, Record& out, const Field<Record, Source> (&fields)[N], std::string_view name,
                 size_t min_items = N) {
  const std::string expected = fmt::format("struct {}", name);
  if (r.peek() != Token::Array) return read_fields(r, out, fields, expected);
  r.begin_array(expected);
  for (size_t i = 0; i < N; ++i) {
    if (r.has_next_item()) {
      fields[i].read(r, out);
    } else if (i < min_items) {
      r.fail(fmt::format("invalid length {}, expected {} with {} elements", i, expected, N));
    } else {
      return;
    }
  }
  size_t count = N;
  for (; r.has_next_item(); ++count) r.skip_value();
  if (count > N) r.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
}

// Where a record is written.
class Out {
 public:
  virtual ~Out() = default;

  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  template <class Number>
  void number(Number n) {
    if constexpr (std::is_floating_point_v<Number>) {
      real(n);
    } else if constexpr (std::is_signed_v<Number>) {
      signed_integer(n);
    } else {
      unsigned_integer(n);
    }
  }
  virtual void string(std::string_view s) = 0;
  // A string given in pieces, written as their concatenation without
  // building it first: `pieces` calls its argument with each piece in turn.
  using Piece = std::function<void(std::string_view)>;
  virtual void string_of_pieces(const std::function<void(const Piece&)>& pieces) = 0;
  void optional(const std::optional<std::string>& s) { s ? string(*s) : null(); }
  // A dynamic value as it is.
  virtual void value(const Value& v) = 0;

  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  // Whether an object's members go in ascending key order rather than the table's.
  virtual bool sorted_keys() const = 0;

 protected:
  virtual void signed_integer(int64_t n) = 0;
  virtual void unsigned_integer(uint64_t n) = 0;
  virtual void real(double n) = 0;
};

// Writes `in` as an object of the table's members.
template <class Record, class Source, size_t N>
void write_fields(Out& out, const Source& in, const Field<Record, Source> (&fields)[N]) {
  std::array<size_t, N> order;
  for (size_t i = 0; i < N; ++i) order[i] = i;
  if (out.sorted_keys()) {
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fields[a].key < fields[b].key; });
  }
  out.begin_object();
  for (size_t i : order) {
    const Field<Record, Source>& f = fields[i];
    if (!f.write || (f.written && !f.written(in))) continue;
    out.key(f.key);
    f.write(out, in);
  }
  out.end_object();
}

// Writes an array of `count` items, `item(i)` writing each.
template <class Item>
void write_array(Out& out, size_t count, const Item& item) {
  out.begin_array();
  for (size_t i = 0; i < count; ++i) item(i);
  out.end_array();
}

// JSON text as nlohmann's dump writes it with replacement of bytes that are
// not UTF-8, or only its length.
class TextOut final : public Out {
 public:
  // Pretty: two-space indentation, members in table order (the stored
  // documents). Compact: no white space, members in ascending key order
  // (the dynamic value's text). CompactInOrder: no white space, members in table
  // order (replies whose members the page reads in a set order).
  enum class Form { Pretty, Compact, CompactInOrder };

  // With `out` null the text is only counted.
  TextOut(std::string* out, Form form) : out_(out), pretty_(form == Form::Pretty), sorted_(form == Form::Compact) {}
  // Placed as the value of a member `depth` objects or arrays deep, so that
  // a part of a document is counted or written as it stands there.
  TextOut(std::string* out, Form form, size_t depth) : TextOut(out, form) {
    open_.assign(depth, false);
    after_key_ = depth > 0;
  }

  // The bytes written (or counted) so far.
  size_t size() const { return size_; }

  void null() override;
  void boolean(bool b) override;
  void string(std::string_view s) override;
  void string_of_pieces(const std::function<void(const Piece&)>& pieces) override;
  void value(const Value& v) override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  bool sorted_keys() const override { return sorted_; }

 protected:
  void signed_integer(int64_t n) override;
  void unsigned_integer(uint64_t n) override;
  void real(double n) override;

 private:
  void put(std::string_view s) {
    size_ += s.size();
    if (out_) out_->append(s);
  }
  void put(char c) {
    ++size_;
    if (out_) out_->push_back(c);
  }
  void newline();
  // The separator from what came before in the open object or array.
  void next_in_container();
  void before_value();
  // The inside of a JSON string: the one escaping rule of every writer and counter.
  void escaped(std::string_view s);
  void close(char bracket);

  std::string* out_;
  bool pretty_;
  bool sorted_;
  size_t size_ = 0;
  // Per open object or array: whether a member or item was written in it yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// The dynamic value of what is written (objects in ascending key order).
class ValueOut final : public Out {
 public:
  Value take() { return std::move(root_); }

  void null() override { place(nullptr); }
  void boolean(bool b) override { place(b); }
  void string(std::string_view s) override { place(std::string(s)); }
  void string_of_pieces(const std::function<void(const Piece&)>& pieces) override;
  void value(const Value& v) override { place(v); }
  void begin_object() override { open_.push_back(&place(Value::object())); }
  void key(std::string_view k) override { key_ = k; }
  void end_object() override { open_.pop_back(); }
  void begin_array() override { open_.push_back(&place(Value::array())); }
  void end_array() override { open_.pop_back(); }
  bool sorted_keys() const override { return false; }

 protected:
  void signed_integer(int64_t n) override { place(n); }
  void unsigned_integer(uint64_t n) override { place(n); }
  void real(double n) override { place(n); }

 private:
  Value& place(Value v);

  Value root_;
  // The open objects and arrays; a parent is not changed while its child is open.
  std::vector<Value*> open_;
  std::string key_;
};

}  // namespace json
