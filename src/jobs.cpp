/*
 * Keeps OCR jobs, each in a folder of its own with a job.json, and serves them from memory to
 * commands and to the runner that works through the queue. Opening loads one owner's records
 * without page contents, which with_contents reads back when a call needs them. A change is made
 * under the store's lock and gets a new version; a snapshot of it is then serialised outside the
 * lock and written by write_latest. Commands wait for that write, while page results are left to a
 * background thread. A run gets a job and a token from claim_next, passes the token to plan_pages
 * and store_page, and ends with finish_claim; once the token no longer matches, its results are
 * refused.
 */
#include "jobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "env.hpp"
#include "files.hpp"
#include "log.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace jobs {

namespace {

constexpr std::string_view kTarget = "kelsa_ocr_lib::jobs";

// Indexed by the enum's value in to_string, so the order must be that of JobState's declaration.
// The words are also what job.json holds: renaming one would make stored records unreadable. The
// same goes for the two tables below.
constexpr std::string_view kStateNames[] = {"queued", "running", "done", "failed", "cancelled"};
constexpr std::string_view kKindNames[] = {"pdf", "image"};
constexpr std::string_view kModeNames[] = {"tibetan", "books"};

// For log fields: a POSIX path may hold any bytes, and the converted text may no longer name the
// file.
std::string display_path(const fs::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations

std::string_view to_string(JobState state) { return kStateNames[static_cast<int>(state)]; }
std::string_view to_string(JobKind kind) { return kKindNames[static_cast<int>(kind)]; }
std::string_view to_string(OcrMode mode) { return kModeNames[static_cast<int>(mode)]; }

std::optional<JobState> parse_job_state(std::string_view text) {
  // The bound must equal the number of names in kStateNames.
  for (int i = 0; i < 5; ++i) {
    if (text == kStateNames[i]) return static_cast<JobState>(i);
  }
  return std::nullopt;
}

std::optional<JobKind> parse_job_kind(std::string_view text) {
  if (text == "pdf") return JobKind::Pdf;
  if (text == "image") return JobKind::Image;
  return std::nullopt;
}

std::optional<OcrMode> parse_ocr_mode(std::string_view text) {
  if (text == "tibetan") return OcrMode::Tibetan;
  // "paddle" is accepted as a second name for Books but not written: a record read with it says
  // "books" after its next write.
  if (text == "books" || text == "paddle") return OcrMode::Books;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Records

JobSummary JobSummary::from(const JobRecord& record) {
  // Reads the head's own fields and neither pages nor text, so it works on an Entry's head, where
  // both are empty.
  JobSummary s;
  s.id = record.id;
  s.name = record.name;
  s.kind = record.kind;
  s.mode = record.mode;
  s.state = record.state;
  s.total_pages = record.total_pages;
  s.done_pages = record.done_pages;
  // A job whose pages are not counted yet has a total of 0, and dividing would give NaN, which
  // JSON cannot hold. 3 of 12 pages give 0.25.
  s.progress = record.total_pages == 0
                   ? 0.0
                   : static_cast<double>(record.done_pages) / static_cast<double>(record.total_pages);
  s.created_at = record.created_at;
  s.updated_at = record.updated_at;
  s.error = record.error;
  return s;
}

// The detail shows up for Io and Corrupt; the other kinds have a fixed text and keep their detail
// without displaying it.
static std::string display_text(StoreError::Kind kind, const std::string& detail) {
  switch (kind) {
    case StoreError::NotFound: return "任务不存在";
    case StoreError::OwnedByOther: return "任务属于其他用户";
    case StoreError::Running: return "任务正在运行，无法删除";
    case StoreError::Io: return fmt::format("存储错误：{}", detail);
    case StoreError::Corrupt: return fmt::format("任务记录损坏：{}", detail);
    case StoreError::TooLarge: return "任务记录超出大小上限（64 MiB），未保存";
  }
  return detail;
}

// The parameter detail has been moved from by the time display_ is built, so the text is made from
// the members. Members are initialised in the order the class declares them, so display_ must be
// declared after the other two.
StoreError::StoreError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), display_(display_text(kind_, detail_)) {}

StoreError StoreError::from_errno(int errnum) { return StoreError(Io, text::os_error(errnum)); }

// ---------------------------------------------------------------------------
// Clock and retention

int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 reads as 0. The overflow test in expiry_ms needs this: INT64_MAX - now
  // would itself overflow for a negative now.
  return ms < 0 ? 0 : ms;
}

// UTC in whole seconds, the milliseconds dropped. The fields have a fixed width, so comparing two
// such texts compares their times, up to the year 9999.
std::string iso_from_ms(int64_t ms) {
  if (ms < 0) ms = 0;
  int64_t secs = ms / 1000;
  int64_t days = secs / 86400;
  int64_t day_secs = secs % 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date, counting from
  // 0000-03-01 so that the leap day ends each 4/100/400-year cycle.
  int64_t z = days + 719468;
  // 146097 days make one 400-year era. As ms is not negative here, neither is z, and plain
  // division rounds the right way. Take 951782400000 ms: days = 11016, z = 730484, era = 4 and doe
  // = 146096, the last day of its era.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For doe = 146096 it is (146096 - 100 + 4 - 1)
  // / 365 = 399, so the year that began in March is 1999; without the last term the leap day would
  // fall into year 400 of the era.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, and each run of five from March or August has 153 days. The
  // example has doy = 365, which gives mp = 11 and day = 365 - 337 + 1 = 29.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the year that began the March before, so they belong to the next
  // calendar year: the example ends as 2000-02-29T00:00:00Z.
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, day_secs / 3600,
                     (day_secs % 3600) / 60, day_secs % 60);
}

std::string now_iso() { return iso_from_ms(now_ms()); }

// No value means no retention, and the caller cannot tell why: "72" and "+5" give 72 and 5, while
// "0", "-3", "1.5" and an empty text give none.
std::optional<int64_t> parse_retention_hours(std::string_view raw) {
  std::string_view s = text::trim(raw);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // After one optional sign only digits may follow, so "+-5" stops here.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse as a magnitude first so that "-9223372036854775808" is in range.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Digits that do not fit 64 unsigned bits end here; those that fit but exceed INT64_MAX are
  // refused below.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (negative) return std::nullopt;  // any in-range negative value means no retention
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (magnitude == 0) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// An unset variable, a value that is not UTF-8 and one the parser refuses have the same effect:
// finished jobs are kept.
std::optional<int64_t> retention_hours() {
  auto value = env::get("KELSA_OCR_JOB_TTL_HOURS");
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return parse_retention_hours(*value);
}

// 0 stands for no expiry, and expired() reads it that way. Otherwise it is now plus the retention:
// 24 hours add 86400000 ms.
int64_t expiry_ms() {
  auto hours = retention_hours();
  if (!hours) return 0;
  constexpr int64_t kHour = 3600000;
  // The product and the sum below both stop at INT64_MAX, since signed overflow is undefined and a
  // wrapped, negative time would count as no expiry.
  int64_t span = *hours > INT64_MAX / kHour ? INT64_MAX : *hours * kHour;
  int64_t now = now_ms();
  return span > INT64_MAX - now ? INT64_MAX : now + span;
}

// ---------------------------------------------------------------------------
// JSON forms

// Both JSON forms of a record and a page come from one builder: the document
// form keeps the declaration order of the fields (json::Ordered), the value
// form sorts its keys (json::Value).
template <class Json>
static Json optional_text(const std::optional<std::string>& value) {
  // A missing value is written as null, not left out, so every record shows the same members.
  return value ? Json(*value) : Json(nullptr);
}

// document_page and value_page write these same members by hand. A member added here must be added
// there, and to kPageMembers for reading, or the forms no longer agree.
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
  return o;
}

// The order of these assignments shows in the Ordered form, and document_text must follow it;
// value_text_of follows the sorted order instead.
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

// One page's members, wherever they are held.
struct PageView {
  uint32_t index;
  JobState state;
  // The reference members borrow from what view_of was given, so a view must not outlive that page
  // or its contents.
  const std::string& text;
  const json::Value& lines;
  const std::optional<std::string>& error;
  const std::optional<PageDimensions>& dimensions;
  const std::optional<json::Value>& segmentation;
};

PageView view_of(const PageResult& p) {
  return {p.index, p.state, p.text, p.lines, p.error, p.dimensions, p.segmentation};
}

// What a view refers to for a page whose contents are not in memory. They live as long as the
// program, where a temporary would leave the view dangling.
const json::Value kNull;
const std::optional<json::Value> kNoSegmentation;
const std::optional<PageDimensions> kNoDimensions;
const std::string kEmpty;

// Appends JSON to a string of the caller's, which must outlive the writer. Methods return the
// writer so that a key and its value can be chained. Nothing checks the structure: braces, commas
// and keys come from raw(), and a slip there gives a text that read_record refuses.
class TextWriter {
 public:
  // The serializer appends to the same string as raw(), so the calls must be made in the order of
  // the text. With the replace handler, bytes that are not UTF-8 become U+FFFD instead of an
  // exception.
  explicit TextWriter(std::string& out)
      : out_(out), serializer_(nlohmann::detail::output_adapter<char>(out), ' ', json::Value::error_handler_t::replace) {}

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
    // The slow path, with a copy into a JSON value; a text that is valid UTF-8 does not come here.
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
    // Every page is checked before the first byte goes out, because a string half written could
    // not be handed to the library any more. One bad page sends the whole joined text through
    // string().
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
    // A flag is needed because the output already holds the start of the document, so its being
    // empty cannot tell the first page, as it does in job_text.
    bool first = true;
    for (size_t i = 0; i < page_count; ++i) {
      std::string_view t = text::trim(page_at(i).text);
      if (t.empty()) continue;
      // Written already escaped: these four characters are the 4 that text_share counts for a
      // separator.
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
    // Goes through the library so that a floating-point number looks as it does in a dumped value,
    // 640.0 for 640.
    return value(json::Value(n), 0, false);
  }
  // No escaping here, so it is for the fixed enum names and not for text from a user.
  TextWriter& word(std::string_view w) { return raw("\"").raw(w).raw("\""); }

 private:
  // Needs valid UTF-8. run marks the start of the bytes not copied yet, so ordinary stretches go
  // over in one append each: for a"b the quote makes it copy a and write the escape, and the
  // append after the loop brings b.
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
  // The spaces in these literals set the layout: the page at column 4, its members at 6, those of
  // dimensions at 8, and 6 again as the indent of the nested values.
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
  // Ends without a comma or line break; document_text puts the two bytes between pages that
  // plan_pages counts for each page it adds.
  w.raw("\n    }");
}

// A null text means that the job text is made from the pages while writing; otherwise *text is
// written as it stands. page_at is called several times for one page and must give the same page
// each time.
template <class PageAt>
std::string document_text(const JobRecord& h, size_t page_count, const PageAt& page_at, const std::string* text,
                          size_t size_hint = 0) {
  std::string out;
  // Leaves a sixteenth of spare room, so that a record slightly larger than the hint is not copied
  // to a bigger buffer: a hint of 1600 reserves 1700.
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
  // The library prints an empty array as [] even in its pretty form, so the bracket lines below
  // would differ from it.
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

// Members stand in alphabetical order, as json::Value sorts its keys; a new one must go into its
// sorted place.
void value_page(TextWriter& w, const PageView& p) {
  w.raw("{\"dimensions\":");
  if (p.dimensions) {
    w.raw("{\"height\":").number(p.dimensions->height).raw(",\"width\":").number(p.dimensions->width).raw("}");
  } else {
    w.raw("null");
  }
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

// The compact twin of document_text, with the record's members sorted by name as in value_page. A
// null text has the same meaning here.
template <class PageAt>
std::string value_text_of(const JobRecord& h, size_t page_count, const PageAt& page_at, const std::string* text,
                          size_t size_hint = 0) {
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
  w.raw(",\"text\":");
  if (text) {
    w.string(*text);
  } else {
    w.job_text(page_count, page_at);
  }
  w.raw(",\"totalPages\":").number(h.total_pages);
  w.raw(",\"updatedAt\":").string(h.updated_at).raw("}");
  return out;
}

// The size of a page's part of the document, to tell before a change whether
// the record would still fit.
size_t document_page_size(const PageView& p) {
  // Measures by writing the page and throwing the text away: exact down to the escapes, but as
  // costly as writing it.
  std::string out;
  TextWriter w(out);
  document_page(w, p);
  return out.size();
}

}  // namespace

std::string to_document(const JobRecord& r) {
  // Passes the record's own text, so a text that differs from what the pages would give is kept.
  return document_text(r, r.pages.size(), [&](size_t i) { return view_of(r.pages[i]); }, &r.text);
}

std::string value_text(const JobRecord& r) {
  return value_text_of(r, r.pages.size(), [&](size_t i) { return view_of(r.pages[i]); }, &r.text);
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
// The strict record reader

OcrMode read_ocr_mode(json::Reader& r) {
  std::string s = json::read_variant(r);
  if (auto v = parse_ocr_mode(s)) return *v;
  // Nothing is returned after this call, so it must not come back. The names listed are those
  // parse_ocr_mode takes, the second name included, and must change with it.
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



// A name's place here is its bit in seen and the index read_dimensions tests, so 0 must stay the
// width.
constexpr std::string_view kDimensionMembers[] = {"width", "height"};

PageDimensions read_dimensions(json::Reader& r) {
  PageDimensions d;
  uint32_t seen = 0;
  r.begin_object("struct PageDimensions");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kDimensionMembers);
    // Unknown members are passed over, here and in the two readers below, so a record with members
    // this code does not know still loads.
    if (i < 0) {
      r.skip_value();
      continue;
    }
    json::see_member(r, seen, i, kDimensionMembers[i]);
    (i == 0 ? d.width : d.height) = r.read_f64();
  }
  // Both bits must be set: a size with one side missing is refused.
  json::require_members(r, seen, 0b11, kDimensionMembers);
  return d;
}

// The enum below names these positions, and the switch in read_page casts an index to it, so both
// lists must keep the same order.
constexpr std::string_view kPageMembers[] = {"index", "state", "text", "lines", "error", "dimensions", "segmentation"};
enum PageMember { P_Index, P_State, P_Text, P_Lines, P_Error, P_Dimensions, P_Segmentation };

// With `keep` false the page's text, lines, dimensions and segmentation are
// checked as strictly but not kept: the store reads thousands of records at
// opening and keeps only what it needs of them in memory.
PageResult read_page(json::Reader& r, bool keep) {
  PageResult p;
  uint32_t seen = 0;
  r.begin_object("struct PageResult");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kPageMembers);
    if (i < 0) {
      r.skip_value();
      continue;
    }
    json::see_member(r, seen, i, kPageMembers[i]);
    switch (static_cast<PageMember>(i)) {
      case P_Index: p.index = r.read_u32(); break;
      case P_State: p.state = read_state(r); break;
      case P_Text:
        if (keep) {
          p.text = r.read_string();
        } else {
          r.skip_string();
        }
        break;
      case P_Lines:
        if (keep) {
          p.lines = r.read_any();
        } else {
          r.skip_value();
        }
        break;
      case P_Error: p.error = json::read_optional_string(r); break;
      case P_Dimensions:
        if (r.peek() == json::Token::Null) {
          r.read_null();
          p.dimensions.reset();
        } else {
          // Read in full even when it will be dropped, so that a malformed size fails the record
          // at opening too.
          p.dimensions = read_dimensions(r);
          if (!keep) p.dimensions.reset();
        }
        break;
      case P_Segmentation:
        if (r.peek() == json::Token::Null) {
          r.read_null();
          p.segmentation.reset();
        } else if (keep) {
          p.segmentation = r.read_any();
        } else {
          r.skip_value();
        }
        break;
    }
  }
  // Index and state are enough for a page. The other members keep the defaults of PageResult when
  // absent, and for error, dimensions and segmentation null does the same as leaving them out.
  json::require_members(r, seen, (1u << P_Index) | (1u << P_State), kPageMembers);
  return p;
}

// Same order as RecordMember below; the position is also the bit in seen.
constexpr std::string_view kRecordMembers[] = {"id",        "owner",      "accountFingerprint", "name",
                                               "kind",      "mode",       "state",              "createdAt",
                                               "updatedAt", "totalPages", "donePages",          "pages",
                                               "text",      "error",      "expiresAt"};
enum RecordMember {
  R_Id, R_Owner, R_Account, R_Name, R_Kind, R_Mode, R_State, R_Created,
  R_Updated, R_Total, R_Done, R_Pages, R_Text, R_Error, R_Expires
};
// Left out are accountFingerprint, mode, pages, text and error: a record without them loads, with
// the defaults of JobRecord.
constexpr uint32_t kRequiredRecordMembers = (1u << R_Id) | (1u << R_Owner) | (1u << R_Name) | (1u << R_Kind) |
                                            (1u << R_State) | (1u << R_Created) | (1u << R_Updated) |
                                            (1u << R_Total) | (1u << R_Done) | (1u << R_Expires);

}  // namespace

namespace {

// With keep_contents false the result has no job text, and its pages carry index, state and error
// only. Such a record must not be written back, as that would erase the contents on disk. Bad
// input leaves as an exception, which callers turn into a StoreError.
JobRecord read_record_parts(std::string_view bytes, bool keep_contents) {
  json::Reader r(bytes, 127);
  JobRecord rec;
  uint32_t seen = 0;
  r.begin_object("struct JobRecord");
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
      case R_Owner: rec.owner = r.read_string(); break;
      case R_Account: rec.account_fingerprint = json::read_optional_string(r); break;
      case R_Name: rec.name = r.read_string(); break;
      case R_Kind: rec.kind = read_kind(r); break;
      case R_Mode: rec.mode = read_ocr_mode(r); break;
      case R_State: rec.state = read_state(r); break;
      case R_Created: rec.created_at = r.read_string(); break;
      case R_Updated: rec.updated_at = r.read_string(); break;
      case R_Total: rec.total_pages = r.read_u32(); break;
      case R_Done: rec.done_pages = r.read_u32(); break;
      case R_Pages:
        r.begin_array();
        while (r.has_next_item()) rec.pages.push_back(read_page(r, keep_contents));
        break;
      case R_Text:
        if (keep_contents) {
          rec.text = r.read_string();
        } else {
          r.skip_string();
        }
        break;
      case R_Error: rec.error = json::read_optional_string(r); break;
      case R_Expires: rec.expires_at = r.read_i64(); break;
    }
  }
  json::require_members(r, seen, kRequiredRecordMembers, kRecordMembers);
  r.finish();
  return rec;
}

}  // namespace

JobRecord read_record(std::string_view bytes) { return read_record_parts(bytes, true); }

// ---------------------------------------------------------------------------
// Job text

std::string job_text(const std::vector<PageResult>& pages) {
  // Joins the trimmed page texts in the order of the vector, and a blank page leaves no gap: a,
  // blank, b gives a, an empty line, b. TextWriter::job_text writes by this rule and text_bytes
  // measures by it, so the three must change together.
  std::string out;
  for (const auto& page : pages) {
    std::string_view t = text::trim(page.text);
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

void refresh_totals(JobRecord& record) {
  // For a record whose pages were edited directly; total_pages is left as it is, and a text set by
  // hand is replaced.
  record.done_pages = static_cast<uint32_t>(
      std::count_if(record.pages.begin(), record.pages.end(), [](const PageResult& p) { return p.state == JobState::Done; }));
  record.text = job_text(record.pages);
}

// ---------------------------------------------------------------------------
// Files

namespace {

using files::Fd;
using Clock = std::chrono::steady_clock;

// Room kept for the small members a change may lengthen (a note, a time)
// when a change's size is judged before it is made.
constexpr size_t kSizeSlack = 4096;
// Page contents kept in memory for jobs nobody is using, in job.json bytes.
constexpr size_t kContentsBudget = 64 * 1024 * 1024;

// Turns whatever goes wrong while writing into a StoreError, the one type the store's callers
// handle.
std::string encode_document(const JobRecord& record) {
  try {
    return to_document(record);
  } catch (const std::exception& e) {
    throw StoreError(StoreError::Corrupt, e.what());
  }
}

// Removes a folder and everything in it; the error number on failure, 0 on
// success. A folder that is already gone is a failure (ENOENT).
int remove_tree(const fs::path& dir) {
  struct stat st;
  // remove_all does not report a missing folder as an error, so this look supplies the ENOENT.
  // lstat judges a symbolic link itself, not its target.
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ec ? ec.value() : 0;
}

// Reads at most `limit` bytes of a file into `buf` (reused between files, so
// that reading thousands of records allocates and clears no new buffers);
// returns 0 or the error number.
int read_prefix_fd(int fd, const struct stat& st, size_t limit, std::string& buf, size_t& total) {
  total = 0;
  // One byte more than the file's size leaves room for the read that finds the end: a file of 100
  // bytes gets 101, so the second read returns 0 without the buffer growing.
  if (st.st_size > 0 && buf.size() < std::min(limit, static_cast<size_t>(st.st_size) + 1)) {
    buf.resize(std::min(limit, static_cast<size_t>(st.st_size) + 1));
  }
  // For a file whose size reads as 0, so that there is room to read into at all.
  if (buf.empty()) buf.resize(4096);
  while (total < limit) {
    // Reached when the file holds more than fstat said. Doubling stops at the limit, and the
    // result is in the first total bytes: what lies behind may be left from an earlier file.
    if (total == buf.size()) buf.resize(std::min(limit, buf.size() * 2));
    ssize_t n = ::read(fd, buf.data() + total, buf.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return 0;
}

int read_prefix(int dirfd, const char* relative, size_t limit, std::string& buf, size_t& total) {
  total = 0;
  Fd f(::openat(dirfd, relative, O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return errno;
  struct stat st;
  // The size only serves to choose the buffer, so failing to get it does not matter.
  if (::fstat(f.fd, &st) != 0) st.st_size = 0;
  return read_prefix_fd(f.fd, st, limit, buf, total);
}

// The size a text takes as a JSON string in the document (quotes and
// escapes included).
size_t json_string_bytes(std::string_view s) {
  size_t n = s.size() + 2;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 1;
    } else if (c < 0x20) {
      n += 5;
    }
  }
  return n;
}

// Joins the two halves in which the store keeps a page. Without contents, the page is shown with
// empty text and null for lines, dimensions and segmentation.
PageView view_of(const PageState& state, const PageContent* content) {
  if (!content) return {state.index, state.state, kEmpty, kNull, state.error, kNoDimensions, kNoSegmentation};
  return {state.index, state.state, content->text, content->lines, state.error, content->dimensions,
          content->segmentation};
}

// What one page adds to the size of the job text written by the rule: its
// trimmed text escaped, and the separator before the next.
long long text_share(const std::string& page_text) {
  std::string_view t = text::trim(page_text);
  // Takes off the two quotes, which the whole text has once, and adds 4 for the escaped separator:
  // "ab" gives 4 - 2 + 4 = 6.
  return t.empty() ? 0 : static_cast<long long>(json_string_bytes(t)) - 2 + 4;
}

// The written size of a job's text, set as a whole or made by the rule.
long long text_bytes(const JobContents& c) {
  if (c.text) return static_cast<long long>(json_string_bytes(*c.text));
  // Starts with the quotes and takes off the separator that follows no page. Pages "ab" and "c"
  // give 2 + 6 + 5 - 4 = 9, the length of "ab\n\nc" as written. Without any text, 2 remain.
  long long total = 2;
  for (const auto& page : c.pages) total += text_share(page->text);
  return total > 2 ? total - 4 : total;
}

// The size change of a job whose page `i` becomes `page`: page and job text.
long long page_change_bytes(const JobContents& before, size_t i, const PageState& old_state,
                            const PageState& new_state, const PageContent& page) {
  // Positive when the document grows. i must be a position in before.pages, and before must still
  // hold the old page, so callers ask before they replace it.
  long long delta = static_cast<long long>(document_page_size(view_of(new_state, &page))) -
                    static_cast<long long>(document_page_size(view_of(old_state, before.pages[i].get())));
  if (before.text) {
    // A text set as a whole gives way to the rule's.
    JobContents after = before;
    // Lends the page to the copy without owning it: the deleter does nothing, and the copy is gone
    // before this function returns. Copying JobContents copies pointers, not page texts.
    after.pages[i] = std::shared_ptr<const PageContent>(&page, [](const PageContent*) {});
    after.text.reset();
    return delta + text_bytes(after) - text_bytes(before);
  }
  // The quotes and the separators of the other pages cancel out. The result is 4 off when the job
  // text goes from empty to filled or back; kSizeSlack covers that, and the next write sets the
  // exact size.
  return delta + text_share(page.text) - text_share(before.pages[i]->text);
}

uint32_t done_count(const std::vector<PageState>& pages) {
  return static_cast<uint32_t>(
      std::count_if(pages.begin(), pages.end(), [](const PageState& p) { return p.state == JobState::Done; }));
}

// Takes a record apart: what stays in memory, and the contents.
void split(JobRecord&& record, JobRecord& head, std::vector<PageState>& pages, std::shared_ptr<const JobContents>& out) {
  auto contents = std::make_shared<JobContents>();
  // A text that the pages make is not kept: it is made from them when needed.
  if (record.text != job_text(record.pages)) {
    // The comparison above must come before the loop, which moves the page texts away.
    contents->text = std::make_shared<const std::string>(std::move(record.text));
  }
  pages.clear();
  pages.reserve(record.pages.size());
  contents->pages.reserve(record.pages.size());
  // Both lists get one entry per page in the same order. The store relies on this everywhere:
  // pages[i] and contents->pages[i] are the same page.
  for (auto& p : record.pages) {
    pages.push_back(PageState{p.index, p.state, std::move(p.error)});
    contents->pages.push_back(std::make_shared<const PageContent>(
        PageContent{std::move(p.text), std::move(p.lines), p.dimensions, std::move(p.segmentation)}));
  }
  // The head goes on without pages and text, so that copying it for a snapshot or a summary stays
  // cheap.
  record.pages.clear();
  record.text.clear();
  head = std::move(record);
  out = std::move(contents);
}

// A job's page contents and text, read from its job.json; its pages must be
// the `count` pages the store holds.
std::shared_ptr<const JobContents> read_contents(const fs::path& file, size_t count) {
  std::string bytes;
  {
    Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) throw StoreError::from_errno(errno);
    struct stat st;
    // Only reserves room; if fstat fails, the string grows as it is read.
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw StoreError::from_errno(errno);
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      // Tested while reading, so that an oversized file is given up soon after it passes the
      // limit.
      if (bytes.size() > kMaxRecordBytes) throw StoreError(StoreError::Corrupt, "记录过大");
    }
  }
  JobRecord record;
  try {
    // The full, strict reader: every page content is checked again, although the record was
    // accepted at opening.
    record = read_record(bytes);
  } catch (const json::Error& e) {
    throw StoreError(StoreError::Corrupt, e.what());
  }
  // Contents are matched to the page states in memory by position, so a different number of pages
  // would attach texts to the wrong pages or run past the end.
  if (record.pages.size() != count) throw StoreError(StoreError::Corrupt, "页面与内存中的记录不一致");
  JobRecord head;
  std::vector<PageState> pages;
  std::shared_ptr<const JobContents> contents;
  split(std::move(record), head, pages, contents);
  // The head and states just read are dropped: those in memory may be newer than the file.
  return contents;
}

}  // namespace

// Writes a record straight to a path, with job.tmp beside job.json as the temporary file. It knows
// nothing of write slots and versions, so it must not run against a store that is writing the same
// job; load_existing calls it before the store is shared.
void write_record(const fs::path& path, const JobRecord& record) {
  std::string bytes = encode_document(record);
  if (bytes.size() > kMaxRecordBytes) throw StoreError(StoreError::TooLarge);
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  if (int err = files::replace_atomically(path, tmp, bytes, {.remove_temp_on_failure = false, .sync_dir = false})) {
    throw StoreError::from_errno(err);
  }
}

// ---------------------------------------------------------------------------
// Snapshots

JobRecord JobSnapshot::record() const {
  // Puts together again what split took apart. Every page is copied, which for a book means
  // megabytes; document() and value_text() write from the shared contents instead.
  JobRecord r = head_;
  r.pages.reserve(pages_.size());
  for (size_t i = 0; i < pages_.size(); ++i) {
    PageResult p;
    p.index = pages_[i].index;
    p.state = pages_[i].state;
    p.error = pages_[i].error;
    // Without contents the pages keep their default, empty members.
    if (contents_ && i < contents_->pages.size()) {
      const PageContent& c = *contents_->pages[i];
      p.text = c.text;
      p.lines = c.lines;
      p.dimensions = c.dimensions;
      p.segmentation = c.segmentation;
    }
    r.pages.push_back(std::move(p));
  }
  // A text set as a whole wins; otherwise it is made from the pages just copied.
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
  // Three cases for the text: one set as a whole is passed on; contents without one give null, so
  // that the writer makes it from the pages; no contents at all give an empty text.
  return write(head, pages.size(), page_at, contents ? contents->text.get() : &kEmpty, size_hint);
}

}  // namespace

std::string JobSnapshot::document() const {
  return write_snapshot(head_, pages_, contents_, size_hint_, [](const auto&... a) { return document_text(a...); });
}

std::string JobSnapshot::value_text() const {
  // The compact text is a little smaller than the document: room for it at once.
  return write_snapshot(head_, pages_, contents_, size_hint_, [](const auto&... a) { return value_text_of(a...); });
}

// ---------------------------------------------------------------------------
// The store
//
// Every job keeps in memory what lists, claims and checks need (the record
// but its pages' contents and text, and each page's state and error). The
// page contents of a job are read from job.json when a command or the runner
// needs them, and set aside again once the job is written and unused, so
// that ten thousand stored jobs cost little memory. Changes are made in
// memory under the store's lock; the record is serialised and written
// outside it, one write at a time per job, the latest change winning.

// Serialises the writes of one job's file and remembers the latest version on disk.
struct JobStore::WriteSlot {
  // Held for the length of one write. write_latest takes the store's mutex_ while it holds this
  // one, so nobody may wait for it while holding mutex_: the two threads would block each other
  // for good.
  std::mutex mutex;
  uint64_t written = 0;
  // Set once the job has left the map. A writer that got hold of the slot earlier sees it and does
  // not touch the folder.
  bool removed = false;
};

// Guarded by the store's mutex_. version above written means that memory is ahead of job.json. The
// contents are not altered in place: a change builds new ones and swaps the pointer, so that
// snapshots sharing the old ones stay as they were.
struct JobStore::Entry {
  JobRecord head;                               // pages and text left empty
  std::vector<PageState> pages;
  std::shared_ptr<const JobContents> contents;  // none: only in job.json
  uint64_t order = 0;                           // submission order
  // 0 when no run holds the job. It is not part of the record, so it does not survive a restart.
  uint64_t claim = 0;                           // the token of the run holding the job
  uint64_t version = 0;                         // of the latest change in memory
  uint64_t written = 0;                         // of the latest change on disk
  uint64_t disk_generation = 0;                 // counts this job's writes
  size_t doc_bytes = 0;                         // job.json's size, as written or as changes since make it
  std::optional<StoreError> write_error;        // of the latest deferred write
  // The deferred writer counts kPageWriteInterval from here.
  Clock::time_point last_write{};
  // A value of use_clock_, a counter and not a time; evict_contents drops the smallest first.
  uint64_t last_used = 0;
  // Shared, because a writer may still hold it when the entry is erased.
  std::shared_ptr<WriteSlot> slot = std::make_shared<WriteSlot>();
};

JobStore::JobStore(fs::path root) : root_(std::move(root)) {}

// Returns once the writer thread has ended and flush has tried to write what was still pending.
JobStore::~JobStore() { stop_writer(); }

// Nobody else has the store until this returns, so both steps run without competition. The crops
// must be purged here and not later, when a run of this process could be using them.
std::shared_ptr<JobStore> JobStore::open_for_owner(const fs::path& root, std::string_view owner) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw StoreError(StoreError::Io, text::os_error(ec.value()));
  std::shared_ptr<JobStore> store(new JobStore(root));
  store->load_existing(owner);
  store->purge_stale_crops();
  return store;
}

namespace {

// Runs fn(i, scratch) for i in [0, n) on up to one thread per core; each
// thread has its own scratch buffer. Small batches stay on the caller's thread.
void parallel_for(size_t n, const std::function<void(size_t, std::string&)>& fn) {
  // One more thread for every 32 items: 20 items stay on the caller's thread and 100 use up to 4.
  // hardware_concurrency may return 0, hence the lower bound of 1.
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), n / 32 + 1);
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::string scratch;
    // The shared counter gives each index to one thread only. fn must not throw, since an
    // exception leaving a pool thread ends the program, and must guard what it shares between
    // items.
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i, scratch);
  };
  std::vector<std::thread> pool;
  // Counts from 1 because the caller works too. The threads use this function's locals by
  // reference, so all must be joined before it returns.
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// One job folder found by the listing, and what reading its job.json gave
// (nothing when it holds no regular file job.json). The record is read
// without its page contents and text, which stay on disk until needed.
struct Candidate {
  std::string name;
  std::variant<std::monostate, JobRecord, StoreError> outcome;
  // A folder that cannot be searched is skipped and reported, but it is not
  // damaged: it keeps its name.
  bool out_of_reach = false;
  // The size of job.json, which becomes the entry's doc_bytes.
  size_t bytes = 0;
};

void read_candidate(int dirfd, Candidate& c, std::string& buf) {
  std::string relative = c.name + "/job.json";
  // Looked at before it is opened: a job.json that is not a regular file (a
  // pipe, say) is never opened.
  struct stat st;
  if (::fstatat(dirfd, relative.c_str(), &st, 0) != 0) {
    // A folder without a job.json is not a job: it keeps the empty outcome and is neither reported
    // nor renamed.
    if (errno != ENOENT && errno != ENOTDIR) {
      c.outcome = StoreError::from_errno(errno);
      c.out_of_reach = true;
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  size_t size = 0;
  // At most one byte past the limit is read: enough to refuse a record that
  // is too large without reading all of it.
  if (int err = read_prefix(dirfd, relative.c_str(), kMaxRecordBytes + 1, buf, size)) {
    c.outcome = StoreError::from_errno(err);
    return;
  }
  std::string_view bytes(buf.data(), size);
  if (bytes.size() > kMaxRecordBytes) {
    c.outcome = StoreError(StoreError::Corrupt, "记录过大");
    return;
  }
  c.bytes = bytes.size();
  try {
    // Strings are copied out of buf, which the next candidate on this thread overwrites.
    JobRecord record = read_record_parts(bytes, false);
    if (record.id != c.name) {
      // Records are written to <root>/<id>: an id that is not its own folder's
      // name would send later writes (and the sweep's removal) elsewhere.
      c.outcome = StoreError(StoreError::Corrupt,
                             fmt::format("记录的 id “{}” 与目录名 “{}” 不一致", text::lossy_utf8(record.id), c.name));
      return;
    }
    c.outcome = std::move(record);
  } catch (const json::Error& e) {
    c.outcome = StoreError(StoreError::Corrupt, e.what());
  }
}

// The time `original` was written, to order jobs submitted in the same second.
int64_t submitted_ns(const fs::path& job_dir) {
  struct stat st;
  // A job without the file sorts last within its second.
  if (::stat((job_dir / "original").c_str(), &st) != 0) return INT64_MAX;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Each folder ends in one of four ways: passed over without a word, reported and perhaps renamed,
// left alone as another owner's, or entered in the map. It runs before the store is shared, so the
// counters are used without the lock.
void JobStore::load_existing(std::string_view owner) {
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) throw StoreError::from_errno(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  int dirfd = ::dirfd(dir);

  std::vector<Candidate> candidates;
  while (true) {
    // readdir returns null both at the end and on an error; only errno, cleared before the call,
    // tells them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) throw StoreError::from_errno(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems leave the type unknown. A symbolic link to a folder does not count as one,
    // in either branch.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir || !text::is_valid_utf8(name)) continue;
    candidates.push_back(Candidate{std::string(name), std::monostate{}});
  }

  // Reading and parsing dominate opening a large store; they touch nothing
  // shared, so they run on several threads. Everything with an effect (logs,
  // renames, write-backs) follows below in listing order.
  parallel_for(candidates.size(), [&](size_t i, std::string& buf) { read_candidate(dirfd, candidates[i], buf); });

  bool retention = retention_hours().has_value();
  Records loaded;
  for (auto& c : candidates) {
    fs::path dir_path = root_ / c.name;
    if (std::holds_alternative<std::monostate>(c.outcome)) continue;
    if (auto* error = std::get_if<StoreError>(&c.outcome)) {
      logging::warn(kTarget, "跳过损坏的任务记录", {{"error", error->display()}, {"dir", display_path(dir_path)}});
      if (c.out_of_reach) continue;
      fs::path quarantined = dir_path;
      quarantined.replace_extension("corrupt");
      // Folder abc becomes abc.corrupt. One that already has this ending keeps its name, so the
      // ending does not pile up, and if the rename fails the folder is simply met again at the
      // next opening.
      if (quarantined != dir_path) (void)::rename(dir_path.c_str(), quarantined.c_str());
      continue;
    }
    JobRecord& record = std::get<JobRecord>(c.outcome);
    if (record.owner != owner) {
      logging::info(kTarget, "跳过其他本地 profile 的历史任务", {{"id", c.name}, {"owner", owner}});
      continue;
    }
    // No run outlives the process that started it, so a job found running was interrupted and goes
    // back to the queue. This is done in memory; the file follows with the job's next write, and
    // an opening before that decides the same again.
    bool requeued = record.state == JobState::Running;
    if (requeued) {
      record.state = JobState::Queued;
      record.error = std::string(kInterruptedError);
    }
    // Retention has been switched off since the job ended, so its expiry is cleared. Memory comes
    // first: even when the write-back below fails, the job is not swept in this session.
    if (!retention && record.expires_at != 0) {
      record.expires_at = 0;
      // The write-back carries the whole record, read again with its pages.
      try {
        std::string bytes;
        size_t size = 0;
        if (int err = read_prefix(dirfd, (c.name + "/job.json").c_str(), kMaxRecordBytes + 1, bytes, size)) {
          throw StoreError::from_errno(err);
        }
        // A second, full read, because record has no page contents and writing it would lose them.
        JobRecord whole = read_record(std::string_view(bytes.data(), size));
        whole.expires_at = 0;
        if (requeued) {
          whole.state = record.state;
          whole.error = record.error;
        }
        write_record(dir_path / "job.json", whole);
        // The rewritten file may have another length, and the size checks start from this number.
        c.bytes = fs::file_size(dir_path / "job.json");
      } catch (const StoreError& e) {
        logging::warn(kTarget, "无法写回过期时间", {{"error", e.display()}, {"id", c.name}});
      } catch (const std::exception& e) {
        logging::warn(kTarget, "无法写回过期时间", {{"error", StoreError(StoreError::Io, e.what()).display()}, {"id", c.name}});
      }
    }
    Entry entry;
    entry.pages.reserve(record.pages.size());
    for (auto& p : record.pages) entry.pages.push_back(PageState{p.index, p.state, std::move(p.error)});
    record.pages.clear();
    // clear alone would keep the memory of the page vector, which the head would then carry along
    // for every stored job.
    record.pages.shrink_to_fit();
    entry.head = std::move(record);
    // Equal numbers mean that there is nothing to write.
    entry.version = entry.written = next_version_++;
    entry.doc_bytes = c.bytes;
    loaded.insert_or_assign(c.name, std::move(entry));
  }

  // Submission order: by createdAt, and within one second by the time each
  // job's file was stored.
  std::vector<std::pair<std::string, Entry*>> order;
  for (auto& [name, entry] : loaded) order.emplace_back(name, &entry);
  // The name as a second key makes the order the same at every opening, whatever order the listing
  // had.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second->head.created_at, a.first) < std::tie(b.second->head.created_at, b.first);
  });
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && order[j].second->head.created_at == order[i].second->head.created_at) ++j;
    if (j - i > 1) {
      // Positions i to j - 1 share one createdAt. They are sorted by the time of their file and
      // then by position, so equal times stay in name order.
      std::vector<std::pair<int64_t, size_t>> keys;
      for (size_t k = i; k < j; ++k) keys.emplace_back(submitted_ns(root_ / order[k].first), k);
      std::sort(keys.begin(), keys.end());
      // Collected aside first, as writing into order while reading from it would overwrite entries
      // still needed.
      std::vector<std::pair<std::string, Entry*>> group;
      for (auto& key : keys) group.push_back(order[key.second]);
      std::move(group.begin(), group.end(), order.begin() + static_cast<ptrdiff_t>(i));
    }
    i = j;
  }
  // The numbers rise in the final order and break ties in claim_next. Jobs created later get
  // higher ones from the same counter.
  for (auto& item : order) item.second->order = next_order_++;

  size_t count = loaded.size();
  {
    std::lock_guard lock(mutex_);
    records_ = std::move(loaded);
  }
  logging::info(kTarget, "任务仓库已加载", {{"count", count}, {"root", display_path(root_)}});
}

// Goes over every entry under the root, not just the jobs loaded. The names are collected and the
// listing is closed before anything is removed. A failure is passed over: a folder that stays is
// met again at the next opening.
void JobStore::purge_stale_crops() {
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(root_.c_str());
    if (!dir) return;
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  std::atomic<size_t> removed{0};
  parallel_for(names.size(), [&](size_t i, std::string&) {
    fs::path crops = root_ / names[i] / "crops";
    struct stat st;
    if (::stat(crops.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    fs::remove_all(crops, ec);
    if (!ec) ++removed;
  });
  if (removed > 0) logging::info(kTarget, "清理上次运行遗留的裁切图", {{"removed", removed.load()}});
}

// Writes the record as given and makes its folder when missing. It takes no slot and records no
// version, so write_latest knows nothing of this write.
void JobStore::persist(const JobRecord& record) const {
  fs::path dir = job_dir(record.id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw StoreError(StoreError::Io, text::os_error(ec.value()));
  std::string bytes = encode_document(record);
  if (bytes.size() > kMaxRecordBytes) throw StoreError(StoreError::TooLarge);
  fs::path tmp = dir / fmt::format(".job-{}.tmp", record.id);
  if (int err = files::replace_atomically(dir / "job.json", tmp, bytes, {.remove_temp_on_failure = false})) {
    throw StoreError::from_errno(err);
  }
}

// ---- Finding and loading -----------------------------------------------------

JobStore::Entry& JobStore::find(std::string_view id) const {
  // The caller must hold mutex_, and the reference is good only while the lock is held without a
  // break.
  auto it = records_.find(id);
  if (it == records_.end()) throw StoreError(StoreError::NotFound);
  return it->second;
}

JobStore::Entry& JobStore::find_owned(std::string_view id, std::string_view owner) const {
  Entry& e = find(id);
  if (e.head.owner != owner) throw StoreError(StoreError::OwnedByOther);
  return e;
}

// Called and left with the lock held, but it may release it in between. References, iterators and
// checks from before the call are then out of date, so callers use the entry returned here and
// test again what they depend on, as store_page does with its claim.
JobStore::Entry& JobStore::with_contents(Lock& lock, std::string_view id) const {
  const std::string key(id);
  for (;;) {
    Entry& e = find(key);
    // Marked as used before the read, so that the job counts as recent for eviction.
    e.last_used = ++use_clock_;
    if (e.contents) return e;
    // Read outside the lock: a book's record takes a while to read.
    uint64_t generation = e.disk_generation;
    size_t count = e.pages.size();
    lock.unlock();
    std::shared_ptr<const JobContents> contents;
    std::optional<StoreError> failure;
    try {
      contents = read_contents(job_dir(key) / "job.json", count);
    } catch (const StoreError& error) {
      // Kept and not thrown yet: the lock must be taken again first, and the failure no longer
      // matters when another thread has loaded the contents or the file has been rewritten.
      failure = error;
    }
    lock.lock();
    // Looked up anew, since the job may have been removed during the read; find then throws
    // NotFound.
    Entry& now = find(key);
    if (now.contents) return now;                      // read by another meanwhile
    if (now.disk_generation != generation) continue;  // written meanwhile: read again
    if (failure) throw *failure;
    now.contents = std::move(contents);
    // May drop the contents of other jobs to make room, not those just loaded.
    evict_contents(key);
    return now;
  }
}

// The caller must hold mutex_. Size is judged by doc_bytes, not by the memory used. A snapshot
// that shares contents keeps them alive after they are dropped here.
void JobStore::evict_contents(std::string_view keep) const {
  size_t total = 0;
  for (const auto& [id, e] : records_) {
    if (e.contents) total += e.doc_bytes;
  }
  while (total > kContentsBudget) {
    Entry* oldest = nullptr;
    for (auto& [id, e] : records_) {
      // version equal to written is what makes dropping harmless: job.json then holds the same
      // contents. A job that is claimed, waiting for a deferred write or named by keep stays.
      bool idle = e.contents && e.version == e.written && e.claim == 0 && id != keep && !deferred_.contains(id);
      if (idle && (!oldest || e.last_used < oldest->last_used)) oldest = &e;
    }
    // Everything left is in use, so the budget is exceeded until some job becomes idle.
    if (!oldest) return;
    total -= oldest->doc_bytes;
    oldest->contents.reset();
  }
}

// Copies the head and the page states and shares the contents, so taking a snapshot under the lock
// is cheap even for a book. Later changes swap the entry's pointer and leave this one alone.
JobSnapshot JobStore::snapshot_of(const Entry& e) const {
  return JobSnapshot(e.head, e.pages, e.contents, e.version, e.doc_bytes);
}

// To be called with the lock held, after the fields are set and before snapshot_of, so that the
// snapshot carries the new number. One counter serves every job: a job's versions rise, but not by
// one.
void JobStore::changed(Entry& e) {
  e.version = next_version_++;
  e.head.updated_at = now_iso();
}

// ---- Writing -------------------------------------------------------------------

std::optional<StoreError> JobStore::write_latest(std::string_view id, uint64_t version) {
  // Writes the newest state in memory, which may be later than version; version is the least the
  // caller needs on disk, and 0 asks for whatever is newest. No error also means nothing to do, as
  // for a job removed meanwhile. mutex_ must not be held by the caller.
  const std::string key(id);
  std::shared_ptr<WriteSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) return std::nullopt;
    slot = it->second.slot;
  }
  // Writers of one job queue up here. While version 7 is being written, callers for 8 and 9 wait;
  // the first to go on writes 9, and the other finds it done and returns. The slot comes before
  // mutex_ wherever both are held.
  std::lock_guard slot_lock(slot->mutex);
  if (slot->removed || (version != 0 && slot->written >= version)) return std::nullopt;
  JobSnapshot snapshot;
  {
    // A second look, because the job may have changed or gone while this thread waited for the
    // slot.
    std::lock_guard lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) return std::nullopt;
    const Entry& e = it->second;
    if (e.written >= e.version || !e.contents) return std::nullopt;  // nothing newer to write
    snapshot = snapshot_of(e);
  }
  auto started = Clock::now();
  std::optional<StoreError> failure;
  std::string bytes;
  try {
    // Done without mutex_: building tens of megabytes of text must not hold up every other job.
    bytes = snapshot.document();
  } catch (const std::exception& e) {
    failure = StoreError(StoreError::Corrupt, e.what());
  }
  if (!failure && bytes.size() > kMaxRecordBytes) failure = StoreError(StoreError::TooLarge);
  if (!failure) {
    // One temporary name per job is enough, since the slot lets one writer in at a time. The
    // folder is not created here: if it is gone, the write fails instead of bringing back a folder
    // without its other files.
    fs::path dir = job_dir(key);
    if (int err = files::replace_atomically(dir / "job.json", dir / fmt::format(".job-{}.tmp", key), bytes,
                                            {.remove_temp_on_failure = false})) {
      failure = StoreError::from_errno(err);
    }
  }
  {
    std::lock_guard stats(stats_mutex_);
    // Failed attempts count as well.
    ++stats_.writes;
    stats_.seconds += std::chrono::duration<double>(Clock::now() - started).count();
  }
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it != records_.end()) {
    Entry& e = it->second;
    if (failure) {
      // Stays until a write succeeds. A deferred write has no caller to report to, so store_page
      // throws it at the run's next page.
      e.write_error = failure;
    } else {
      // Corrects the running estimate with the exact size, but only if no change came during the
      // write; otherwise the estimate already includes that change and must stay.
      if (e.version == snapshot.version()) e.doc_bytes = bytes.size();
      e.written = std::max(e.written, snapshot.version());
      // Tells a with_contents that was reading the old file at this moment to read again.
      ++e.disk_generation;
      e.last_write = Clock::now();
      e.write_error.reset();
    }
  }
  // Read and set under the slot's lock, which is still held here.
  if (!failure) slot->written = snapshot.version();
  return failure;
}

void JobStore::write_now(std::string_view id, uint64_t version) {
  // The throwing form for commands. The change stays in memory even when this throws.
  if (auto failure = write_latest(id, version)) throw *failure;
}

void JobStore::write_now(const JobSnapshot& snapshot, const Meanwhile& meanwhile) {
  const std::string& id = snapshot.head().id;
  if (!meanwhile) return write_now(id, snapshot.version());
  // The lambda refers to the snapshot and this object, so both ways out below must wait for it to
  // end.
  auto writing = std::async(std::launch::async, [&] { return write_latest(id, snapshot.version()); });
  try {
    meanwhile(snapshot);
  } catch (...) {
    // The write is left to finish, but its result is dropped in favour of the exception from
    // meanwhile.
    writing.wait();
    throw;
  }
  if (auto failure = writing.get()) throw *failure;
}

void JobStore::write_later(std::string_view id) {
  // The caller holds mutex_. Each id is held once, so many pages stored within one interval lead
  // to a single write.
  deferred_.emplace(id);
  // The thread starts with the first deferred write, so a store that is only read has none. Once
  // stopping, none is started and flush takes over.
  if (!writer_.joinable() && !stopping_) writer_ = std::thread([this] { writer_loop(); });
  writer_cv_.notify_one();
}

// Writes each deferred job no sooner than kPageWriteInterval after its last write, whoever made
// it, and sleeps until the earliest one is due.
void JobStore::writer_loop() {
  Lock lock(mutex_);
  while (!stopping_) {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<std::string> due;
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      auto entry = records_.find(*it);
      if (entry == records_.end()) {
        it = deferred_.erase(it);
        continue;
      }
      auto at = entry->second.last_write + kPageWriteInterval;
      if (at <= now) {
        due.push_back(*it);
        // Taken off the list before the write: a page stored during the write puts the job back,
        // so that later change is not missed.
        it = deferred_.erase(it);
      } else {
        next = next ? std::min(*next, at) : at;
        ++it;
      }
    }
    if (due.empty()) {
      if (next) {
        // Waking early does no harm, as the loop looks at the whole list and at stopping_ again.
        writer_cv_.wait_until(lock, *next);
      } else {
        writer_cv_.wait(lock);
      }
      continue;
    }
    // write_latest locks mutex_ itself, and other calls go on during the write. A job whose write
    // fails is not listed again here: its next stored page reports the error, and flush tries once
    // more.
    lock.unlock();
    for (const auto& id : due) {
      if (auto failure = write_latest(id, 0)) {
        logging::warn(kTarget, "无法写入任务记录", {{"error", failure->display()}, {"id", id}});
      }
    }
    lock.lock();
  }
}

void JobStore::stop_writer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the writer cannot miss it between its test and its wait.
    stopping_ = true;
  }
  writer_cv_.notify_all();
  // Joined before flush, so that the thread is done and what it left on the list is written there.
  if (writer_.joinable()) writer_.join();
  flush();
}

void JobStore::flush() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : records_) {
      // Goes by the versions and not by the deferred list, so it also finds changes that were
      // never queued, such as those claim_next makes when something fails.
      if (e.version > e.written) ids.push_back(id);
    }
    deferred_.clear();
  }
  for (const auto& id : ids) {
    if (auto failure = write_latest(id, 0)) {
      logging::warn(kTarget, "无法写入任务记录", {{"error", failure->display()}, {"id", id}});
    }
  }
}

JobStore::WriteStats JobStore::write_stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

// ---- Reading -------------------------------------------------------------------

JobSnapshot JobStore::snapshot(std::string_view id, std::string_view owner) const {
  Lock lock(mutex_);
  // Checked before with_contents, so that a request for another owner's job costs no read from
  // disk.
  find_owned(id, owner);
  return snapshot_of(with_contents(lock, id));
}

JobRecord JobStore::get(std::string_view id, std::string_view owner) const { return snapshot(id, owner).record(); }

JobSummary JobStore::summary(std::string_view id, std::string_view owner) const {
  std::lock_guard lock(mutex_);
  // Needs the head alone, so it reads nothing from disk and loads no contents.
  return JobSummary::from(find_owned(id, owner).head);
}

std::vector<PageState> JobStore::page_states(std::string_view id, std::string_view owner) const {
  std::lock_guard lock(mutex_);
  return find_owned(id, owner).pages;
}

uint64_t JobStore::version(std::string_view id, std::string_view owner) const {
  std::lock_guard lock(mutex_);
  // Lets a caller find out cheaply whether a job has changed before asking for a snapshot.
  return find_owned(id, owner).version;
}

std::vector<JobSummary> JobStore::list(std::string_view owner) const {
  std::lock_guard lock(mutex_);
  std::vector<JobSummary> out;
  for (const auto& [id, e] : records_) {
    if (e.head.owner == owner) out.push_back(JobSummary::from(e.head));
  }
  // Newest first. createdAt is compared as text, which is the order of time for the form
  // iso_from_ms gives.
  std::sort(out.begin(), out.end(), [](const JobSummary& a, const JobSummary& b) { return a.created_at > b.created_at; });
  return out;
}

size_t JobStore::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

size_t JobStore::loaded() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(records_.begin(), records_.end(), [](const auto& item) { return item.second.contents != nullptr; }));
}

// ---- Changing ------------------------------------------------------------------

JobRecord JobStore::create(JobRecord record) {
  // Judged, and written, before it enters the map: no reader sees a job
  // without a file, and a record too large to read back is never written.
  std::string bytes = encode_document(record);
  if (bytes.size() > kMaxRecordBytes) throw StoreError(StoreError::TooLarge);
  fs::path dir = job_dir(record.id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw StoreError(StoreError::Io, text::os_error(ec.value()));
  if (int err = files::replace_atomically(dir / "job.json", dir / fmt::format(".job-{}.tmp", record.id), bytes,
                                          {.remove_temp_on_failure = false})) {
    throw StoreError::from_errno(err);
  }
  // Copied now, because split moves the record apart.
  JobRecord result = record;
  {
    std::lock_guard lock(mutex_);
    Entry entry;
    split(std::move(record), entry.head, entry.pages, entry.contents);
    entry.order = next_order_++;
    // The file already holds this state, so no write is pending.
    entry.version = entry.written = next_version_++;
    entry.doc_bytes = bytes.size();
    entry.last_write = Clock::now();
    entry.last_used = ++use_clock_;
    // A copy, as the head moves into the map with its entry while the id is still needed for the
    // eviction.
    std::string id = entry.head.id;
    records_.insert_or_assign(id, std::move(entry));
    evict_contents(id);
  }
  // After the job is in the map and the lock is released, so that a woken runner can find it.
  wake();
  return result;
}

// Gives change a full copy while the lock is held, so change must be quick and must not call the
// store. If it throws, the job stays as it was, because the copy is split back only afterwards.
JobRecord JobStore::update(std::string_view id, const Change& change) {
  Lock lock(mutex_);
  Entry& e = with_contents(lock, id);
  JobRecord record = snapshot_of(e).record();
  change(record);
  // Set after change, so that change cannot keep the old time.
  record.updated_at = now_iso();
  split(std::move(record), e.head, e.pages, e.contents);
  e.version = next_version_++;
  JobSnapshot snapshot = snapshot_of(e);
  lock.unlock();
  write_now(id, snapshot.version());
  // Taken from the snapshot, so it shows this update even when others have followed.
  return snapshot.record();
}

JobRecord JobStore::cancel(std::string_view id, std::string_view owner) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  // A finished or cancelled job is returned as it is, without a new version or a write.
  if (e.head.state != JobState::Queued && e.head.state != JobState::Running) {
    JobSnapshot unchanged = snapshot_of(e);
    lock.unlock();
    return unchanged.record();
  }
  e.head.state = JobState::Cancelled;
  e.head.error.reset();
  // This is how a run at work learns of it: holds_claim and store_page answer false from now on.
  e.claim = 0;
  changed(e);
  JobSnapshot snapshot = snapshot_of(e);
  lock.unlock();
  write_now(id, snapshot.version());
  return snapshot.record();
}

void JobStore::remove(std::string_view id, std::string_view owner) {
  std::shared_ptr<WriteSlot> slot;
  {
    std::lock_guard lock(mutex_);
    Entry& e = find_owned(id, owner);
    // A running job must be cancelled first.
    if (e.head.state == JobState::Running) throw StoreError(StoreError::Running);
    // Taken out before the entry is erased. Erasing comes first, so no new caller can find the job
    // while its folder is being removed.
    slot = e.slot;
    records_.erase(records_.find(id));
    deferred_.erase(std::string(id));
  }
  {
    // A write in progress ends first, and none follows: the folder is not made again.
    std::lock_guard slot_lock(slot->mutex);
    slot->removed = true;
  }
  // Only now, with no writer left that could put a file back into the folder.
  if (int err = remove_tree(job_dir(id))) throw StoreError::from_errno(err);
}

// Takes the queued job submitted first, marks it running and puts that on disk before handing it
// out. None is returned when nothing is queued, but also when that write fails; the job is then
// queued again.
std::optional<Claim> JobStore::claim_next() {
  Lock lock(mutex_);
  for (;;) {
    Entry* oldest = nullptr;
    std::string id;
    for (auto& [key, e] : records_) {
      if (e.head.state != JobState::Queued) continue;
      // order decides between jobs of the same second. A page's state plays no part, only the
      // job's.
      if (!oldest || std::tie(e.head.created_at, e.order) < std::tie(oldest->head.created_at, oldest->order)) {
        oldest = &e;
        id = key;
      }
    }
    if (!oldest) return std::nullopt;
    // The contents are needed before the job is claimed, since write_latest cannot write a job
    // without them.
    if (!oldest->contents) {
      try {
        with_contents(lock, id);
      } catch (const StoreError& error) {
        // Its job.json cannot be read back any more: the job cannot run, and
        // must not keep the jobs behind it waiting.
        logging::error(kTarget, "无法写入任务状态", {{"error", error.display()}});
        // Looked up again, because with_contents released the lock and the job may have been
        // removed or loaded by another thread.
        auto it = records_.find(id);
        if (it != records_.end() && !it->second.contents) {
          it->second.head.state = JobState::Failed;
          it->second.head.error = error.display();
          it->second.version = next_version_++;
        }
      }
      continue;  // the lock was released meanwhile: choose again
    }
    Entry& e = *oldest;
    e.head.state = JobState::Running;
    // A fresh token per run, so a run that was cancelled cannot store pages into a later run of
    // the same job.
    e.claim = next_token_++;
    uint64_t token = e.claim;
    changed(e);
    JobSnapshot snapshot = snapshot_of(e);
    lock.unlock();
    if (auto failure = write_latest(id, snapshot.version())) {
      logging::error(kTarget, "无法写入任务状态", {{"error", failure->display()}});
      lock.lock();
      auto it = records_.find(id);
      // Taken back only if the claim still stands: a cancel during the write has already settled
      // the state.
      if (it != records_.end() && it->second.claim == token) {
        it->second.head.state = JobState::Queued;
        it->second.claim = 0;
        it->second.version = next_version_++;
      }
      return std::nullopt;
    }
    Claim claim;
    // The run gets the head and each page's index, state and error; text, lines and segmentation
    // are left out, so a large book is not copied.
    static_cast<JobRecord&>(claim) = snapshot.head();
    for (const auto& p : snapshot.pages()) {
      PageResult page;
      page.index = p.index;
      page.state = p.state;
      page.error = p.error;
      claim.pages.push_back(std::move(page));
    }
    claim.token = token;
    return claim;
  }
}

bool JobStore::holds_claim(std::string_view id, uint64_t token) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  // A removed job gives false as well, so a run needs just this one question to know whether to go
  // on.
  return it != records_.end() && it->second.claim == token;
}

// False means that the claim is gone and the result is dropped; a failed earlier write or a record
// grown too large throws. On success the page is in memory at once and reaches the disk with the
// next deferred write.
bool JobStore::store_page(std::string_view id, uint64_t token, PageResult page) {
  Lock lock(mutex_);
  auto it = records_.find(id);
  // Tested before the contents are loaded, to save a read, and again after, as the lock may have
  // been released for it.
  if (it == records_.end() || it->second.claim != token) return false;
  Entry& e = with_contents(lock, id);
  if (e.claim != token) return false;
  if (e.write_error) throw *e.write_error;

  // Works on copies and swaps them in at the end, so the entry is untouched if the size check
  // throws. The copy shares all the page contents.
  auto contents = std::make_shared<JobContents>(*e.contents);
  std::vector<PageState> pages = e.pages;
  long long delta = 0;
  auto at = std::find_if(pages.begin(), pages.end(), [&](const PageState& p) { return p.index == page.index; });
  if (at != pages.end()) {
    size_t i = static_cast<size_t>(at - pages.begin());
    // The error moves into the new state; a result without one clears the page's old error.
    PageState state{page.index, page.state, std::move(page.error)};
    // A page that is not done keeps what it had.
    auto content = page.state == JobState::Done
                       ? std::make_shared<const PageContent>(PageContent{std::move(page.text), std::move(page.lines),
                                                                         page.dimensions, std::move(page.segmentation)})
                       : contents->pages[i];
    // Must come before the two assignments below, while the old page is still there to compare
    // with.
    delta = page_change_bytes(*contents, i, pages[i], state, *content);
    pages[i] = std::move(state);
    contents->pages[i] = std::move(content);
  }
  // Signed arithmetic, as a shorter page makes delta negative. The estimate is tested here because
  // a record over the limit would fail only later, in the background write.
  if (static_cast<long long>(e.doc_bytes) + delta + static_cast<long long>(kSizeSlack) >
      static_cast<long long>(kMaxRecordBytes)) {
    throw StoreError(StoreError::TooLarge);
  }
  // The job text follows the pages again.
  contents->text.reset();
  e.pages = std::move(pages);
  e.contents = std::move(contents);
  e.head.done_pages = done_count(e.pages);
  e.doc_bytes = static_cast<size_t>(static_cast<long long>(e.doc_bytes) + delta);
  changed(e);
  // A run stores pages one after another, and rewriting a whole book for each would be slow. What
  // a crash can lose is what came after the last write.
  write_later(id);
  return true;
}

// Brings the page list up to the document's page count and rules out pages past render_limit. A
// job without pages, with total 10 and limit 6, gets pages 1 to 10, of which 7 to 10 are cancelled
// with left_out_error. None means that the claim is lost.
std::optional<std::vector<PageState>> JobStore::plan_pages(std::string_view id, uint64_t token, uint32_t total,
                                                            uint32_t render_limit, const std::string& left_out_error) {
  Lock lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.claim != token) return std::nullopt;
  Entry& e = with_contents(lock, id);
  if (e.claim != token) return std::nullopt;
  auto contents = std::make_shared<JobContents>(*e.contents);
  std::vector<PageState> pages = e.pages;
  uint32_t target = std::min(total, kMaxJobPages);
  uint32_t highest = 0;
  for (const auto& p : pages) highest = std::max(highest, p.index);
  size_t added = 0;
  // Goes on after the highest index present, so a job that runs again keeps its pages. The second
  // bound holds the list to kMaxJobPages even if the indexes have gaps.
  for (uint32_t index = highest + 1; index <= target && pages.size() < kMaxJobPages; ++index) {
    pages.push_back(PageState{index, JobState::Queued, std::nullopt});
    contents->pages.push_back(std::make_shared<const PageContent>());
    // The 2 is the comma and line break between pages.
    added += document_page_size(view_of(pages.back(), contents->pages.back().get())) + 2;
  }
  bool changed_any = added > 0;
  for (auto& p : pages) {
    // A page already done keeps its result even past the limit.
    if (p.index > render_limit && p.state != JobState::Done) {
      // A repeated plan finds nothing to change and so causes no write.
      if (p.state != JobState::Cancelled || p.error != left_out_error) changed_any = true;
      p.state = JobState::Cancelled;
      p.error = left_out_error;
    }
  }
  if (!changed_any) return e.pages;
  if (e.doc_bytes + added + kSizeSlack > kMaxRecordBytes) throw StoreError(StoreError::TooLarge);
  e.pages = std::move(pages);
  e.contents = std::move(contents);
  // Raised when the list is longer, not lowered.
  e.head.total_pages = std::max<uint32_t>(e.head.total_pages, static_cast<uint32_t>(e.pages.size()));
  e.head.done_pages = done_count(e.pages);
  e.doc_bytes += added;
  changed(e);
  // Copied while the lock is held, since the entry may change or vanish after that.
  std::vector<PageState> planned = e.pages;
  uint64_t version = e.version;
  lock.unlock();
  write_now(id, version);
  return planned;
}

// Ends a run. False means that the claim was already gone and nothing was changed; true means that
// it has been given up, though with only_if_running the state may have been left alone.
bool JobStore::finish_claim(std::string_view id, uint64_t token, JobState state, std::optional<std::string> error,
                            bool only_if_running) {
  Lock lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.claim != token) return false;
  Entry& e = with_contents(lock, id);
  if (e.claim != token) return false;
  e.claim = 0;
  // Giving up the claim needs no write, as it is not part of the record.
  if (only_if_running && e.head.state != JobState::Running) return true;
  e.head.state = state;
  e.head.error = std::move(error);
  // The retention period starts when the job ends. Any other final state leaves expires_at as it
  // was.
  if (state == JobState::Done || state == JobState::Failed) e.head.expires_at = expiry_ms();
  changed(e);
  uint64_t version = e.version;
  lock.unlock();
  write_now(id, version);
  return true;
}

void JobStore::wake() {
  {
    std::lock_guard lock(wake_mutex_);
    // The flag keeps a wake that comes while nobody waits. Several wakes merge into one, so a
    // woken runner should claim until nothing is left.
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

void JobStore::wait_for_work() {
  std::unique_lock lock(wake_mutex_);
  wake_cv_.wait(lock, [this] { return wake_pending_; });
  // Cleared before the runner looks for work, so a job created while it looks wakes it again.
  wake_pending_ = false;
}

bool JobStore::wait_for_work_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(wake_mutex_);
  // False at the deadline, with no wake to clear.
  if (!wake_cv_.wait_until(lock, deadline, [this] { return wake_pending_; })) return false;
  wake_pending_ = false;
  return true;
}

// Tests the state as well, because requeue leaves expires_at in place: a queued or running job
// must not be swept for its old date. 0 is no expiry.
static bool expired(const JobRecord& r, int64_t now) {
  bool finished = r.state == JobState::Done || r.state == JobState::Failed || r.state == JobState::Cancelled;
  return finished && r.expires_at > 0 && r.expires_at <= now;
}

// now is in milliseconds, as from now_ms. The ids are collected first and each job is then removed
// by itself, so the lock is not held while folders are deleted.
size_t JobStore::sweep_expired(int64_t now) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : records_) {
      if (expired(e.head, now)) ids.push_back(id);
    }
  }
  size_t removed = 0;
  for (const auto& id : ids) {
    std::shared_ptr<WriteSlot> slot;
    {
      std::lock_guard lock(mutex_);
      auto it = records_.find(id);
      // Requeued or removed since the scan: no longer ours to sweep.
      if (it == records_.end() || !expired(it->second.head, now)) continue;
      slot = it->second.slot;
      records_.erase(it);
      deferred_.erase(id);
    }
    {
      // Same order as in remove: out of the map, then past any write in progress, then the folder.
      std::lock_guard slot_lock(slot->mutex);
      slot->removed = true;
    }
    // A folder that cannot be removed, or is already gone, is logged and not counted, and the
    // sweep goes on.
    if (int err = remove_tree(job_dir(id))) {
      logging::warn(kTarget, "清理任务目录失败", {{"error", text::os_error(err)}, {"id", id}});
    } else {
      ++removed;
    }
  }
  return removed;
}

// ---------------------------------------------------------------------------
// Record edits

namespace {

// Keeps edits away from a job whose run is still storing pages.
void refuse_running(const JobRecord& r) {
  if (r.state == JobState::Running) throw StoreError(StoreError::Running);
}

// index is the page's own number and not its place in the list. An unknown one throws, so callers
// look it up before they change anything.
size_t page_position(const std::vector<PageState>& pages, uint32_t index) {
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].index == index) return i;
  }
  throw StoreError(StoreError::NotFound);
}

bool is_text_block(const json::Value& element, std::string_view block_id) {
  if (!element.is_object()) return false;
  auto it = element.find("id");
  // A block whose id is a number does not match, whatever its digits.
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == block_id;
}

bool has_block(const std::vector<PageState>& pages, const JobContents& contents, uint32_t index,
               std::string_view block_id) {
  for (size_t i = 0; i < pages.size(); ++i) {
    // Relies on both lists having one entry per page in the same order.
    const json::Value& lines = contents.pages[i]->lines;
    if (pages[i].index != index || !lines.is_array()) continue;
    for (const auto& element : lines) {
      if (is_text_block(element, block_id)) return true;
    }
  }
  return false;
}

// A page's text from its text blocks: each non-blank "text" taken whole,
// joined with an empty line.
std::string block_text(const json::Value& lines) {
  // Blocks without a string id and a string text are passed over. Unlike in job_text, the texts
  // are not trimmed: a block that ends in a space keeps it.
  std::string out;
  bool first = true;
  for (const auto& element : lines) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    auto t = element.find("text");
    if (t == element.end() || !t->is_string()) continue;
    const std::string& s = t->get_ref<const std::string&>();
    if (text::is_blank(s)) continue;
    if (!first) out += "\n\n";
    out += s;
    first = false;
  }
  return out;
}

}  // namespace

// Does the unfinished pages again, or all of them when every page is done: done, failed, done
// requeues the second page only. Old texts stay until new results replace them.
JobRecord JobStore::requeue(std::string_view id, std::string_view owner) {
  Lock lock(mutex_);
  find_owned(id, owner);
  // Only states change, but the contents must be loaded, since the whole record is written.
  Entry& e = with_contents(lock, id);
  refuse_running(e.head);
  // Settled before the loop, which changes the very states it looks at.
  bool all_done = !e.pages.empty() &&
                  std::all_of(e.pages.begin(), e.pages.end(), [](const PageState& p) { return p.state == JobState::Done; });
  e.head.state = JobState::Queued;
  e.head.error.reset();
  for (auto& p : e.pages) {
    if (all_done || p.state != JobState::Done) {
      p.state = JobState::Queued;
      p.error.reset();
    }
  }
  e.head.done_pages = done_count(e.pages);
  changed(e);
  JobSnapshot snapshot = snapshot_of(e);
  lock.unlock();
  write_now(id, snapshot.version());
  // After the write, so a requeue that could not be saved wakes nobody.
  wake();
  return snapshot.record();
}

// Queues the job for one page, even one already done; the other pages keep their states.
JobRecord JobStore::requeue_page(std::string_view id, std::string_view owner, uint32_t index) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  refuse_running(e.head);
  // Throws for an unknown page before any field has changed.
  PageState& page = e.pages[page_position(e.pages, index)];
  e.head.state = JobState::Queued;
  e.head.error.reset();
  page.state = JobState::Queued;
  page.error.reset();
  e.head.done_pages = done_count(e.pages);
  changed(e);
  JobSnapshot snapshot = snapshot_of(e);
  lock.unlock();
  write_now(id, snapshot.version());
  wake();
  return snapshot.record();
}

// Replaces the page's text and leaves its lines as they are. A later edit_block on the page
// rebuilds the text from the lines and so drops what was set here.
JobSnapshot JobStore::edit_page_text(std::string_view id, std::string_view owner, uint32_t index, std::string new_text,
                                     const Meanwhile& meanwhile) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  refuse_running(e.head);
  size_t i = page_position(e.pages, index);
  // A copy, because snapshots may share the old page.
  auto page = std::make_shared<PageContent>(*e.contents->pages[i]);
  page->text = std::move(new_text);
  // The same state on both sides, as only the contents differ.
  long long delta = page_change_bytes(*e.contents, i, e.pages[i], e.pages[i], *page);
  if (static_cast<long long>(e.doc_bytes) + delta + static_cast<long long>(kSizeSlack) >
      static_cast<long long>(kMaxRecordBytes)) {
    throw StoreError(StoreError::TooLarge);
  }
  auto contents = std::make_shared<JobContents>(*e.contents);
  contents->pages[i] = std::move(page);
  // The job text is made from the pages again, so a text set by set_text is given up.
  contents->text.reset();
  e.contents = std::move(contents);
  e.doc_bytes = static_cast<size_t>(static_cast<long long>(e.doc_bytes) + delta);
  changed(e);
  JobSnapshot snapshot = snapshot_of(e);
  lock.unlock();
  // Runs meanwhile alongside the write, with the same snapshot the caller gets back.
  write_now(snapshot, meanwhile);
  return snapshot;
}

JobSnapshot JobStore::edit_block(std::string_view id, std::string_view owner, uint32_t index,
                                 std::string_view block_id, std::string new_text, const Meanwhile& meanwhile) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  refuse_running(e.head);
  if (e.head.state != JobState::Done) throw StoreError(StoreError::Io, std::string(kNotDoneRefusal));
  // Covers a missing page as well as a missing block, both reported as NotFound.
  if (!has_block(e.pages, *e.contents, index, block_id)) throw StoreError(StoreError::NotFound);
  size_t i = page_position(e.pages, index);
  auto page = std::make_shared<PageContent>(*e.contents->pages[i]);
  if (page->lines.is_array()) {
    for (auto& element : page->lines) {
      // Every block with this id gets the text, if the page has more than one.
      if (is_text_block(element, block_id)) element["text"] = new_text;
    }
    // Rebuilt from all the page's blocks, so that text and lines agree.
    page->text = block_text(page->lines);
  }
  long long delta = page_change_bytes(*e.contents, i, e.pages[i], e.pages[i], *page);
  if (static_cast<long long>(e.doc_bytes) + delta + static_cast<long long>(kSizeSlack) >
      static_cast<long long>(kMaxRecordBytes)) {
    throw StoreError(StoreError::TooLarge);
  }
  auto contents = std::make_shared<JobContents>(*e.contents);
  contents->pages[i] = std::move(page);
  contents->text.reset();
  e.contents = std::move(contents);
  e.doc_bytes = static_cast<size_t>(static_cast<long long>(e.doc_bytes) + delta);
  changed(e);
  JobSnapshot snapshot = snapshot_of(e);
  lock.unlock();
  write_now(snapshot, meanwhile);
  return snapshot;
}

// Sets the job's text as a whole, apart from its pages. It holds until a page is stored or edited,
// which brings back the text made from the pages.
JobRecord JobStore::set_text(std::string_view id, std::string new_text) {
  Lock lock(mutex_);
  Entry& e = with_contents(lock, id);
  // Both sides count the quotes, so the difference is exact: from "ab" to "abcd" is 6 - 4 = 2
  // bytes.
  long long delta = static_cast<long long>(json_string_bytes(new_text)) - text_bytes(*e.contents);
  if (static_cast<long long>(e.doc_bytes) + delta + static_cast<long long>(kSizeSlack) >
      static_cast<long long>(kMaxRecordBytes)) {
    throw StoreError(StoreError::TooLarge);
  }
  auto contents = std::make_shared<JobContents>(*e.contents);
  contents->text = std::make_shared<const std::string>(std::move(new_text));
  e.contents = std::move(contents);
  e.doc_bytes = static_cast<size_t>(static_cast<long long>(e.doc_bytes) + delta);
  changed(e);
  JobSnapshot snapshot = snapshot_of(e);
  lock.unlock();
  write_now(id, snapshot.version());
  return snapshot.record();
}

}  // namespace jobs
