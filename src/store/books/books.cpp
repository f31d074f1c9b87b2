// Books: errors, ids, the summaries the page lists and the rules that
// arguments from the page must meet.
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
#include "base/log.hpp"
#include "store/jobs/job_paths.hpp"
#include "base/text.hpp"
#include "store/books/book_internal.hpp"

namespace books {

// ---------------------------------------------------------------------------
// Errors

namespace errors {

kelsa::Error not_found() { return {kelsa::ErrorKind::NotFound, std::string(kNotFoundText)}; }
kelsa::Error failed(std::string text) { return {kelsa::ErrorKind::Failed, std::move(text)}; }

}  // namespace errors

// ---------------------------------------------------------------------------
// Ids

std::string new_book_id() { return std::string(kIdPrefix) + text::uuid_v4_hex(); }

// Checks the prefix, then each byte after it, so one separator, dot or space refuses the whole
// name: "book_a1" passes, "book_a/1" does not.
bool is_book_id(std::string_view text) {
  // The <= also refuses the bare prefix, so at least one character must follow it.
  if (text.size() <= kIdPrefix.size() || text.substr(0, kIdPrefix.size()) != kIdPrefix) return false;
  for (char ch : text.substr(kIdPrefix.size())) {
    bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// The match is exact and case-sensitive: "Cover.jpg", or a name with a folder in front, is
// refused.
bool is_cover_name(std::string_view name) { return name == "cover.jpg" || name == "cover.png"; }

// ---------------------------------------------------------------------------
// Summaries

namespace {

uint32_t percent(double fraction) {
  // NaN has to go first: std::clamp would let it through, and converting it to an integer is
  // undefined.
  if (std::isnan(fraction)) return 0;
  double p = std::round(fraction * 100.0);  // halves away from zero
  // Clamping comes before the cast, since a negative or huge double does not fit uint32_t. 0.125
  // gives 13, 1.7 gives 100.
  return static_cast<uint32_t>(std::clamp(p, 0.0, 100.0));
}

// The order of the tests is the precedence: files that are completed, failed and queued make the
// book "queued". "completed" is what remains when no test matches.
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

JobIndex index_jobs(const std::vector<jobs::JobSummary>& jobs) {
  JobIndex index;
  index.reserve(jobs.size());
  // The keys are views of the summaries' own ids, so the list must outlive the index and stay
  // unchanged. For a repeated id, emplace keeps the first summary.
  for (const auto& s : jobs) index.emplace(s.id, &s);
  return index;
}

PublicBook public_book(const BookRecord& record, const std::vector<jobs::JobSummary>& jobs) {
  return public_book_from_index(record, index_jobs(jobs));
}

// Goes through the record's job ids in order, giving each file its page range while adding up the
// totals, then derives the book's status and progress from the finished file list.
PublicBook public_book_from_index(const BookRecord& record, const JobIndex& index) {
  PublicBook b;
  b.files.reserve(record.job_ids.size());
  uint32_t next_page = 1;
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
      // Page ranges run on from file to file until one has no known length; after that no later
      // file gets a range. Totals of 10, 5, 0 and 8 give 1-10, 11-15, none and none.
      if (numbering && s.total_pages > 0) {
        f.start_page = next_page;
        f.end_page = next_page + s.total_pages - 1;
        next_page += s.total_pages;
      } else if (s.total_pages == 0) {
        numbering = false;
      }
    } else {
      // A job without a summary keeps its place in the order, but its zero counts add nothing to
      // the sums.
      f.file_name = std::string(kMissingFileName);
      f.mode = record.mode;
      f.status = "missing";
      numbering = false;
    }
    page_sum += f.page_count;
    done_sum += f.done_pages;
    b.files.push_back(std::move(f));
  }

  // Copies only the shared head; the record's job ids and version do not reach the summary.
  static_cast<BookHead&>(b) = record;
  b.status = std::string(book_status(b.files));
  b.file_count = b.files.size();
  // Sums of 32-bit counts, kept in 32 bits as the reply declares them.
  b.page_count = static_cast<uint32_t>(std::min<uint64_t>(page_sum, UINT32_MAX));
  b.done_pages = static_cast<uint32_t>(std::min<uint64_t>(done_sum, UINT32_MAX));
  // The product is taken in 64 bits because it could wrap in 32. Division rounds down, unlike
  // percent(): 199 of 200 pages gives 99.
  b.progress = b.page_count == 0 ? 0 : static_cast<uint32_t>(uint64_t{b.done_pages} * 100 / b.page_count);
  return b;
}

// ---------------------------------------------------------------------------
// Argument rules

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char ch : text) {
    // Continuation bytes (10xxxxxx) are skipped, so "书名", six bytes long, counts as 2. The
    // encoding itself is not validated.
    if ((ch & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Trimming comes before counting, so outer white space does not use up the limit and a blank title
// counts as 0.
std::string checked_title(std::string_view title) {
  std::string_view t = text::trim(title);
  size_t n = char_count(t);
  if (n == 0 || n > kMaxTitleChars) throw kelsa::Raised(errors::failed("书名不能为空且不能超过 240 个字符"));
  return std::string(t);
}

std::optional<std::string> optional_text(const std::optional<std::string>& value, size_t limit,
                                         std::string_view label) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  // Blank text becomes none instead of an error, which lets a caller clear a field by sending
  // spaces.
  if (t.empty()) return std::nullopt;
  if (char_count(t) > limit) throw kelsa::Raised(errors::failed(fmt::format("{}不能超过 {} 个字符", label, limit)));
  return std::string(t);
}

Catalog checked_catalog(const Catalog& raw) {
  Catalog c;
  c.author = optional_text(raw.author, 120, "作者");
  c.publisher = optional_text(raw.publisher, 120, "出版社");
  c.published_at = optional_text(raw.published_at, 40, "出版信息");
  // Unlike the texts above, the language is neither trimmed nor emptied to none: "" and " zh" are
  // both refused.
  if (raw.language) {
    const std::string& l = *raw.language;
    if (l != "bo" && l != "zh" && l != "en" && l != "und")
      throw kelsa::Raised(errors::failed("文种只能是 bo / zh / en / und"));
  }
  c.language = raw.language;
  return c;
}

std::optional<std::vector<TocNode>> checked_toc(const std::optional<std::vector<TocNode>>& toc) {
  if (!toc) return std::nullopt;
  // The size is checked before anything is copied, and one bad node below refuses the whole list.
  if (toc->size() > kMaxTocEntries) throw kelsa::Raised(errors::failed("目录不能超过 200 条"));
  std::vector<TocNode> out;
  out.reserve(toc->size());
  for (const auto& n : *toc) {
    std::string_view t = text::trim(n.title);
    if (t.empty() || char_count(n.title) > kMaxTitleChars) {
      throw kelsa::Raised(errors::failed("目录标题不能为空且不能超过 240 字"));
    }
    // Levels run from 1 to 6 and pages start at 1; the page is not compared with the book's length
    // here.
    if (n.level == 0 || n.level > 6 || n.page_number == 0) throw kelsa::Raised(errors::failed("目录层级或页码无效"));
    out.push_back({std::string(t), n.level, n.page_number});
  }
  return out;
}

}  // namespace books
