// The review and preview views of a book: its record, its jobs' pages and
// texts as the engine's export and the page's preview read them.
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

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Review and preview

json::Value engine_file(const jobs::JobRecord& job, const fs::path& jobs_root) {
  json::Value pages = json::Value::array();
  for (const auto& p : job.pages) {
    fs::path image = job_paths::page_file(jobs_root / job.id, p.index);
    std::error_code ec;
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
      if (count == limit) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

// --- Script jumps ----------------------------------------------------------
//
// A book page is read line by line, each line in its script (Tibetan,
// Chinese, Latin). A reader given print of another script does not fail: it
// makes up text, and what it makes up looks alike whichever reader it was
// (digits run into brackets and signs, letters of two scripts within one
// word: "321#།# 78", "1813] 978-7", "计放AgaqSSS全sa"). Text read in its own
// script has neither, in however many scripts a page is written.

enum class Script { None, Tibetan, Han, Latin };

Script letter_script(char32_t c) {
  if ((c >= 0x0F40 && c <= 0x0FBC) || (c >= 0x0F20 && c <= 0x0F33)) return Script::Tibetan;
  if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0x20000 && c <= 0x3134F))
    return Script::Han;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7))
    return Script::Latin;
  return Script::None;
}

// Signs no reading of print in these scripts gives beside letters and digits:
// the marks a reader makes of print it does not know.
bool stray_sign(char32_t c) {
  if (c < 0x80) {
    static constexpr std::string_view kStray = R"(#$*<=>@[\]^_`{|}~)";
    return kStray.find(static_cast<char>(c)) != std::string_view::npos;
  }
  return (c >= 0xA1 && c <= 0xBF && c != 0xAB && c != 0xBB && c != 0xB7) || (c >= 0x2020 && c <= 0x2023) ||
         (c >= 0x2030 && c <= 0x203A && c != 0x2032 && c != 0x2033) || c == 0xFFFD;
}

// Whether a word (no white space in it) is garbled: it holds a stray sign, or
// letters of two scripts (Chinese text writes Latin names and abbreviations
// into its words, so Han with fewer Latin letters than characters is fine).
bool garbled_word(std::u32string_view word) {
  size_t tibetan = 0, han = 0, latin = 0;
  for (char32_t c : word) {
    if (stray_sign(c)) return true;
    switch (letter_script(c)) {
      case Script::Tibetan: ++tibetan; break;
      case Script::Han: ++han; break;
      case Script::Latin: ++latin; break;
      case Script::None: break;
    }
  }
  if (tibetan && (han || latin)) return true;
  return han && latin > han;
}

// Share of a garbled reading's characters from which a block is a script jump.
constexpr double kGarbledShare = 0.25;

bool garbled_text(std::string_view s) {
  size_t all = 0, garbled = 0;
  std::u32string word;
  auto end_word = [&] {
    if (!word.empty() && garbled_word(word)) garbled += word.size();
    all += word.size();
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = text::decode_utf8(s, i, cp);
    if (len == 0) cp = 0xFFFD, len = 1;
    i += len;
    if (text::is_white_space(cp))
      end_word();
    else
      word.push_back(cp);
  }
  end_word();
  return all > 0 && static_cast<double>(garbled) >= kGarbledShare * static_cast<double>(all);
}

// Whether a page holds a block (or, without blocks, a text) that is a script jump.
bool has_script_jump(const FlatPage& page) {
  if (!page.blocks.is_array()) return garbled_text(page.text);
  for (const auto& block : page.blocks) {
    const json::Value& t = member_or_null(block, "text");
    if (t.is_string() && garbled_text(t.get_ref<const std::string&>())) return true;
  }
  return false;
}

json::Value review_item(const FlatPage& p, const char* kind) {
  return json::Value{{"fileName", p.file_name},
                     {"jobId", p.job_id},
                     {"kind", kind},
                     {"pageIndex", p.page_index},
                     {"pageNumber", p.page_number}};
}

}  // namespace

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
      // A garbled reading (a script jump) is no title, however large it was printed.
      if (trimmed.empty() || garbled_text(trimmed)) continue;
      const json::Value& level = member_or_null(block, "level");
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
  size_t jumps = 0;
  for (const auto& p : pages) {
    if (text::is_blank(p.text)) {
      empty_pages.push_back(p.page_number);
      items.push_back(review_item(p, "empty"));
    } else if (has_script_jump(p)) {
      ++jumps;
      items.push_back(review_item(p, "jump"));
    }
  }
  json::Value candidates = toc_value(auto_toc(pages));
  json::Value review{{"emptyPages", std::move(empty_pages)},
                     {"figures", 0},
                     {"formulas", 0},
                     {"items", std::move(items)},
                     {"scriptJumps", jumps},
                     {"skippedPages", json::Value::array()},
                     {"tables", 0}};
  json::Value toc = record.toc ? toc_value(*record.toc) : candidates;
  return json::Value{{"candidates", std::move(candidates)},
                     {"review", std::move(review)},
                     {"title", record.title},
                     {"toc", std::move(toc)},
                     {"tocSource", record.toc ? "edited" : "auto"}};
}

json::Value book_preview_payload(const BookRecord& record, const std::vector<json::Value>& files) {
  std::vector<FlatPage> pages = flatten_pages(files);
  std::vector<const FlatPage*> completed;
  for (const auto& p : pages) {
    if (!text::is_blank(p.text)) completed.push_back(&p);
  }
  size_t n = completed.size();
  json::Value sampled = json::Value::array();
  if (n <= 3) {
    for (const auto* p : completed) sampled.push_back(flat_value(*p));
  } else {
    for (size_t i : {size_t{0}, (n - 1) / 2, n - 1}) sampled.push_back(flat_value(*completed[i]));
  }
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
json::Value book_view(const BookStore& store, std::string_view id, const jobs::JobStore& jobs, std::string_view owner,
                      Build build) {
  std::vector<jobs::JobRecord> loaded = store.load_jobs(id, jobs, owner);
  std::optional<BookRecord> record = store.record(id);
  if (!record) throw kelsa::Raised(errors::not_found());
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
