// The stored forms of a book record and its contents, and the strict reader
// of book.json.
#include "store/books/books.hpp"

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
#include "base/json_fields.hpp"
#include "base/log.hpp"
#include "store/jobs/job_paths.hpp"
#include "base/text.hpp"
#include "store/books/book_internal.hpp"

namespace books {

// ---------------------------------------------------------------------------
// JSON forms

json::Ordered toc_ordered(const TocNode& node) {
  json::Ordered o = json::Ordered::object();
  o["title"] = node.title;
  o["level"] = node.level;
  o["pageNumber"] = node.page_number;
  return o;
}

json::Value toc_value(const TocNode& node) {
  return json::Value{{"title", node.title}, {"level", node.level}, {"pageNumber", node.page_number}};
}

json::Value toc_value(const std::vector<TocNode>& nodes) {
  json::Value arr = json::Value::array();
  for (const auto& n : nodes) arr.push_back(toc_value(n));
  return arr;
}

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
  if (r.toc) {
    json::Ordered arr = json::Ordered::array();
    for (const auto& n : *r.toc) arr.push_back(toc_ordered(n));
    o["toc"] = std::move(arr);
  }
  return json::pretty(o);
}

namespace {

using json::Reader;

constexpr json::Field<TocNode> kTocFields[] = {
    {"title", true, [](Reader& r, TocNode& n) { n.title = r.read_string(); }},
    {"level", true, [](Reader& r, TocNode& n) { n.level = r.read_u32(); }},
    {"pageNumber", true, [](Reader& r, TocNode& n) { n.page_number = r.read_u32(); }},
};

constexpr json::Field<BookRecord> kRecordFields[] = {
    {"id", true, [](Reader& r, BookRecord& b) { b.id = r.read_string(); }},
    {"title", true, [](Reader& r, BookRecord& b) { b.title = r.read_string(); }},
    {"mode", true, [](Reader& r, BookRecord& b) { b.mode = jobs::read_ocr_mode(r); }},
    {"createdAt", true, [](Reader& r, BookRecord& b) { b.created_at = r.read_string(); }},
    {"updatedAt", true, [](Reader& r, BookRecord& b) { b.updated_at = r.read_string(); }},
    {"jobIds", true,
     [](Reader& r, BookRecord& b) {
       r.begin_array();
       while (r.has_next_item()) b.job_ids.push_back(r.read_string());
     }},
    {"version", false, [](Reader& r, BookRecord& b) { b.version = r.read_u32(); }},
    {"archivedAt", false, [](Reader& r, BookRecord& b) { b.archived_at = json::read_optional_string(r); }},
    {"author", false, [](Reader& r, BookRecord& b) { b.author = json::read_optional_string(r); }},
    {"publisher", false, [](Reader& r, BookRecord& b) { b.publisher = json::read_optional_string(r); }},
    {"publishedAt", false, [](Reader& r, BookRecord& b) { b.published_at = json::read_optional_string(r); }},
    {"language", false, [](Reader& r, BookRecord& b) { b.language = json::read_optional_string(r); }},
    // The name is joined to the book's folder: only the two names the cover
    // commands write may come back from a file.
    {"cover", false,
     [](Reader& r, BookRecord& b) {
       b.cover = json::read_optional_string(r);
       if (b.cover && !is_cover_name(*b.cover)) b.cover.reset();
     }},
    {"toc", false,
     [](Reader& r, BookRecord& b) {
       if (r.peek() == json::Token::Null) {
         r.read_null();
         b.toc.reset();
         return;
       }
       std::vector<TocNode> nodes;
       r.begin_array();
       while (r.has_next_item()) {
         TocNode n;
         json::read_fields(r, n, kTocFields, "struct TocNode");
         nodes.push_back(std::move(n));
       }
       b.toc = std::move(nodes);
     }},
};

}  // namespace

BookRecord read_record(std::string_view bytes) {
  Reader r(bytes, 127);
  BookRecord rec;
  json::read_fields(r, rec, kRecordFields, "struct BookRecord");
  r.finish();
  return rec;
}

TocNode read_toc_node(Reader& r) {
  // An array of another length is refused as such before its items are read.
  if (r.peek() == json::Token::Array) {
    Reader ahead = r;
    ahead.begin_array();
    size_t items = 0;
    for (; ahead.has_next_item(); ++items) ahead.skip_value();
    if (items != 3) r.fail(fmt::format("invalid length {}, expected struct TocNode with 3 elements", items));
  }
  TocNode n;
  json::read_struct(r, n, kTocFields, "TocNode");
  return n;
}

TocNode read_toc_node(const json::Value& value) {
  const std::string text = json::compact(value);
  Reader r(text);
  return read_toc_node(r);
}

}  // namespace books
