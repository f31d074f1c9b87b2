// Reading a stored or received record through a table of its members rather
// than by a hand-written loop: each member's key, whether it must be there
// and how its value lands in the record. The refusals are the strict
// reader's own texts, in the same order as every hand-written reader gives
// them: a member given twice when it comes, then the first absent required
// member in table order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.hpp"

namespace json {

template <class Record>
struct Field {
  std::string_view key;
  bool required;
  // Reads the member's value (and only it) into the record.
  void (*read)(Reader& r, Record& out);
};

// Reads one object into `out`: members not in the table are skipped. Stops
// after the object's closing brace; a caller reading a whole text calls
// finish() afterwards.
template <class Record, size_t N>
void read_fields(Reader& r, Record& out, const Field<Record> (&fields)[N], std::string_view expected = "struct") {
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

}  // namespace json
