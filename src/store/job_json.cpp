#include "store/jobs.hpp"

#include "store/jobs_internal.hpp"
#include "base/text.hpp"

namespace jobs {

// ---------------------------------------------------------------------------
// JSON forms

// Both JSON forms of a record and a page come from one builder: the document
// form keeps the declaration order of the fields (json::Ordered), the value
// form sorts its keys (json::Value).
template <class Json>
static Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class Json>
static Json page_json(const PageResult& page) {
  Json o = Json::object();
  o["index"] = page.index;
  o["state"] = std::string(to_string(page.state));
  o["text"] = page.text;
  o["lines"] = page.lines;
  o["error"] = optional_text<Json>(page.error);
  if (page.dimensions) {
    Json d = Json::object();
    d["width"] = page.dimensions->width;
    d["height"] = page.dimensions->height;
    o["dimensions"] = std::move(d);
  } else {
    o["dimensions"] = nullptr;
  }
  o["segmentation"] = page.segmentation ? Json(*page.segmentation) : Json(nullptr);
  if (page.edited) o["edited"] = true;
  return o;
}

template <class Json>
static Json record_json(const JobRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["owner"] = r.owner;
  o["accountFingerprint"] = optional_text<Json>(r.account_fingerprint);
  o["name"] = r.name;
  o["kind"] = std::string(to_string(r.kind));
  o["mode"] = std::string(to_string(r.mode));
  o["state"] = std::string(to_string(r.state));
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["totalPages"] = r.total_pages;
  o["donePages"] = r.done_pages;
  Json pages = Json::array();
  for (const auto& page : r.pages) pages.push_back(page_json<Json>(page));
  o["pages"] = std::move(pages);
  o["text"] = r.text;
  o["error"] = optional_text<Json>(r.error);
  o["expiresAt"] = r.expires_at;
  return o;
}

json::Value to_value(const PageResult& page) { return page_json<json::Value>(page); }

json::Value to_value(const JobRecord& r) { return record_json<json::Value>(r); }

// The two whole-record texts are written straight from the record's parts,
// without building a dynamic value of it first: a book's record is tens of
// megabytes, and copying every line into a value only to print it doubled
// the time of every write and of every get_job. The engine's own values
// (lines, segmentation) go through the JSON library's serializer, so the
// text is exactly what dumping the value would give.
namespace {

PageView view_of(const PageResult& p) {
  return {p.index, p.state, p.text, p.lines, p.error, p.dimensions, p.segmentation, p.edited};
}

const json::Value kNull;
const std::optional<json::Value> kNoSegmentation;
const std::optional<PageDimensions> kNoDimensions;
const std::string kEmpty;

class TextWriter {
 public:
  explicit TextWriter(std::string& out)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char>(out), ' ', json::Value::error_handler_t::replace) {}

  TextWriter& raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  // A value printed pretty at `indent` (its nested lines further in), or compact.
  TextWriter& value(const json::Value& v, unsigned indent, bool pretty) {
    serializer_.dump(v, pretty, false, pretty ? 2 : 0, indent);
    return *this;
  }
  // As the JSON library writes a string: quotation mark, backslash and
  // control characters escaped, everything else as it is. Bytes that are not
  // UTF-8 are left to the library, which replaces them.
  TextWriter& string(std::string_view s) {
    if (!text::is_valid_utf8(s)) return value(json::Value(std::string(s)), 0, false);
    out_.push_back('"');
    inner(s);
    out_.push_back('"');
    return *this;
  }
  // The job text that the job-text rule makes of the pages, written as the
  // string it would be, without building it first.
  template <class PageAt>
  TextWriter& job_text(size_t page_count, const PageAt& page_at) {
    for (size_t i = 0; i < page_count; ++i) {
      if (!text::is_valid_utf8(page_at(i).text)) {
        std::string joined;
        for (size_t k = 0; k < page_count; ++k) {
          std::string_view t = text::trim(page_at(k).text);
          if (t.empty()) continue;
          if (!joined.empty()) joined += "\n\n";
          joined += t;
        }
        return string(joined);
      }
    }
    out_.push_back('"');
    bool first = true;
    for (size_t i = 0; i < page_count; ++i) {
      std::string_view t = text::trim(page_at(i).text);
      if (t.empty()) continue;
      if (!first) out_ += "\\n\\n";
      inner(t);
      first = false;
    }
    out_.push_back('"');
    return *this;
  }
  TextWriter& optional(const std::optional<std::string>& s) { return s ? string(*s) : raw("null"); }
  template <class Number>
  TextWriter& number(Number n) {
    return value(json::Value(n), 0, false);
  }
  TextWriter& word(std::string_view w) { return raw("\"").raw(w).raw("\""); }

 private:
  void inner(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 15]);
      }
    }
    out_.append(s, run, s.size() - run);
  }

  std::string& out_;
  nlohmann::detail::serializer<json::Value> serializer_;
};

// One page in the document form, as it stands inside "pages".
void document_page(TextWriter& w, const PageView& p) {
  w.raw("    {\n      \"index\": ").number(p.index);
  w.raw(",\n      \"state\": ").word(to_string(p.state));
  w.raw(",\n      \"text\": ").string(p.text);
  w.raw(",\n      \"lines\": ").value(p.lines, 6, true);
  w.raw(",\n      \"error\": ").optional(p.error);
  w.raw(",\n      \"dimensions\": ");
  if (p.dimensions) {
    w.raw("{\n        \"width\": ").number(p.dimensions->width);
    w.raw(",\n        \"height\": ").number(p.dimensions->height).raw("\n      }");
  } else {
    w.raw("null");
  }
  w.raw(",\n      \"segmentation\": ");
  if (p.segmentation) {
    w.value(*p.segmentation, 6, true);
  } else {
    w.raw("null");
  }
  // Only a corrected page carries the member: the records of every other
  // page stay as they were written before it existed.
  if (p.edited) w.raw(",\n      \"edited\": true");
  w.raw("\n    }");
}

template <class PageAt>
std::string document_text(const JobRecord& h, size_t page_count, const PageAt& page_at, const std::string* text,
                          size_t size_hint = 0) {
  std::string out;
  out.reserve(size_hint + size_hint / 16);
  TextWriter w(out);
  w.raw("{\n  \"id\": ").string(h.id);
  w.raw(",\n  \"owner\": ").string(h.owner);
  w.raw(",\n  \"accountFingerprint\": ").optional(h.account_fingerprint);
  w.raw(",\n  \"name\": ").string(h.name);
  w.raw(",\n  \"kind\": ").word(to_string(h.kind));
  w.raw(",\n  \"mode\": ").word(to_string(h.mode));
  w.raw(",\n  \"state\": ").word(to_string(h.state));
  w.raw(",\n  \"createdAt\": ").string(h.created_at);
  w.raw(",\n  \"updatedAt\": ").string(h.updated_at);
  w.raw(",\n  \"totalPages\": ").number(h.total_pages);
  w.raw(",\n  \"donePages\": ").number(h.done_pages);
  w.raw(",\n  \"pages\": ");
  if (page_count == 0) {
    w.raw("[]");
  } else {
    w.raw("[\n");
    for (size_t i = 0; i < page_count; ++i) {
      if (i > 0) w.raw(",\n");
      document_page(w, page_at(i));
    }
    w.raw("\n  ]");
  }
  w.raw(",\n  \"text\": ");
  if (text) {
    w.string(*text);
  } else {
    w.job_text(page_count, page_at);
  }
  w.raw(",\n  \"error\": ").optional(h.error);
  w.raw(",\n  \"expiresAt\": ").number(h.expires_at).raw("\n}");
  return out;
}

void value_page(TextWriter& w, const PageView& p) {
  w.raw("{\"dimensions\":");
  if (p.dimensions) {
    w.raw("{\"height\":").number(p.dimensions->height).raw(",\"width\":").number(p.dimensions->width).raw("}");
  } else {
    w.raw("null");
  }
  if (p.edited) w.raw(",\"edited\":true");
  w.raw(",\"error\":").optional(p.error);
  w.raw(",\"index\":").number(p.index);
  w.raw(",\"lines\":").value(p.lines, 0, false);
  w.raw(",\"segmentation\":");
  if (p.segmentation) {
    w.value(*p.segmentation, 0, false);
  } else {
    w.raw("null");
  }
  w.raw(",\"state\":").word(to_string(p.state));
  w.raw(",\"text\":").string(p.text).raw("}");
}

// With `text` null and `with_text` false, `text` is left out (a poll's delta).
template <class PageAt>
std::string value_text_of(const JobRecord& h, size_t page_count, const PageAt& page_at, const std::string* text,
                          size_t size_hint = 0, bool with_text = true) {
  std::string out;
  out.reserve(size_hint + size_hint / 16);
  TextWriter w(out);
  w.raw("{\"accountFingerprint\":").optional(h.account_fingerprint);
  w.raw(",\"createdAt\":").string(h.created_at);
  w.raw(",\"donePages\":").number(h.done_pages);
  w.raw(",\"error\":").optional(h.error);
  w.raw(",\"expiresAt\":").number(h.expires_at);
  w.raw(",\"id\":").string(h.id);
  w.raw(",\"kind\":").word(to_string(h.kind));
  w.raw(",\"mode\":").word(to_string(h.mode));
  w.raw(",\"name\":").string(h.name);
  w.raw(",\"owner\":").string(h.owner);
  w.raw(",\"pages\":[");
  for (size_t i = 0; i < page_count; ++i) {
    if (i > 0) w.raw(",");
    value_page(w, page_at(i));
  }
  w.raw("],\"state\":").word(to_string(h.state));
  if (with_text) {
    w.raw(",\"text\":");
    if (text) {
      w.string(*text);
    } else {
      w.job_text(page_count, page_at);
    }
  }
  w.raw(",\"totalPages\":").number(h.total_pages);
  w.raw(",\"updatedAt\":").string(h.updated_at).raw("}");
  return out;
}

}  // namespace

// The size of a page's part of the document, to tell before a change whether
// the record would still fit.
size_t document_page_size(const PageView& p) {
  std::string out;
  TextWriter w(out);
  document_page(w, p);
  return out.size();
}

PageView view_of(const PageState& state, const PageContent* content) {
  if (!content) {
    return {state.index, state.state, kEmpty, kNull, state.error, kNoDimensions, kNoSegmentation, state.edited};
  }
  return {state.index, state.state,         content->text,         content->lines,
          state.error, content->dimensions, content->segmentation, state.edited};
}

std::string to_document(const JobRecord& r) {
  return document_text(
      r, r.pages.size(), [&](size_t i) { return view_of(r.pages[i]); }, &r.text);
}

std::string value_text(const JobRecord& r) {
  return value_text_of(
      r, r.pages.size(), [&](size_t i) { return view_of(r.pages[i]); }, &r.text);
}

json::Ordered summary_ordered(const JobSummary& s) {
  json::Ordered o = json::Ordered::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["kind"] = std::string(to_string(s.kind));
  o["mode"] = std::string(to_string(s.mode));
  o["state"] = std::string(to_string(s.state));
  o["totalPages"] = s.total_pages;
  o["donePages"] = s.done_pages;
  o["progress"] = s.progress;
  o["createdAt"] = s.created_at;
  o["updatedAt"] = s.updated_at;
  o["error"] = optional_text<json::Ordered>(s.error);
  return o;
}

std::string summary_json(const JobSummary& summary) { return json::compact(summary_ordered(summary)); }

std::string summary_json(const std::vector<JobSummary>& summaries) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& s : summaries) arr.push_back(summary_ordered(s));
  return json::compact(arr);
}

// ---------------------------------------------------------------------------
// Snapshots

JobRecord JobSnapshot::record() const {
  JobRecord r = head_;
  r.pages.reserve(pages_.size());
  for (size_t i = 0; i < pages_.size(); ++i) {
    PageResult p;
    p.index = pages_[i].index;
    p.state = pages_[i].state;
    p.error = pages_[i].error;
    p.edited = pages_[i].edited;
    if (contents_ && i < contents_->pages.size()) {
      const PageContent& c = *contents_->pages[i];
      p.text = c.text;
      p.lines = c.lines;
      p.dimensions = c.dimensions;
      p.segmentation = c.segmentation;
    }
    r.pages.push_back(std::move(p));
  }
  r.text = contents_ && contents_->text ? *contents_->text : job_text(r.pages);
  return r;
}

namespace {

template <class Write>
std::string write_snapshot(const JobRecord& head, const std::vector<PageState>& pages,
                           const std::shared_ptr<const JobContents>& contents, size_t size_hint, const Write& write) {
  auto page_at = [&](size_t i) {
    return view_of(pages[i], contents && i < contents->pages.size() ? contents->pages[i].get() : nullptr);
  };
  return write(head, pages.size(), page_at, contents ? contents->text.get() : &kEmpty, size_hint);
}

}  // namespace

std::string JobSnapshot::document() const {
  return write_snapshot(head_, pages_, contents_, size_hint_, [](const auto&... a) { return document_text(a...); });
}

std::string JobSnapshot::delta_text(const std::vector<size_t>& positions) const {
  auto page_at = [&](size_t k) {
    size_t i = positions[k];
    return view_of(pages_[i], contents_ && i < contents_->pages.size() ? contents_->pages[i].get() : nullptr);
  };
  return value_text_of(head_, positions.size(), page_at, nullptr, 0, false);
}

std::string JobSnapshot::value_text() const {
  // The compact text is a little smaller than the document: room for it at once.
  return write_snapshot(head_, pages_, contents_, size_hint_, [](const auto&... a) { return value_text_of(a...); });
}

}  // namespace jobs
