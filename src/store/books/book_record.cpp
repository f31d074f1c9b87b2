// The JSON forms of a book: book.json, the summary the page receives and a
// table-of-contents node. Each member is described once, in the tables
// below, and the strict reader and every writer work from them: book.json
// and the summary cannot drift apart on a member they share.
#include "store/books/books.hpp"

#include <fmt/format.h>

#include "base/json_fields.hpp"

namespace books {

namespace {

using json::Out;
using json::Reader;

// ---------------------------------------------------------------------------
// A table-of-contents node: one form in book.json, the summary, the
// engine's value and a command's argument.

constexpr json::Field<TocNode> kTocFields[] = {
    {"title", true, [](Reader& r, TocNode& n) { n.title = r.read_string(); },
     [](Out& out, const TocNode& n) { out.string(n.title); }},
    {"level", true, [](Reader& r, TocNode& n) { n.level = r.read_u32(); },
     [](Out& out, const TocNode& n) { out.number(n.level); }},
    {"pageNumber", true, [](Reader& r, TocNode& n) { n.page_number = r.read_u32(); },
     [](Out& out, const TocNode& n) { out.number(n.page_number); }},
};

void write_toc(Out& out, const std::vector<TocNode>& nodes) {
  json::write_array(out, nodes.size(), [&](size_t i) { json::write_fields(out, nodes[i], kTocFields); });
}

// A null reads as no saved table; a file holds nodes as objects only.
std::optional<std::vector<TocNode>> read_toc_list(Reader& r) {
  if (r.peek() == json::Token::Null) {
    r.read_null();
    return std::nullopt;
  }
  std::vector<TocNode> nodes;
  r.begin_array();
  while (r.has_next_item()) {
    TocNode n;
    json::read_fields(r, n, kTocFields, "struct TocNode");
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// ---------------------------------------------------------------------------
// The head's members, which a record and its summary share: written from
// either, read into a record. The summary is only ever written.

template <class Source>
using Member = json::Field<BookRecord, Source>;

template <class Source, std::string BookHead::*Text>
constexpr Member<Source> text(std::string_view key) {
  return {key, true, [](Reader& r, BookRecord& b) { b.*Text = r.read_string(); },
          [](Out& out, const Source& s) { out.string(s.*Text); }};
}

// Absent optionals are left out, never written as null; a null in a file
// reads as absent.
template <class Source, std::optional<std::string> BookHead::*Text>
constexpr Member<Source> optional_text(std::string_view key) {
  return {key, false, [](Reader& r, BookRecord& b) { b.*Text = json::read_optional_string(r); },
          [](Out& out, const Source& s) { out.string(*(s.*Text)); },
          [](const Source& s) { return (s.*Text).has_value(); }};
}

template <class Source>
struct Head {
  static constexpr Member<Source> id = text<Source, &BookHead::id>("id");
  static constexpr Member<Source> title = text<Source, &BookHead::title>("title");
  static constexpr Member<Source> mode = {"mode", true,
                                          [](Reader& r, BookRecord& b) { b.mode = jobs::read_ocr_mode(r); },
                                          [](Out& out, const Source& s) { out.string(jobs::to_string(s.mode)); }};
  static constexpr Member<Source> created_at = text<Source, &BookHead::created_at>("createdAt");
  static constexpr Member<Source> updated_at = text<Source, &BookHead::updated_at>("updatedAt");
  static constexpr Member<Source> archived_at = optional_text<Source, &BookHead::archived_at>("archivedAt");
  static constexpr Member<Source> author = optional_text<Source, &BookHead::author>("author");
  static constexpr Member<Source> publisher = optional_text<Source, &BookHead::publisher>("publisher");
  static constexpr Member<Source> published_at = optional_text<Source, &BookHead::published_at>("publishedAt");
  static constexpr Member<Source> language = optional_text<Source, &BookHead::language>("language");
  // The name is joined to the book's folder: only the two names the cover
  // commands write may come back from a file.
  static constexpr Member<Source> cover = {"cover", false,
                                           [](Reader& r, BookRecord& b) {
                                             b.cover = json::read_optional_string(r);
                                             if (b.cover && !is_cover_name(*b.cover)) b.cover.reset();
                                           },
                                           [](Out& out, const Source& s) { out.string(*s.cover); },
                                           [](const Source& s) { return s.cover.has_value(); }};
  // None is no saved table (left out); an empty list is a saved, empty one.
  static constexpr Member<Source> toc = {"toc", false, [](Reader& r, BookRecord& b) { b.toc = read_toc_list(r); },
                                         [](Out& out, const Source& s) { write_toc(out, *s.toc); },
                                         [](const Source& s) { return s.toc.has_value(); }};
};

// ---------------------------------------------------------------------------
// book.json

using InFile = Head<BookRecord>;

constexpr json::Field<BookRecord> kRecordFields[] = {
    InFile::id,
    InFile::title,
    InFile::mode,
    InFile::created_at,
    InFile::updated_at,
    {"jobIds", true,
     [](Reader& r, BookRecord& b) {
       r.begin_array();
       while (r.has_next_item()) b.job_ids.push_back(r.read_string());
     },
     [](Out& out, const BookRecord& b) {
       json::write_array(out, b.job_ids.size(), [&](size_t i) { out.string(b.job_ids[i]); });
     }},
    {"version", false, [](Reader& r, BookRecord& b) { b.version = r.read_u32(); },
     [](Out& out, const BookRecord& b) { out.number(b.version); }},
    InFile::archived_at,
    InFile::author,
    InFile::publisher,
    InFile::published_at,
    InFile::language,
    InFile::cover,
    InFile::toc,
};

// ---------------------------------------------------------------------------
// The summary

constexpr json::Field<BookFile> kFileFields[] = {
    {"jobId", true, nullptr, [](Out& out, const BookFile& f) { out.string(f.job_id); }},
    {"order", true, nullptr, [](Out& out, const BookFile& f) { out.number(f.order); }},
    {"fileName", true, nullptr, [](Out& out, const BookFile& f) { out.string(f.file_name); }},
    {"mode", true, nullptr, [](Out& out, const BookFile& f) { out.string(jobs::to_string(f.mode)); }},
    {"status", true, nullptr, [](Out& out, const BookFile& f) { out.string(f.status); }},
    {"progress", true, nullptr, [](Out& out, const BookFile& f) { out.number(f.progress); }},
    {"donePages", true, nullptr, [](Out& out, const BookFile& f) { out.number(f.done_pages); }},
    {"pageCount", true, nullptr, [](Out& out, const BookFile& f) { out.number(f.page_count); }},
    {"startPage", false, nullptr, [](Out& out, const BookFile& f) { out.number(*f.start_page); },
     [](const BookFile& f) { return f.start_page.has_value(); }},
    {"endPage", false, nullptr, [](Out& out, const BookFile& f) { out.number(*f.end_page); },
     [](const BookFile& f) { return f.end_page.has_value(); }},
    {"error", false, nullptr, [](Out& out, const BookFile& f) { out.string(*f.error); },
     [](const BookFile& f) { return f.error.has_value(); }},
};

using InSummary = Head<PublicBook>;

constexpr Member<PublicBook> kSummaryFields[] = {
    InSummary::id,
    InSummary::title,
    InSummary::mode,
    {"status", true, nullptr, [](Out& out, const PublicBook& b) { out.string(b.status); }},
    {"progress", true, nullptr, [](Out& out, const PublicBook& b) { out.number(b.progress); }},
    {"fileCount", true, nullptr, [](Out& out, const PublicBook& b) { out.number(b.file_count); }},
    {"pageCount", true, nullptr, [](Out& out, const PublicBook& b) { out.number(b.page_count); }},
    {"donePages", true, nullptr, [](Out& out, const PublicBook& b) { out.number(b.done_pages); }},
    InSummary::created_at,
    InSummary::updated_at,
    InSummary::archived_at,
    InSummary::author,
    InSummary::publisher,
    InSummary::published_at,
    InSummary::language,
    InSummary::cover,
    InSummary::toc,
    {"files", true, nullptr,
     [](Out& out, const PublicBook& b) {
       json::write_array(out, b.files.size(), [&](size_t i) { json::write_fields(out, b.files[i], kFileFields); });
     }},
};

// The replies are compact, their members in table order.
template <class Write>
std::string reply_text(const Write& write) {
  std::string text;
  json::TextOut out(&text, json::TextOut::Form::CompactInOrder);
  write(out);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers and readers

std::string to_document(const BookRecord& record) {
  std::string text;
  json::TextOut out(&text, json::TextOut::Form::Pretty);
  json::write_fields(out, record, kRecordFields);
  return text;
}

BookRecord read_record(std::string_view bytes) {
  Reader r(bytes, 127);
  BookRecord rec;
  json::read_fields(r, rec, kRecordFields, "struct BookRecord");
  r.finish();
  return rec;
}

std::string to_json(const PublicBook& book) {
  return reply_text([&](Out& out) { json::write_fields(out, book, kSummaryFields); });
}

std::string to_json(const std::vector<PublicBook>& books) {
  return reply_text([&](Out& out) {
    json::write_array(out, books.size(), [&](size_t i) { json::write_fields(out, books[i], kSummaryFields); });
  });
}

json::Value toc_value(const TocNode& node) {
  json::ValueOut out;
  json::write_fields(out, node, kTocFields);
  return out.take();
}

json::Value toc_value(const std::vector<TocNode>& nodes) {
  json::ValueOut out;
  write_toc(out, nodes);
  return out.take();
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
