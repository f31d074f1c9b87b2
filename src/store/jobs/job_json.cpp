// The job record's fields: one table for the record's head and one for a
// page, from which the strict reader, every writer (job.json, the value text
// the page receives, a poll's delta, the dynamic value) and the size
// estimate all work.
#include "store/jobs/jobs.hpp"

#include "base/json_fields.hpp"
#include "store/jobs/jobs_internal.hpp"

namespace jobs {

// ---------------------------------------------------------------------------
// Enumerations

OcrMode read_ocr_mode(json::Reader& r) {
  std::string s = json::read_variant(r);
  if (auto v = parse_ocr_mode(s)) return *v;
  json::unknown_variant(r, s, {"tibetan", "books", "paddle"});
}

namespace {

JobState read_state(json::Reader& r) {
  std::string s = json::read_variant(r);
  if (auto v = parse_job_state(s)) return *v;
  json::unknown_variant(r, s, {"queued", "running", "done", "failed", "cancelled"});
}

JobKind read_kind(json::Reader& r) {
  std::string s = json::read_variant(r);
  if (auto v = parse_job_kind(s)) return *v;
  json::unknown_variant(r, s, {"pdf", "image"});
}

// ---------------------------------------------------------------------------
// The tables

// What the reader fills. With `keep` false the pages' text, lines,
// dimensions and segmentation and the job text are checked as strictly but
// not kept: the store reads thousands of records at opening and keeps only
// what it needs of them in memory.
struct PageRead {
  PageResult page;
  bool keep;
};
struct RecordRead {
  JobRecord record;
  bool keep;
};

// What the writers read: the record's head and its pages wherever they are held.
struct RecordView {
  const JobRecord& head;
  size_t page_count;
  const std::function<PageView(size_t)>& page_at;
  const std::string* text;  // null: the text the job-text rule makes of the pages
  bool with_text = true;  // false: `text` is left out (a poll's delta)
};

using json::Out;
using json::Reader;

void read_text(Reader& r, bool keep, std::string& into) {
  if (keep) {
    into = r.read_string();
  } else {
    r.skip_string();
  }
}

std::optional<json::Value> read_optional_any(Reader& r, bool keep) {
  if (r.peek() == json::Token::Null) {
    r.read_null();
    return std::nullopt;
  }
  if (!keep) {
    r.skip_value();
    return std::nullopt;
  }
  return r.read_any();
}

void write_optional_any(Out& out, const std::optional<json::Value>& v) { v ? out.value(*v) : out.null(); }

// The kind of a failure: a word this program does not know (a later one's),
// or null, reads as none; anything but a text or null is refused.
std::optional<kelsa::FailureKind> read_error_kind(Reader& r) {
  std::optional<std::string> word = json::read_optional_string(r);
  return word ? kelsa::parse_failure_kind(*word) : std::nullopt;
}

void write_error_kind(Out& out, const std::optional<kelsa::FailureKind>& kind) {
  out.string(kelsa::to_string(kind.value_or(kelsa::FailureKind::Engine)));
}

constexpr json::Field<PageDimensions> kDimensionFields[] = {
    {"width", true, [](Reader& r, PageDimensions& d) { d.width = r.read_f64(); },
     [](Out& out, const PageDimensions& d) { out.number(d.width); }},
    {"height", true, [](Reader& r, PageDimensions& d) { d.height = r.read_f64(); },
     [](Out& out, const PageDimensions& d) { out.number(d.height); }},
};

constexpr json::Field<PageRead, PageView> kPageFields[] = {
    {"index", true, [](Reader& r, PageRead& p) { p.page.index = r.read_u32(); },
     [](Out& out, const PageView& p) { out.number(p.index); }},
    {"state", true, [](Reader& r, PageRead& p) { p.page.state = read_state(r); },
     [](Out& out, const PageView& p) { out.string(to_string(p.state)); }},
    {"text", false, [](Reader& r, PageRead& p) { read_text(r, p.keep, p.page.text); },
     [](Out& out, const PageView& p) { out.string(p.text); }},
    {"lines", false,
     [](Reader& r, PageRead& p) {
       if (p.keep) {
         p.page.lines = r.read_any();
       } else {
         r.skip_value();
       }
     },
     [](Out& out, const PageView& p) { out.value(p.lines); }},
    {"error", false, [](Reader& r, PageRead& p) { p.page.error = json::read_optional_string(r); },
     [](Out& out, const PageView& p) { out.optional(p.error); }},
    // Only a page whose failure's kind is known carries it.
    {"errorKind", false, [](Reader& r, PageRead& p) { p.page.error_kind = read_error_kind(r); },
     [](Out& out, const PageView& p) { write_error_kind(out, p.error_kind); },
     [](const PageView& p) { return p.error_kind.has_value(); }},
    {"dimensions", false,
     [](Reader& r, PageRead& p) {
       p.page.dimensions.reset();
       if (r.peek() == json::Token::Null) {
         r.read_null();
         return;
       }
       PageDimensions d;
       json::read_fields(r, d, kDimensionFields, "struct PageDimensions");
       if (p.keep) p.page.dimensions = d;
     },
     [](Out& out, const PageView& p) {
       p.dimensions ? json::write_fields(out, *p.dimensions, kDimensionFields) : out.null();
     }},
    // A null reads as none: the member never holds a JSON null.
    {"segmentation", false, [](Reader& r, PageRead& p) { p.page.segmentation = read_optional_any(r, p.keep); },
     [](Out& out, const PageView& p) { write_optional_any(out, p.segmentation); }},
    // Only a corrected page carries the member: the records of every other
    // page stay as they were written before it existed.
    {"edited", false, [](Reader& r, PageRead& p) { p.page.edited = r.read_bool(); },
     [](Out& out, const PageView&) { out.boolean(true); }, [](const PageView& p) { return p.edited; }},
};

void write_page(Out& out, const PageView& p) { json::write_fields(out, p, kPageFields); }

void write_job_text(Out& out, size_t count, const std::function<PageView(size_t)>& page_at) {
  out.string_of_pieces([&](const Out::Piece& piece) {
    job_text_pieces(
        count, [&](size_t i) -> std::string_view { return page_at(i).text; }, piece);
  });
}

constexpr json::Field<RecordRead, RecordView> kRecordFields[] = {
    {"id", true, [](Reader& r, RecordRead& t) { t.record.id = r.read_string(); },
     [](Out& out, const RecordView& v) { out.string(v.head.id); }},
    {"owner", true, [](Reader& r, RecordRead& t) { t.record.owner = r.read_string(); },
     [](Out& out, const RecordView& v) { out.string(v.head.owner); }},
    {"accountFingerprint", false,
     [](Reader& r, RecordRead& t) { t.record.account_fingerprint = json::read_optional_string(r); },
     [](Out& out, const RecordView& v) { out.optional(v.head.account_fingerprint); }},
    {"name", true, [](Reader& r, RecordRead& t) { t.record.name = r.read_string(); },
     [](Out& out, const RecordView& v) { out.string(v.head.name); }},
    {"kind", true, [](Reader& r, RecordRead& t) { t.record.kind = read_kind(r); },
     [](Out& out, const RecordView& v) { out.string(to_string(v.head.kind)); }},
    {"mode", false, [](Reader& r, RecordRead& t) { t.record.mode = read_ocr_mode(r); },
     [](Out& out, const RecordView& v) { out.string(to_string(v.head.mode)); }},
    {"state", true, [](Reader& r, RecordRead& t) { t.record.state = read_state(r); },
     [](Out& out, const RecordView& v) { out.string(to_string(v.head.state)); }},
    {"createdAt", true, [](Reader& r, RecordRead& t) { t.record.created_at = r.read_string(); },
     [](Out& out, const RecordView& v) { out.string(v.head.created_at); }},
    {"updatedAt", true, [](Reader& r, RecordRead& t) { t.record.updated_at = r.read_string(); },
     [](Out& out, const RecordView& v) { out.string(v.head.updated_at); }},
    {"totalPages", true, [](Reader& r, RecordRead& t) { t.record.total_pages = r.read_u32(); },
     [](Out& out, const RecordView& v) { out.number(v.head.total_pages); }},
    {"donePages", true, [](Reader& r, RecordRead& t) { t.record.done_pages = r.read_u32(); },
     [](Out& out, const RecordView& v) { out.number(v.head.done_pages); }},
    {"pages", false,
     [](Reader& r, RecordRead& t) {
       r.begin_array();
       while (r.has_next_item()) {
         PageRead p{{}, t.keep};
         json::read_fields(r, p, kPageFields, "struct PageResult");
         t.record.pages.push_back(std::move(p.page));
       }
     },
     [](Out& out, const RecordView& v) {
       json::write_array(out, v.page_count, [&](size_t i) { write_page(out, v.page_at(i)); });
     }},
    {"text", false, [](Reader& r, RecordRead& t) { read_text(r, t.keep, t.record.text); },
     [](Out& out, const RecordView& v) { v.text ? out.string(*v.text) : write_job_text(out, v.page_count, v.page_at); },
     [](const RecordView& v) { return v.with_text; }},
    {"error", false, [](Reader& r, RecordRead& t) { t.record.error = json::read_optional_string(r); },
     [](Out& out, const RecordView& v) { out.optional(v.head.error); }},
    {"errorKind", false, [](Reader& r, RecordRead& t) { t.record.error_kind = read_error_kind(r); },
     [](Out& out, const RecordView& v) { write_error_kind(out, v.head.error_kind); },
     [](const RecordView& v) { return v.head.error_kind.has_value(); }},
    {"expiresAt", true, [](Reader& r, RecordRead& t) { t.record.expires_at = r.read_i64(); },
     [](Out& out, const RecordView& v) { out.number(v.head.expires_at); }},
};

}  // namespace

// ---------------------------------------------------------------------------
// The reader

JobRecord read_record_parts(std::string_view bytes, bool keep_contents) {
  Reader r(bytes, 127);
  RecordRead target{{}, keep_contents};
  json::read_fields(r, target, kRecordFields, "struct JobRecord");
  r.finish();
  return std::move(target.record);
}

JobRecord read_record(std::string_view bytes) { return read_record_parts(bytes, true); }

// ---------------------------------------------------------------------------
// The writers

// The texts are written straight from the record's parts, without building
// a dynamic value of it first: a book's record is tens of megabytes, and
// copying every line into a value only to print it doubled the time of
// every write and of every get_job.
namespace {

const json::Value kNull;
const std::optional<json::Value> kNoSegmentation;
const std::optional<PageDimensions> kNoDimensions;
const std::string kEmpty;

PageView view_of(const PageResult& p) {
  return {p.index, p.state, p.text, p.lines, p.error, p.dimensions, p.segmentation, p.edited, p.error_kind};
}

std::string write_text(const RecordView& v, json::TextOut::Form form, size_t size_hint) {
  std::string out;
  out.reserve(size_hint + size_hint / 16);
  json::TextOut text(&out, form);
  json::write_fields(text, v, kRecordFields);
  return out;
}

// Runs `use` with a view of the whole record.
template <class Use>
auto with_view(const JobRecord& r, const Use& use) {
  std::function<PageView(size_t)> page_at = [&](size_t i) { return view_of(r.pages[i]); };
  return use(RecordView{r, r.pages.size(), page_at, &r.text});
}

}  // namespace

PageView view_of(const PageState& state, const PageContent* content) {
  if (!content) {
    return {state.index,   state.state,     kEmpty,       kNull,           state.error,
            kNoDimensions, kNoSegmentation, state.edited, state.error_kind};
  }
  return {state.index,         state.state,           content->text, content->lines,  state.error,
          content->dimensions, content->segmentation, state.edited,  state.error_kind};
}

std::string to_document(const JobRecord& r) {
  return with_view(r, [](const RecordView& v) { return write_text(v, json::TextOut::Form::Pretty, 0); });
}

std::string value_text(const JobRecord& r) {
  return with_view(r, [](const RecordView& v) { return write_text(v, json::TextOut::Form::Compact, 0); });
}

json::Value to_value(const JobRecord& r) {
  json::ValueOut out;
  with_view(r, [&](const RecordView& v) { json::write_fields(out, v, kRecordFields); });
  return out.take();
}

json::Value to_value(const PageResult& page) {
  json::ValueOut out;
  write_page(out, view_of(page));
  return out.take();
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
  o["error"] = s.error ? json::Ordered(*s.error) : json::Ordered(nullptr);
  if (s.error_kind) o["errorKind"] = std::string(kelsa::to_string(*s.error_kind));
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
    p.error_kind = pages_[i].error_kind;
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

// The snapshot's pages at positions `at(k)`, for k below `count`.
std::string snapshot_text(const JobRecord& head, const std::vector<PageState>& pages,
                          const std::shared_ptr<const JobContents>& contents, size_t count,
                          const std::function<size_t(size_t)>& at, bool with_text, json::TextOut::Form form,
                          size_t size_hint) {
  std::function<PageView(size_t)> page_at = [&](size_t k) {
    size_t i = at(k);
    return view_of(pages[i], contents && i < contents->pages.size() ? contents->pages[i].get() : nullptr);
  };
  const std::string* text = contents ? contents->text.get() : &kEmpty;
  return write_text(RecordView{head, count, page_at, text, with_text}, form, size_hint);
}

size_t same(size_t i) { return i; }

}  // namespace

std::string JobSnapshot::document() const {
  return snapshot_text(head_, pages_, contents_, pages_.size(), same, true, json::TextOut::Form::Pretty, size_hint_);
}

std::string JobSnapshot::value_text() const {
  // The compact text is a little smaller than the document: room for it at once.
  return snapshot_text(head_, pages_, contents_, pages_.size(), same, true, json::TextOut::Form::Compact, size_hint_);
}

std::string JobSnapshot::delta_text(const std::vector<size_t>& positions) const {
  return snapshot_text(
      head_, pages_, contents_, positions.size(), [&](size_t k) { return positions[k]; }, false,
      json::TextOut::Form::Compact, 0);
}

// ---------------------------------------------------------------------------
// Sizes: the document writer run into a counter

namespace {

// Where the parts stand in the document: a page inside "pages" inside the
// record, the members' values inside the record.
constexpr size_t kPageDepth = 2;
constexpr size_t kMemberDepth = 1;

json::TextOut counter(size_t depth) { return json::TextOut(nullptr, json::TextOut::Form::Pretty, depth); }

// The "text" member's value made by the rule of `count` pages' texts.
template <class TextAt>
size_t job_text_size(size_t count, const TextAt& text_at) {
  json::TextOut out = counter(kMemberDepth);
  out.string_of_pieces([&](const Out::Piece& piece) { job_text_pieces(count, text_at, piece); });
  return out.size();
}

size_t whole_text_size(std::string_view text) {
  json::TextOut out = counter(kMemberDepth);
  out.string(text);
  return out.size();
}

// The "text" member's value as `c` makes it: set as a whole, or by the rule.
size_t text_size(const JobContents& c) {
  if (c.text) return whole_text_size(*c.text);
  return job_text_size(c.pages.size(), [&](size_t i) -> std::string_view { return c.pages[i]->text; });
}

// The "pages" member's value.
size_t pages_size(size_t count, const std::function<PageView(size_t)>& page_at) {
  json::TextOut out = counter(kMemberDepth);
  json::write_array(out, count, [&](size_t i) { write_page(out, page_at(i)); });
  return out.size();
}

}  // namespace

size_t document_page_size(const PageView& p) {
  json::TextOut out = counter(kPageDepth);
  write_page(out, p);
  return out.size();
}

long long page_change_bytes(const JobContents& before, size_t i, const PageState& old_state, const PageState& new_state,
                            const PageContent& page) {
  long long delta = static_cast<long long>(document_page_size(view_of(new_state, &page))) -
                    static_cast<long long>(document_page_size(view_of(old_state, before.pages[i].get())));
  const size_t count = before.pages.size();
  if (before.text) {
    // A text set as a whole gives way to the rule's.
    size_t after = job_text_size(count, [&](size_t k) -> std::string_view {
      return k == i ? std::string_view(page.text) : std::string_view(before.pages[k]->text);
    });
    return delta + static_cast<long long>(after) - static_cast<long long>(whole_text_size(*before.text));
  }
  // The rest of the job text is the same before and after; what the page
  // changes is its own part and whether a separator joins it to another
  // page's. So the rule's text of this page beside one other page that is
  // not blank (when there is one) changes as the whole does.
  std::string_view other;
  for (size_t k = 0; k < count && other.empty(); ++k) {
    if (k != i && !text::trim(before.pages[k]->text).empty()) other = before.pages[k]->text;
  }
  auto pair_size = [&](std::string_view mine) {
    std::string_view texts[] = {other, mine};
    return static_cast<long long>(job_text_size(2, [&](size_t k) { return texts[k]; }));
  };
  return delta + pair_size(page.text) - pair_size(before.pages[i]->text);
}

long long text_change_bytes(const JobContents& before, std::string_view text) {
  return static_cast<long long>(whole_text_size(text)) - static_cast<long long>(text_size(before));
}

size_t pages_added_bytes(const std::vector<PageState>& pages, const JobContents& contents, size_t old_count) {
  // The pages held before are the same on both sides: written without their
  // contents, they leave only what the new pages and their separators add.
  std::function<PageView(size_t)> page_at = [&](size_t i) {
    return view_of(pages[i], i < old_count ? nullptr : contents.pages[i].get());
  };
  return pages_size(pages.size(), page_at) - pages_size(old_count, page_at);
}

}  // namespace jobs
