/*
 * Keeps books, each a title, catalog data and an ordered list of OCR job ids, in memory and in one
 * folder per book under the root. Opening the store loads the folders into books_; later changes
 * are checked, applied to the record under mutex_, stamped with a new version and time, and
 * written to book.json. Status, page counts and progress are not stored but worked out on each
 * read from the job store's summaries. Review and preview load the full jobs instead and flatten
 * their pages into one sequence. Cover changes also hold cover_mutex_, taken before mutex_.
 */
#include "books.hpp"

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
#include <openssl/evp.h>

#include "files.hpp"
#include "log.hpp"
#include "runner.hpp"
#include "text.hpp"

namespace books {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kelsa_ocr_lib::books";
constexpr std::string_view kIdPrefix = "book_";
// Counted in code points by char_count, not in bytes, so a title in Chinese or Tibetan gets the
// same 240 as one in ASCII. It bounds book titles and contents titles alike.
constexpr size_t kMaxTitleChars = 240;
constexpr size_t kMaxTocEntries = 200;
// Unlike kMaxTocEntries, which makes a longer saved list an error, this limit just ends the
// collection in auto_toc: the first 200 headings are kept.
constexpr size_t kMaxAutoToc = 200;

}  // namespace

// ---------------------------------------------------------------------------
// Errors

BookError::BookError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {
  // The shown text is built once, here. A Message is already worded for the reader and stays as it
  // is, a Storage detail gets a prefix, and NotFound has one fixed text whatever the detail.
  switch (kind_) {
    case NotFound: display_ = std::string(kNotFoundText); break;
    case Message: display_ = detail_; break;
    case Storage: display_ = fmt::format("存储错误：{}", detail_); break;
  }
}

BookError BookError::from_errno(int errnum) { return storage(text::os_error(errnum)); }

// ---------------------------------------------------------------------------
// Ids

std::string new_book_id() { return std::string(kIdPrefix) + text::uuid_v4_hex(); }

// The id doubles as a folder name under the root, so this test is what keeps paths inside it:
// after the prefix only ASCII letters and digits pass, which rules out "/" and ".". "book_" alone
// fails, as does "book_../x"; the length is otherwise free, not tied to the 32 digits new_book_id
// makes.
bool is_book_id(std::string_view text) {
  if (text.size() <= kIdPrefix.size() || text.substr(0, kIdPrefix.size()) != kIdPrefix) return false;
  for (char ch : text.substr(kIdPrefix.size())) {
    bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// The two names must stay the same as kCoverNames: set_cover records one of those, and read_record
// drops any name this test refuses.
bool is_cover_name(std::string_view name) { return name == "cover.jpg" || name == "cover.png"; }

// ---------------------------------------------------------------------------
// JSON forms

json::Ordered toc_ordered(const TocNode& node) {
  // The ordered form, used for book.json and for book replies, gives the members in the order they
  // are added here. The toc_value overloads build the plain form for the review payload.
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

// The counterpart of read_record: a member added here also needs a place in kRecordMembers,
// RecordMember and the switch there, or it is skipped on loading and gone after the next write.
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
  // An empty list is written as [], a missing one not at all. The difference matters: an empty
  // contents list still counts as edited in book_review_payload.
  if (r.toc) {
    json::Ordered arr = json::Ordered::array();
    for (const auto& n : *r.toc) arr.push_back(toc_ordered(n));
    o["toc"] = std::move(arr);
  }
  return json::pretty(o);
}

namespace {


// The position of a name is its case in the switch of read_node and its bit in the seen mask.
// read_toc_node uses the same positions for its own seen array, so the order must not change in
// one place alone.
constexpr std::string_view kTocMembers[] = {"title", "level", "pageNumber"};

TocNode read_node(json::Reader& r) {
  TocNode n;
  uint32_t seen = 0;
  r.begin_object("struct TocNode");
  std::string key;
  while (r.next_member(key)) {
    int i = json::member_index(key, kTocMembers);
    // Unknown members are passed over rather than refused, so a record with extra members still
    // loads. They have no place in the struct and are not written back.
    if (i < 0) {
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
  // Bits 0 to 2 stand for title, level and pageNumber: all three must have been seen.
  json::require_members(r, seen, 0b111, kTocMembers);
  return n;
}

// Must run in step with RecordMember: the index found here is cast to that enum, so a name
// inserted in one list only would send values to the wrong fields.
constexpr std::string_view kRecordMembers[] = {"id",          "title",      "mode",      "createdAt", "updatedAt",
                                               "jobIds",      "version",    "archivedAt", "author",    "publisher",
                                               "publishedAt", "language",   "cover",     "toc"};
enum RecordMember {
  R_Id, R_Title, R_Mode, R_Created, R_Updated, R_JobIds, R_Version,
  R_Archived, R_Author, R_Publisher, R_Published, R_Language, R_Cover, R_Toc
};
// The members a record cannot do without. The version and everything after it may be absent, in
// which case the field keeps the value BookRecord starts with.
constexpr uint32_t kRequiredRecordMembers = (1u << R_Id) | (1u << R_Title) | (1u << R_Mode) | (1u << R_Created) |
                                            (1u << R_Updated) | (1u << R_JobIds);

}  // namespace

// Parses a book.json. Malformed content surfaces as json::Error, which load_existing turns into a
// skipped book. Only the form is checked here; whether the id fits the folder and the title has
// text is left to the caller.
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
        // A foreign name costs the book only its cover: the record itself still loads.
        if (rec.cover && !is_cover_name(*rec.cover)) rec.cover.reset();
        break;
      case R_Toc:
        // Three cases are kept apart: null, like an absent member, means no saved contents list;
        // [] means a saved list that is empty; anything else is read node by node.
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

uint32_t node_u32(const json::Value& v) {
  // Accepts whole numbers from 0 to 4294967295. -1 and 4294967296 are reported as an invalid
  // value, while 1.5 or "1" fall through to the invalid type error below.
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

// Reads a contents entry that has already been parsed, unlike read_node, which works on the raw
// text of book.json. Two forms are accepted: an object with the three members, where others are
// ignored, or an array in the fixed order title, level, page, such as ["Intro", 1, 5]. Ranges are
// not checked here; checked_toc does that.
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
    // Runs after all members are read and goes in the order of kTocMembers, so with several
    // missing the title is named first.
    for (size_t i = 0; i < 3; ++i) {
      if (!seen[i]) throw json::Error(fmt::format("missing field `{}`", kTocMembers[i]));
    }
    return n;
  }
  if (value.is_array()) {
    if (value.size() != 3) {
      throw json::Error(fmt::format("invalid length {}, expected struct TocNode with 3 elements", value.size()));
    }
    // Elements of a braced list are evaluated from left to right, so the first wrong element is
    // the one reported.
    return {node_title(value[0]), node_u32(value[1]), node_u32(value[2])};
  }
  invalid_type(value, "struct TocNode");
}

// ---------------------------------------------------------------------------
// Summaries

namespace {

// Turns a fraction into whole percent: 0.125 gives 12.5, rounded to 13. Values outside 0 to 1 are
// clamped to 0 or 100. NaN has to be caught first, since clamp would let it through and converting
// it to an integer is undefined.
uint32_t percent(double fraction) {
  if (std::isnan(fraction)) return 0;
  double p = std::round(fraction * 100.0);  // halves away from zero
  return static_cast<uint32_t>(std::clamp(p, 0.0, 100.0));
}

// Sums up the files' states in one word; the order of the tests is the order of precedence. Work
// under way hides everything else, so one running and one missing file give "processing", and a
// missing file outranks a failed one. "completed" is what remains when none of the listed states
// occurs.
std::string_view book_status(const std::vector<BookFile>& files) {
  if (files.empty()) return "empty";
  auto any = [&](std::string_view s) {
    return std::any_of(files.begin(), files.end(), [&](const BookFile& f) { return f.status == s; });
  };
  if (any("running")) return "processing";
  if (any("queued")) return "queued";
  if (any("missing")) return "partial";
  if (any("failed")) return "failed";
  if (any("cancelled")) return "cancelled";
  return "completed";
}

}  // namespace

// The index holds pointers into the given vector, so that vector must outlive it and must not be
// changed meanwhile. If an id occurred twice, the first summary would win.
JobIndex index_jobs(const std::vector<jobs::JobSummary>& jobs) {
  JobIndex index;
  index.reserve(jobs.size());
  for (const auto& s : jobs) index.emplace(s.id, &s);
  return index;
}

// Builds an index for a single book. For many books, build the index once and call
// public_book_from_index, as list does, so the jobs are not indexed again for each one.
PublicBook public_book(const BookRecord& record, const std::vector<jobs::JobSummary>& jobs) {
  return public_book_from_index(record, index_jobs(jobs));
}

// Joins a record with the job summaries. Each job id yields one entry, in the book's order, even
// when the owner's job list no longer has it, so the number of files equals the number of ids.
PublicBook public_book_from_index(const BookRecord& record, const JobIndex& index) {
  PublicBook b;
  b.files.reserve(record.job_ids.size());
  uint32_t next_page = 1;
  // Page ranges run through the whole book and are given only as long as every earlier file's
  // length is known. With files of 10 and 5 pages the ranges are 1-10 and 11-15. After a file that
  // is missing or has no pages yet, this turns false for good, and later files get no range, since
  // their first page cannot be known.
  bool numbering = true;
  uint64_t page_sum = 0;
  uint64_t done_sum = 0;
  for (size_t i = 0; i < record.job_ids.size(); ++i) {
    const std::string& id = record.job_ids[i];
    BookFile f;
    f.job_id = id;
    f.order = static_cast<uint32_t>(i + 1);
    auto it = index.find(id);
    if (it != index.end()) {
      const jobs::JobSummary& s = *it->second;
      f.file_name = s.name;
      f.mode = s.mode;
      f.error = s.error;
      f.status = std::string(jobs::to_string(s.state));
      f.done_pages = s.done_pages;
      f.page_count = s.total_pages;
      f.progress = percent(s.progress);
      if (numbering && s.total_pages > 0) {
        f.start_page = next_page;
        f.end_page = next_page + s.total_pages - 1;
        next_page += s.total_pages;
      } else if (s.total_pages == 0) {
        numbering = false;
      }
    } else {
      f.file_name = std::string(kMissingFileName);
      // The job's own mode cannot be looked up, but attach lets in only jobs of the book's mode,
      // so the book's mode stands in for it.
      f.mode = record.mode;
      f.status = "missing";
      numbering = false;
    }
    // The sums take in files without a page range too; they are 64 bits wide so that adding 32-bit
    // counts cannot wrap before the clamp below.
    page_sum += f.page_count;
    done_sum += f.done_pages;
    b.files.push_back(std::move(f));
  }

  b.id = record.id;
  b.title = record.title;
  b.mode = record.mode;
  b.status = std::string(book_status(b.files));
  b.file_count = b.files.size();
  // Sums of 32-bit counts, kept in 32 bits as the reply declares them.
  b.page_count = static_cast<uint32_t>(std::min<uint64_t>(page_sum, UINT32_MAX));
  b.done_pages = static_cast<uint32_t>(std::min<uint64_t>(done_sum, UINT32_MAX));
  // Rounds down, so 199 of 200 pages show 99 and 100 appears only when all pages are done. The
  // product is taken in 64 bits because 100 times a 32-bit count may not fit in 32. A book without
  // pages shows 0 instead of dividing by zero.
  b.progress = b.page_count == 0 ? 0 : static_cast<uint32_t>(uint64_t{b.done_pages} * 100 / b.page_count);
  b.created_at = record.created_at;
  b.updated_at = record.updated_at;
  b.archived_at = record.archived_at;
  b.author = record.author;
  b.publisher = record.publisher;
  b.published_at = record.published_at;
  b.language = record.language;
  b.cover = record.cover;
  b.toc = record.toc;
  return b;
}

// The form of a book in replies: the stored fields plus the computed status, counts and files.
// Absent optionals are left out, so a reader must test for the member and not for null.
json::Ordered to_ordered(const PublicBook& b) {
  json::Ordered o = json::Ordered::object();
  o["id"] = b.id;
  o["title"] = b.title;
  o["mode"] = std::string(jobs::to_string(b.mode));
  o["status"] = b.status;
  o["progress"] = b.progress;
  o["fileCount"] = b.file_count;
  o["pageCount"] = b.page_count;
  o["donePages"] = b.done_pages;
  o["createdAt"] = b.created_at;
  o["updatedAt"] = b.updated_at;
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
  };
  put("archivedAt", b.archived_at);
  put("author", b.author);
  put("publisher", b.publisher);
  put("publishedAt", b.published_at);
  put("language", b.language);
  put("cover", b.cover);
  if (b.toc) {
    json::Ordered arr = json::Ordered::array();
    for (const auto& n : *b.toc) arr.push_back(toc_ordered(n));
    o["toc"] = std::move(arr);
  }
  json::Ordered files = json::Ordered::array();
  for (const auto& f : b.files) {
    json::Ordered e = json::Ordered::object();
    e["jobId"] = f.job_id;
    e["order"] = f.order;
    e["fileName"] = f.file_name;
    e["mode"] = std::string(jobs::to_string(f.mode));
    e["status"] = f.status;
    e["progress"] = f.progress;
    e["donePages"] = f.done_pages;
    e["pageCount"] = f.page_count;
    if (f.start_page) e["startPage"] = *f.start_page;
    if (f.end_page) e["endPage"] = *f.end_page;
    if (f.error) e["error"] = *f.error;
    files.push_back(std::move(e));
  }
  o["files"] = std::move(files);
  return o;
}

std::string to_json(const PublicBook& book) { return json::compact(to_ordered(book)); }

std::string to_json(const std::vector<PublicBook>& books) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& b : books) arr.push_back(to_ordered(b));
  return json::compact(arr);
}

// ---------------------------------------------------------------------------
// Argument rules

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char ch : text) {
    // Continuation bytes of UTF-8 have the form 10xxxxxx and are not counted, which leaves one
    // count per code point: "é" is two bytes but adds 1.
    if ((ch & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Trims before counting, so white space at the ends does not use up the limit and a title of
// blanks alone is refused as empty. The trimmed text is what gets stored.
std::string checked_title(std::string_view title) {
  std::string_view t = text::trim(title);
  size_t n = char_count(t);
  if (n == 0 || n > kMaxTitleChars) throw BookError::message("书名不能为空且不能超过 240 个字符");
  return std::string(t);
}

// Blank text is treated as absent, so clearing a field in a form removes it from the record rather
// than storing an empty string. The label names the field in the error message.
std::optional<std::string> optional_text(const std::optional<std::string>& value, size_t limit,
                                         std::string_view label) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  if (char_count(t) > limit) throw BookError::message(fmt::format("{}不能超过 {} 个字符", label, limit));
  return std::string(t);
}

// Returns a cleaned copy and leaves the input alone. The text fields are trimmed and may become
// absent; the language must be one of the four codes exactly, so " zh" or an empty string is an
// error, while an absent language is fine.
Catalog checked_catalog(const Catalog& raw) {
  Catalog c;
  c.author = optional_text(raw.author, 120, "作者");
  c.publisher = optional_text(raw.publisher, 120, "出版社");
  c.published_at = optional_text(raw.published_at, 40, "出版信息");
  if (raw.language) {
    const std::string& l = *raw.language;
    if (l != "bo" && l != "zh" && l != "en" && l != "und") throw BookError::message("文种只能是 bo / zh / en / und");
  }
  c.language = raw.language;
  return c;
}

// Checks the whole list before anything is stored, so one bad entry refuses all of it. No list
// stays no list and an empty list stays an empty list; save_toc depends on that difference. Levels
// run from 1 to 6 and pages from 1 up; an upper page limit is not tested, nor whether the entries
// are in page order.
std::optional<std::vector<TocNode>> checked_toc(const std::optional<std::vector<TocNode>>& toc) {
  if (!toc) return std::nullopt;
  if (toc->size() > kMaxTocEntries) throw BookError::message("目录不能超过 200 条");
  std::vector<TocNode> out;
  out.reserve(toc->size());
  for (const auto& n : *toc) {
    std::string_view t = text::trim(n.title);
    if (t.empty() || char_count(n.title) > kMaxTitleChars) {
      throw BookError::message("目录标题不能为空且不能超过 240 字");
    }
    if (n.level == 0 || n.level > 6 || n.page_number == 0) throw BookError::message("目录层级或页码无效");
    out.push_back({std::string(t), n.level, n.page_number});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Files

namespace {

using files::Fd;

// The whole file, or the error number.
int read_whole(const fs::path& path, std::string& out) {
  out.clear();
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return errno;
  struct stat st;
  // The size is only a hint for the reservation. The loop below reads until the end of the file,
  // so a file that grows or reports size 0 is still read in full.
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal cut the call short before any byte was read; the read is simply tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string base64(std::string_view bytes) {
  // Whole groups of three bytes per block, so the blocks join without padding between them.
  constexpr size_t kChunk = 3 * 1024 * 1024;
  std::string out;
  // Four characters for every three bytes begun: 5 bytes need 8 characters.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::string block;
  for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - pos);
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte; its return value leaves the
    // NUL out, so only the characters are appended. It takes its length as an int, which a block
    // of 3 MiB always fits.
    block.resize(4 * ((n + 2) / 3) + 1);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data() + pos), static_cast<int>(n));
    out.append(block.data(), static_cast<size_t>(written));
  }
  return out;
}

// Counts a version of 0 as 1, so the first change gives 2, the same as for a book that create
// wrote with version 1. At the highest value it stays put instead of wrapping round to 0.
uint32_t next_version(uint32_t version) {
  uint32_t base = std::max<uint32_t>(version, 1);
  return base == UINT32_MAX ? base : base + 1;
}

// To be called after a change and before persist, so that the file carries the new version and
// time. The time also decides the book's place in list.
void stamp(BookRecord& r) {
  r.version = next_version(r.version);
  r.updated_at = jobs::now_iso();
}

}  // namespace

// ---------------------------------------------------------------------------
// The store

BookStore::BookStore(fs::path root) : root_(std::move(root)) {}

// Throws when the root cannot be created or listed. A damaged book inside it does not stop the
// opening: load_existing logs it and goes on.
std::shared_ptr<BookStore> BookStore::open(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw BookError::from_errno(ec.value());
  std::shared_ptr<BookStore> store(new BookStore(root));
  store->load_existing();
  return store;
}

void BookStore::load_existing() {
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) throw BookError::from_errno(errno);
  std::map<std::string, BookRecord, std::less<>> loaded;
  std::string bytes;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be cleared before each call. The value is saved before closedir, which may change it.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) throw BookError::from_errno(err);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Symbolic links are not followed, so a link to a folder elsewhere is not taken for a book.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!is_book_id(name)) continue;
    fs::path book_dir = root_ / name;
    fs::path file = book_dir / "book.json";
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;

    bool valid = false;
    BookRecord record;
    if (read_whole(file, bytes) == 0) {
      try {
        record = read_record(bytes);
        // The id inside the file must equal the folder's name: the folder name becomes the map
        // key, while persist finds the folder through the record's id. A copied folder with
        // another name is therefore skipped, not loaded as a second book.
        valid = is_book_id(record.id) && !text::is_blank(record.title) && record.id == name;
      } catch (const json::Error&) {
        valid = false;
      }
    }
    if (!valid) {
      logging::warn(kLogTarget, "跳过损坏的书籍索引", {{"dir", text::lossy_utf8(book_dir.string())}});
      continue;
    }
    loaded.emplace(name, std::move(record));
  }
  std::lock_guard lock(mutex_);
  // The map is filled aside and put in place in one step, so a failure while reading the root
  // leaves books_ untouched.
  books_ = std::move(loaded);
}

// Writes the record to its folder, creating that if needed, and throws a BookError on failure. The
// temporary name is the same for each write of a book, so two writes of one book must not overlap:
// the callers hold mutex_, or, in create, the book is not yet known to anyone else.
void BookStore::persist(const BookRecord& record) const {
  fs::path dir = book_dir(record.id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw BookError::from_errno(ec.value());
  std::string bytes;
  // Turning the record into text can fail as well; rethrown as a storage error, it reaches the
  // callers as the same type as a failed write.
  try {
    bytes = to_document(record);
  } catch (const std::exception& e) {
    throw BookError::storage(e.what());
  }
  fs::path tmp = dir / fmt::format(".book-{}.tmp", record.id);
  if (int err = files::replace_atomically(dir / "book.json", tmp, bytes, {.remove_temp_on_failure = false})) {
    throw BookError::from_errno(err);
  }
}

// Returns a copy, so the caller can go on working with it without the lock. It does not follow
// later changes.
std::optional<BookRecord> BookStore::record(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = books_.find(id);
  if (it == books_.end()) return std::nullopt;
  return it->second;
}

std::optional<PublicBook> BookStore::get(std::string_view id, const jobs::JobStore& jobs,
                                         std::string_view owner) const {
  std::lock_guard lock(mutex_);
  auto it = books_.find(id);
  if (it == books_.end()) return std::nullopt;
  // The temporary job list lives until the reply is built, which is as long as the index inside
  // public_book needs it.
  return public_book(it->second, jobs.list(owner));
}

// Works on a copy of the record, so mutex_ is free while the jobs are loaded. The jobs come in the
// book's order, but those that cannot be read are left out, so the result may be shorter than the
// list of ids and its positions need not match.
std::vector<jobs::JobRecord> BookStore::load_jobs(std::string_view id, const jobs::JobStore& jobs,
                                                  std::string_view owner) const {
  std::optional<BookRecord> copy = record(id);
  if (!copy) throw BookError::not_found();
  std::vector<jobs::JobRecord> out;
  out.reserve(copy->job_ids.size());
  for (const auto& job_id : copy->job_ids) {
    try {
      out.push_back(jobs.get(job_id, owner));
    } catch (const jobs::StoreError&) {
      // Cleared or another owner's job: the book shows it as missing.
    }
  }
  return out;
}

// The common path for changes to a single field or a few: find, change, stamp and write, all under
// one lock, so that files are written in the order of the versions. The change runs with mutex_
// held; callers check their input and take any slow step before calling.
void BookStore::mutate(std::string_view id, const Change& change) {
  std::lock_guard lock(mutex_);
  auto it = books_.find(id);
  if (it == books_.end()) throw BookError::not_found();
  change(it->second);
  stamp(it->second);
  BookRecord copy = it->second;
  persist(copy);
}

PublicBook BookStore::create(std::string_view title, jobs::OcrMode mode) {
  BookRecord r;
  r.title = checked_title(title);
  std::string now = jobs::now_iso();
  r.id = new_book_id();
  r.mode = mode;
  r.created_at = now;
  r.updated_at = now;
  r.version = 1;
  // Not yet in the map, so nobody else can write it: written before the lock.
  persist(r);
  // Built before the record is moved into the map below. A new book has no files, so an empty job
  // list is enough and the reply shows the status "empty".
  PublicBook reply = public_book(r, {});
  {
    std::lock_guard lock(mutex_);
    books_.emplace(r.id, std::move(r));
  }
  return reply;
}

void BookStore::rename(std::string_view id, std::string_view title) {
  std::string t = checked_title(title);
  mutate(id, [&](BookRecord& r) { r.title = t; });
}

// Replaces all four fields together: one that is absent in the given catalog is cleared in the
// record, not kept. A caller that wants to change one field must send the others along.
void BookStore::update_catalog(std::string_view id, const Catalog& catalog) {
  Catalog c = checked_catalog(catalog);
  mutate(id, [&](BookRecord& r) {
    r.author = c.author;
    r.publisher = c.publisher;
    r.published_at = c.published_at;
    r.language = c.language;
  });
}

// No list removes the saved one, after which review offers the automatic list again. An empty list
// is kept as an edited one without entries.
void BookStore::save_toc(std::string_view id, const std::optional<std::vector<TocNode>>& toc) {
  auto checked = checked_toc(toc);
  mutate(id, [&](BookRecord& r) { r.toc = checked; });
}

void BookStore::set_archived(std::string_view id, bool archived) {
  mutate(id, [&](BookRecord& r) {
    if (archived) {
      // Archiving a book that is already archived sets the time anew. Either direction counts as a
      // change, so the book gets a new version and moves up in list.
      r.archived_at = jobs::now_iso();
    } else {
      r.archived_at.reset();
    }
  });
}

void BookStore::remove(std::string_view id) {
  {
    std::lock_guard lock(mutex_);
    if (books_.find(id) == books_.end()) throw BookError::not_found();
  }
  {
    std::lock_guard lock(mutex_);
    auto it = books_.find(id);
    if (it != books_.end()) books_.erase(it);
  }
  // Only a stored book's id reaches here, so the folder lies inside the root.
  fs::path dir = book_dir(id);
  std::error_code ec;
  // A folder that is already gone, or a symbolic link in its place, ends the call without an error
  // and without deleting anything; the status is taken from the link itself, not from its target.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  fs::remove_all(dir, ec);
  if (ec) throw BookError::from_errno(ec.value());
}

std::vector<PublicBook> BookStore::list(bool include_archived, const jobs::JobStore& jobs,
                                        std::string_view owner) const {
  std::vector<PublicBook> out;
  {
    std::lock_guard lock(mutex_);
    std::vector<jobs::JobSummary> summaries = jobs.list(owner);
    // One index serves all books. It points into summaries, which therefore has to stay in this
    // scope until the loop is done.
    JobIndex index = index_jobs(summaries);
    out.reserve(books_.size());
    for (const auto& [id, record] : books_) {
      if (!include_archived && record.archived_at) continue;
      out.push_back(public_book_from_index(record, index));
    }
  }
  // Newest first. The times are compared as text, which gives the order in time as long as they
  // all share one fixed format. The sort is stable, so books with equal times keep the map's order
  // by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const PublicBook& a, const PublicBook& b) { return a.updated_at > b.updated_at; });
  return out;
}

void BookStore::attach(std::string_view id, const std::vector<std::string>& job_ids, const jobs::JobStore& jobs,
                       std::string_view owner) {
  if (job_ids.empty()) throw BookError::message("至少选择一个文件任务");
  // The job store's lock is taken and released here, before the books lock.
  std::vector<jobs::JobSummary> summaries = jobs.list(owner);
  std::unordered_map<std::string_view, jobs::OcrMode> modes;
  for (const auto& s : summaries) modes.emplace(s.id, s.mode);

  // The mode is read under a short lock that is dropped again before the checks. It cannot go
  // stale: no method here changes a book's mode after create.
  jobs::OcrMode book_mode;
  {
    std::lock_guard lock(mutex_);
    auto it = books_.find(id);
    if (it == books_.end()) throw BookError::not_found();
    book_mode = it->second.mode;
  }
  // All ids are checked before the first one is added, so a wrong one refuses the whole request.
  // An id that is not in the owner's job list counts as unknown.
  for (const auto& job_id : job_ids) {
    auto m = modes.find(job_id);
    if (m == modes.end()) throw BookError::message("文件任务不存在或不可挂载");
    if (m->second != book_mode) throw BookError::message("文件入口与书籍类型不一致");
  }

  std::lock_guard lock(mutex_);
  // A job belongs to at most one book. The search through the other books and the append below
  // share one lock; with a gap between them, two calls could put the same job into two books. The
  // set holds views into the records, which the lock keeps in place.
  std::unordered_set<std::string_view> elsewhere;
  for (const auto& [other_id, record] : books_) {
    if (other_id == id) continue;
    for (const auto& j : record.job_ids) elsewhere.insert(j);
  }
  for (const auto& job_id : job_ids) {
    if (elsewhere.count(job_id)) throw BookError::message("该文件已在其他书中");
  }
  auto it = books_.find(id);
  // Looked up a second time, since the book may have been removed while the lock was not held.
  if (it == books_.end()) throw BookError::not_found();
  BookRecord& r = it->second;
  bool appended = false;
  for (const auto& job_id : job_ids) {
    // Ids already in the book are skipped, which also covers repeats within the request: for ["a",
    // "a"] the second is found because the first has just been added.
    if (std::find(r.job_ids.begin(), r.job_ids.end(), job_id) != r.job_ids.end()) continue;
    r.job_ids.push_back(job_id);
    appended = true;
  }
  // When the book already had all the files, nothing is written and the version stays the same.
  if (!appended) return;
  stamp(r);
  BookRecord copy = r;
  persist(copy);
}

// A job the book does not list is not an error: nothing is erased, though the book is still
// stamped and written.
void BookStore::detach(std::string_view id, std::string_view job_id) {
  mutate(id, [&](BookRecord& r) { std::erase(r.job_ids, job_id); });
}

void BookStore::reorder(std::string_view id, const std::vector<std::string>& job_ids) {
  std::lock_guard lock(mutex_);
  auto it = books_.find(id);
  if (it == books_.end()) throw BookError::not_found();
  BookRecord& r = it->second;
  std::set<std::string_view> current(r.job_ids.begin(), r.job_ids.end());
  std::set<std::string_view> requested(job_ids.begin(), job_ids.end());
  // The new order must be a rearrangement of the present files. For a book with a and b, [b, a]
  // passes; [a] and [a, b, b] fail by size, and [a, a] has the right size but its set lacks b.
  if (job_ids.size() != current.size() || requested != current) {
    throw BookError::message("文件顺序不完整或有重复");
  }
  // Both sets hold views into strings; those of current point into this list and must not be used
  // after the assignment.
  r.job_ids = job_ids;
  stamp(r);
  BookRecord copy = r;
  persist(copy);
}

// Removes a job from each book that lists it. The ids are gathered first because detach takes the
// lock itself and changes the records. Returns none on success, otherwise the text to show for the
// first failure; books handled before it stay changed and later ones are not tried.
std::optional<std::string> BookStore::detach_everywhere(std::string_view job_id) {
  std::vector<std::string> holders;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : books_) {
      if (std::find(record.job_ids.begin(), record.job_ids.end(), job_id) != record.job_ids.end()) {
        holders.push_back(id);
      }
    }
  }
  for (const auto& id : holders) {
    try {
      detach(id, job_id);
    } catch (const BookError& e) {
      // A book deleted meanwhile no longer lists the job: nothing is left to do there.
      if (e.kind() == BookError::NotFound) continue;
      return e.display();
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Covers

namespace {

constexpr std::string_view kCoverNames[] = {"cover.jpg", "cover.png"};

// Larger covers are refused: the page receives the cover inside one reply,
// and every EPUB of the book carries it.
constexpr uintmax_t kMaxCoverBytes = 20u * 1024 * 1024;

// Whether the chosen file's extension is one a cover may have.
std::optional<std::string_view> cover_name_for(const fs::path& source) {
  std::string name = source.filename().string();
  size_t dot = name.rfind('.');
  // No point, or only a leading one ("".png""): no extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Both spellings of the extension lead to the one stored name, cover.jpg. In set_cover only the
  // presence of a result counts; the stored name comes from the content.
  if (ext == "jpg" || ext == "jpeg") return kCoverNames[0];
  if (ext == "png") return kCoverNames[1];
  return std::nullopt;
}

uint32_t be16(std::string_view b, size_t at) {
  // The bytes go through unsigned char because a plain char may be signed, and 0xFF would then
  // widen to a number with all high bits set. Neither reader checks bounds: the caller makes sure
  // that two, or for be32 four, bytes are there.
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}

uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

// A PNG: its signature, then the header chunk with a size.
bool is_png(std::string_view b) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // The size test comes first and covers all reads after it: 8 bytes of signature, 4 of length, 4
  // of type, then width and height of 4 each make 24. Only this header is looked at, not the
  // picture data.
  return b.size() >= 24 && b.substr(0, 8) == kSignature && be32(b, 8) == 13 && b.substr(12, 4) == "IHDR" &&
         be32(b, 16) > 0 && be32(b, 20) > 0;
}

// A JPEG: the start-of-image marker, then segments up to a frame header with a size.
bool is_jpeg(std::string_view b) {
  if (b.size() < 4 || b.substr(0, 2) != "\xFF\xD8") return false;
  size_t at = 2;
  // Each turn moves on by at least one byte, so the walk ends even on odd input. Four bytes are
  // needed for a marker and its length; running out of them before a frame header means it is not
  // accepted.
  while (at + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return false;
    const unsigned char marker = static_cast<unsigned char>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return false;  // end of image, or data before any frame
    const size_t length = be16(b, at + 2);
    // The frame headers lie in C0 to CF, but three codes of that range are something else: C4
    // holds Huffman tables, C8 is reserved and CC sets up arithmetic coding.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // In a frame header the height is at offset 5 and the width at 7, after marker, length and one
    // byte of precision, so 9 bytes must be present. A height of 0 is refused.
    if (frame) return length >= 8 && at + 9 <= b.size() && be16(b, at + 5) > 0 && be16(b, at + 7) > 0;
    if (length < 2) return false;
    // The length counts its own two bytes but not the marker, which is why less than 2 is
    // impossible. A first segment of length 16 at offset 2 leads to 2 + 2 + 16 = 20.
    at += 2 + length;
  }
  return false;
}

// The cover name for an image, from what its content is: a PNG named .jpg
// is a PNG, whatever its name says.
std::optional<std::string_view> cover_name_for_content(std::string_view bytes) {
  if (is_png(bytes)) return kCoverNames[1];
  if (is_jpeg(bytes)) return kCoverNames[0];
  return std::nullopt;
}

// The page sends only stored ids; anything that could name a folder outside
// the root is refused before any file work.
void require_book_id_form(std::string_view id) {
  if (!is_book_id(id)) throw BookError::not_found();
}

}  // namespace

void BookStore::set_cover(std::string_view id, const fs::path& source) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw BookError::message("封面文件不存在");
  // A quick refusal by name before the file is read. Passing it proves nothing about the content,
  // which is examined once the bytes are in memory.
  if (!cover_name_for(source)) throw BookError::message("封面只支持 JPG 或 PNG");
  require_book_id_form(id);
  // Read once and checked as read: what is stored is what was checked.
  const uintmax_t size = fs::file_size(source, ec);
  if (ec) throw BookError::from_errno(ec.value());
  if (size > kMaxCoverBytes) throw BookError::message("封面图片不能超过 20 MB");
  std::string bytes;
  if (int err = read_whole(source, bytes)) throw BookError::from_errno(err);
  // Tested again on what was really read, since the file may have grown after its size was taken.
  if (bytes.size() > kMaxCoverBytes) throw BookError::message("封面图片不能超过 20 MB");
  std::optional<std::string_view> target = cover_name_for_content(bytes);
  if (!target) throw BookError::message("封面文件不是有效的 JPG 或 PNG 图片");

  // Held to the end of the call, so that two cover changes cannot mix their file steps and leave a
  // record that names the other's file. mutate takes mutex_ inside it; that order has to be kept.
  std::lock_guard cover_lock(cover_mutex_);
  fs::path dir = book_dir(id);
  fs::create_directories(dir, ec);
  if (ec) throw BookError::from_errno(ec.value());
  // Write the copy first, then drop the old covers and move the copy into
  // place: the chosen file may itself be the book's current cover.
  fs::path tmp = dir / fmt::format(".cover-{}.tmp", id);
  if (int err = files::write_file(tmp, bytes, 0666)) {
    fs::remove(tmp, ec);
    throw BookError::from_errno(err);
  }
  // Both names are removed, not only the one about to be replaced: after a change from JPG to PNG
  // the old cover.jpg would otherwise stay behind. A file that is not there is no error here.
  for (auto name : kCoverNames) fs::remove(dir / name, ec);
  if (::rename(tmp.c_str(), (dir / *target).c_str()) != 0) throw BookError::from_errno(errno);
  std::string recorded(*target);
  mutate(id, [&](BookRecord& r) { r.cover = recorded; });
}

void BookStore::clear_cover(std::string_view id) {
  require_book_id_form(id);
  std::lock_guard cover_lock(cover_mutex_);
  std::error_code ec;
  for (auto name : kCoverNames) fs::remove(book_dir(id) / name, ec);
  mutate(id, [](BookRecord& r) { r.cover.reset(); });
}

// Tells two cases apart: a book without a cover gives none, while a cover that is recorded but
// cannot be read is an error. The record decides, not the folder, so a stray image file is not
// shown.
std::optional<std::string> BookStore::cover_data_url(std::string_view id) const {
  std::optional<BookRecord> r = record(id);
  if (!r) throw BookError::not_found();
  if (!r->cover) return std::nullopt;
  const std::string& name = *r->cover;
  std::string bytes;
  if (read_whole(book_dir(id) / name, bytes) != 0) throw BookError::message("封面不存在");
  // The ending is enough to tell the type: set_cover chose the name from the content, and
  // read_record lets only those two names through.
  bool png = name.size() >= 4 && name.compare(name.size() - 4, 4, ".png") == 0;
  return fmt::format("data:{};base64,{}", png ? "image/png" : "image/jpeg", base64(bytes));
}

// ---------------------------------------------------------------------------
// Review and preview

json::Value engine_file(const jobs::JobRecord& job, const fs::path& jobs_root) {
  json::Value pages = json::Value::array();
  for (const auto& p : job.pages) {
    fs::path image = jobs_root / job.id / "pages" / runner::page_file_name(p.index);
    std::error_code ec;
    // A page without an image file gets an empty path rather than being left out, so the page list
    // stays complete.
    bool exists = fs::is_regular_file(image, ec);
    pages.push_back(json::Value{{"blocks", p.lines},
                                {"image", exists ? image.string() : std::string()},
                                {"index", p.index},
                                {"lines", p.lines},
                                {"text", p.text}});
  }
  return json::Value{{"id", job.id},
                     {"mode", std::string(jobs::to_string(job.mode))},
                     {"name", job.name},
                     {"pages", std::move(pages)},
                     {"text", job.text}};
}

namespace {

// Gives a reference, either into the object or to one shared null, so a lookup on a wrong type or
// a missing member needs no special case in the callers. The reference is good only as long as the
// object lives unchanged.
const json::Value& member_or_null(const json::Value& object, const char* key) {
  static const json::Value kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string string_member(const json::Value& object, const char* key) {
  const json::Value& v = member_or_null(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

json::Value flat_value(const FlatPage& p) {
  return json::Value{{"fileName", p.file_name},
                     {"jobId", p.job_id},
                     {"pageIndex", p.page_index},
                     {"pageNumber", p.page_number},
                     {"text", p.text}};
}

// The first `limit` characters of a UTF-8 text.
std::string first_chars(std::string_view s, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts before the first byte of the character after the limit, so a character is never
      // split. For "aéb" and a limit of 2 the cut is at byte 3. Characters are counted as in
      // char_count, so the result keeps to kMaxTitleChars.
      if (count == limit) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

}  // namespace

// Puts the pages of all files into one sequence. page_number counts from 1 through all of them,
// blank pages included, whereas page_index is the page's number within its own job. A file without
// a page array is passed over and uses up no numbers.
std::vector<FlatPage> flatten_pages(const std::vector<json::Value>& files) {
  std::vector<FlatPage> out;
  uint32_t counter = 1;
  for (const auto& file : files) {
    const json::Value& pages = member_or_null(file, "pages");
    if (!pages.is_array()) continue;
    std::string name = string_member(file, "name");
    std::string id = string_member(file, "id");
    for (const auto& page : pages) {
      FlatPage p;
      p.file_name = name;
      p.job_id = id;
      const json::Value& index = member_or_null(page, "index");
      p.page_index = index.is_number_unsigned() ? index.get<uint32_t>() : 0;
      p.page_number = counter++;
      p.text = string_member(page, "text");
      p.blocks = member_or_null(page, "blocks");
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Proposes a contents list from the blocks marked as headings, in reading order. Blocks of an
// unexpected form are passed over, since they come from recognised pages and not from a checked
// list.
std::vector<TocNode> auto_toc(const std::vector<FlatPage>& pages) {
  std::vector<TocNode> out;
  for (const auto& page : pages) {
    if (!page.blocks.is_array()) continue;
    for (const auto& block : page.blocks) {
      const json::Value& kind = member_or_null(block, "kind");
      if (!kind.is_string() || kind.get_ref<const std::string&>() != "heading") continue;
      const json::Value& t = member_or_null(block, "text");
      if (!t.is_string()) continue;
      std::string_view trimmed = text::trim(t.get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      const json::Value& level = member_or_null(block, "level");
      // Stays 1 when the level is missing, negative or not a whole number.
      uint32_t lv = 1;
      if (level.is_number_unsigned()) {
        lv = static_cast<uint32_t>(level.get<uint64_t>());  // its low 32 bits
      } else if (level.is_number_integer() && level.get<int64_t>() >= 0) {
        lv = static_cast<uint32_t>(level.get<int64_t>());
      }
      out.push_back({first_chars(trimmed, kMaxTitleChars), lv, page.page_number});
      if (out.size() == kMaxAutoToc) return out;
    }
  }
  return out;
}

json::Value book_review_payload(const BookRecord& record, const std::vector<json::Value>& files) {
  std::vector<FlatPage> pages = flatten_pages(files);
  json::Value empty_pages = json::Value::array();
  json::Value items = json::Value::array();
  for (const auto& p : pages) {
    // A blank page is listed twice, as a bare number in emptyPages and with its file and index in
    // items, so that it can be found in its own job.
    if (!text::is_blank(p.text)) continue;
    empty_pages.push_back(p.page_number);
    items.push_back(json::Value{{"fileName", p.file_name},
                                {"jobId", p.job_id},
                                {"kind", "empty"},
                                {"pageIndex", p.page_index},
                                {"pageNumber", p.page_number}});
  }
  json::Value candidates = toc_value(auto_toc(pages));
  json::Value review{{"emptyPages", std::move(empty_pages)},
                     {"figures", 0},
                     {"formulas", 0},
                     {"items", std::move(items)},
                     {"scriptJumps", 0},
                     {"skippedPages", json::Value::array()},
                     {"tables", 0}};
  // Must come before candidates is moved into the reply below: without a saved list, the contents
  // are a copy of the candidates. The candidates are sent in either case, and tocSource tells
  // which list toc is.
  json::Value toc = record.toc ? toc_value(*record.toc) : candidates;
  return json::Value{{"candidates", std::move(candidates)},
                     {"review", std::move(review)},
                     {"title", record.title},
                     {"toc", std::move(toc)},
                     {"tocSource", record.toc ? "edited" : "auto"}};
}

json::Value book_preview_payload(const BookRecord& record, const std::vector<json::Value>& files) {
  std::vector<FlatPage> pages = flatten_pages(files);
  // Pointers into pages, which must not be changed from here on.
  std::vector<const FlatPage*> completed;
  for (const auto& p : pages) {
    if (!text::is_blank(p.text)) completed.push_back(&p);
  }
  size_t n = completed.size();
  json::Value sampled = json::Value::array();
  if (n <= 3) {
    for (const auto* p : completed) sampled.push_back(flat_value(*p));
  } else {
    // First, middle and last of the pages with text: for 10 pages the indexes are 0, 4 and 9. From
    // four pages up the three always differ; with three or fewer, all are shown above.
    for (size_t i : {size_t{0}, (n - 1) / 2, n - 1}) sampled.push_back(flat_value(*completed[i]));
  }
  // Taken before sampled is moved into the reply.
  size_t count = sampled.size();
  return json::Value{{"completedPages", n},
                     {"pages", std::move(sampled)},
                     {"sampled", count},
                     {"title", record.title},
                     {"totalPages", pages.size()}};
}

namespace {

// The steps both views share: the jobs, a fresh copy of the record, the
// engine file objects. No lock is held while the objects are built.
template <class Build>
json::Value book_view(const BookStore& store, std::string_view id, const jobs::JobStore& jobs,
                      std::string_view owner, Build build) {
  std::vector<jobs::JobRecord> loaded = store.load_jobs(id, jobs, owner);
  // Read after the jobs, so that title and contents are as fresh as possible. The book may have
  // been removed in the meantime, hence the second test although load_jobs has already found it.
  std::optional<BookRecord> record = store.record(id);
  if (!record) throw BookError::not_found();
  std::vector<json::Value> files;
  files.reserve(loaded.size());
  for (const auto& job : loaded) files.push_back(engine_file(job, jobs.root()));
  return build(*record, files);
}

}  // namespace

json::Value BookStore::review(std::string_view id, const jobs::JobStore& jobs, std::string_view owner) const {
  return book_view(*this, id, jobs, owner, book_review_payload);
}

json::Value BookStore::preview(std::string_view id, const jobs::JobStore& jobs, std::string_view owner) const {
  return book_view(*this, id, jobs, owner, book_preview_payload);
}

size_t BookStore::size() const {
  std::lock_guard lock(mutex_);
  return books_.size();
}

}  // namespace books
