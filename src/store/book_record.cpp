// The stored forms of a book record and its contents, and the strict reader
// of book.json.
#include "store/books.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "store/job_paths.hpp"
#include "base/text.hpp"
#include "store/book_internal.hpp"

namespace books {

// ---------------------------------------------------------------------------
// JSON forms

json::Ordered toc_ordered(const TocNode& node) {
  // Members come out in the order they are assigned here, so a node in book.json reads title,
  // level, pageNumber.
  json::Ordered o = json::Ordered::object();
  o["title"] = node.title;
  o["level"] = node.level;
  o["pageNumber"] = node.page_number;
  return o;
}

// The same three members as toc_ordered, as a plain json::Value; read_toc_node accepts this form
// back.
json::Value toc_value(const TocNode& node) {
  return json::Value{{"title", node.title}, {"level", node.level}, {"pageNumber", node.page_number}};
}

// Starts from an explicit array, so an empty list gives [] and not null.
json::Value toc_value(const std::vector<TocNode>& nodes) {
  json::Value arr = json::Value::array();
  for (const auto& n : nodes) arr.push_back(toc_value(n));
  return arr;
}

// Builds the text that read_record parses back. The assignments fix the member order in the file,
// and a member added here also needs an entry in kRecordMembers, or the reader skips it as
// unknown.
std::string to_document(const BookRecord& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["title"] = r.title;
  o["mode"] = std::string(jobs::to_string(r.mode));
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["jobIds"] = r.job_ids;
  o["version"] = r.version;
  // Absent optionals are left out, never written as null.
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
  };
  put("archivedAt", r.archived_at);
  put("author", r.author);
  put("publisher", r.publisher);
  put("publishedAt", r.published_at);
  put("language", r.language);
  put("cover", r.cover);
  // A contents list that is present but empty is written as [], which read_record keeps apart from
  // an absent one.
  if (r.toc) {
    json::Ordered arr = json::Ordered::array();
    for (const auto& n : *r.toc) arr.push_back(toc_ordered(n));
    o["toc"] = std::move(arr);
  }
  return json::pretty(o);
}

namespace {


// The position in this table is at once the case number in read_node, the bit in its seen mask and
// the index of seen[] in read_toc_node, so a reordering has to be carried through all three.
constexpr std::string_view kTocMembers[] = {"title", "level", "pageNumber"};

TocNode read_node(json::Reader& r) {
  TocNode n;
  uint32_t seen = 0;
  r.begin_object("struct TocNode");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kTocMembers);
    if (i < 0) {
      // The unknown member's value has to be consumed before next_member can find the following
      // key.
      r.skip_value();
      continue;
    }
    json::see_member(r, seen, i, kTocMembers[i]);
    switch (i) {
      case 0: n.title = r.read_string(); break;
      case 1: n.level = r.read_u32(); break;
      case 2: n.page_number = r.read_u32(); break;
    }
  }
  json::require_members(r, seen, 0b111, kTocMembers);
  return n;
}

// Same order as RecordMember: the index found here is cast straight to that enum, and is also the
// member's bit in the 32-bit seen mask.
constexpr std::string_view kRecordMembers[] = {"id",          "title",    "mode",       "createdAt", "updatedAt",
                                               "jobIds",      "version",  "archivedAt", "author",    "publisher",
                                               "publishedAt", "language", "cover",      "toc"};
enum RecordMember {
  R_Id,
  R_Title,
  R_Mode,
  R_Created,
  R_Updated,
  R_JobIds,
  R_Version,
  R_Archived,
  R_Author,
  R_Publisher,
  R_Published,
  R_Language,
  R_Cover,
  R_Toc
};
// Bits 0 to 5, the value 63. From version on a member may be missing, and the record then keeps
// the default BookRecord gives it.
constexpr uint32_t kRequiredRecordMembers = (1u << R_Id) | (1u << R_Title) | (1u << R_Mode) | (1u << R_Created) |
                                            (1u << R_Updated) | (1u << R_JobIds);

}  // namespace

// Parses straight from the bytes into the record. Members may come in any order and unknown ones
// are skipped, so completeness can only be checked once the object has ended.
BookRecord read_record(std::string_view bytes) {
  json::Reader r(bytes, 127);
  BookRecord rec;
  uint32_t seen = 0;
  r.begin_object("struct BookRecord");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kRecordMembers);
    if (i < 0) {
      r.skip_value();
      continue;
    }
    json::see_member(r, seen, i, kRecordMembers[i]);
    switch (static_cast<RecordMember>(i)) {
      case R_Id: rec.id = r.read_string(); break;
      case R_Title: rec.title = r.read_string(); break;
      case R_Mode: rec.mode = jobs::read_ocr_mode(r); break;
      case R_Created: rec.created_at = r.read_string(); break;
      case R_Updated: rec.updated_at = r.read_string(); break;
      case R_JobIds:
        r.begin_array();
        while (r.has_next_item()) rec.job_ids.push_back(r.read_string());
        break;
      case R_Version: rec.version = r.read_u32(); break;
      case R_Archived: rec.archived_at = json::read_optional_string(r); break;
      case R_Author: rec.author = json::read_optional_string(r); break;
      case R_Publisher: rec.publisher = json::read_optional_string(r); break;
      case R_Published: rec.published_at = json::read_optional_string(r); break;
      case R_Language: rec.language = json::read_optional_string(r); break;
      case R_Cover:
        // The name is joined to the book's folder: only the two names the
        // cover commands write may come back from a file.
        rec.cover = json::read_optional_string(r);
        // Any other name is dropped, not refused: the rest of the record still loads, as a book
        // without a cover.
        if (rec.cover && !is_cover_name(*rec.cover)) rec.cover.reset();
        break;
      case R_Toc:
        // The stream has to be peeked at first, because null and an array are read by different
        // calls. Null means the same as a missing member: no contents.
        if (r.peek() == json::Token::Null) {
          r.read_null();
          rec.toc.reset();
        } else {
          std::vector<TocNode> nodes;
          r.begin_array();
          while (r.has_next_item()) nodes.push_back(read_node(r));
          rec.toc = std::move(nodes);
        }
        break;
    }
  }
  json::require_members(r, seen, kRequiredRecordMembers, kRecordMembers);
  r.finish();
  return rec;
}

namespace {

[[noreturn]] void invalid_type(const json::Value& v, std::string_view expected) {
  throw json::Error(fmt::format("invalid type: {}, expected {}", json::unexpected(v), expected));
}

std::string node_title(const json::Value& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

// Takes whole numbers from 0 to 4294967295. -1 and 4294967296 are refused as an invalid value,
// while 2.0, stored as a floating-point number, is refused as an invalid type.
uint32_t node_u32(const json::Value& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    bool negative = v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
    if (negative || v.get<uint64_t>() > UINT32_MAX) {
      throw json::Error(fmt::format("invalid value: {}, expected u32", json::unexpected(v)));
    }
    return static_cast<uint32_t>(v.get<uint64_t>());
  }
  invalid_type(v, "u32");
}

}  // namespace

// Reads a node from an already parsed value, either an object or a three-element array, and throws
// json::Error for anything else. Unknown object members are ignored.
TocNode read_toc_node(const json::Value& value) {
  if (value.is_object()) {
    TocNode n;
    bool seen[3] = {false, false, false};
    // Members in ascending key order, so a wrong type is named before a missing member.
    for (const auto& [key, member] : value.items()) {
      if (key == "title") {
        n.title = node_title(member);
        seen[0] = true;
      } else if (key == "level") {
        n.level = node_u32(member);
        seen[1] = true;
      } else if (key == "pageNumber") {
        n.page_number = node_u32(member);
        seen[2] = true;
      }
    }
    // Names the first gap in table order: {} reports title, even though level and pageNumber are
    // missing too.
    for (size_t i = 0; i < 3; ++i) {
      if (!seen[i]) throw json::Error(fmt::format("missing field `{}`", kTocMembers[i]));
    }
    return n;
  }
  if (value.is_array()) {
    if (value.size() != 3) {
      throw json::Error(fmt::format("invalid length {}, expected struct TocNode with 3 elements", value.size()));
    }
    // Positions stand for title, level and page number: ["Intro", 1, 5] is a level 1 entry on page
    // 5. Braces evaluate left to right, so the first wrong element is the one reported.
    return {node_title(value[0]), node_u32(value[1]), node_u32(value[2])};
  }
  invalid_type(value, "struct TocNode");
}

}  // namespace books
