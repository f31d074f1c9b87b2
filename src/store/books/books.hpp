// Books: records, book.json, the book store and the book views.
//
// A book gathers recognition jobs, by id and in reading order, with catalogue
// data, an optional cover and an optional saved table of contents. Each book
// lives in <root>/<id>/book.json. The store keeps every book in memory behind
// one mutex, the books lock, and rewrites a book's file while that lock is
// held, so each file follows the order of the changes made in memory.
//
// Lock order: the books lock may be held while the job store's lock is taken
// (summaries list the jobs under it); the books lock is never taken while the
// job store's lock is held.
//
// Store operations report failures by throwing a kelsa::Raised holding one of
// the books::errors below, whose message is the text the page shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/books/book_detach.hpp"
#include "store/jobs/jobs.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace books {

// ---------------------------------------------------------------------------
// Records.

struct TocNode {
  std::string title;
  uint32_t level = 0;
  uint32_t page_number = 0;
  bool operator==(const TocNode&) const = default;
};

// What a book's record and its summary share, under the same names in both.
struct BookHead {
  std::string id;
  std::string title;
  jobs::OcrMode mode = jobs::OcrMode::Tibetan;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> author;
  std::optional<std::string> publisher;
  std::optional<std::string> published_at;
  std::optional<std::string> language;
  // "cover.jpg" or "cover.png", relative to the book's folder.
  std::optional<std::string> cover;
  // None: no saved table (the views build one); an empty list is a saved, empty table.
  std::optional<std::vector<TocNode>> toc;
  bool operator==(const BookHead&) const = default;
};

struct BookRecord : BookHead {
  std::vector<std::string> job_ids;
  // Change counter: 1 for a new book; a file without it reads as 0.
  uint32_t version = 0;
  bool operator==(const BookRecord&) const = default;
};

// The catalogue members as update_catalog sets them, all four at once.
struct Catalog {
  std::optional<std::string> author;
  std::optional<std::string> publisher;
  std::optional<std::string> published_at;
  std::optional<std::string> language;
};

// ---------------------------------------------------------------------------
// The failures of the book operations, each a kelsa::Error whose message is
// what the page shows; the operations throw them as a kelsa::Raised.

namespace errors {
// NotFound, "书籍不存在".
kelsa::Error not_found();
// Failed: the text is the whole story ("封面不存在", a refused argument).
kelsa::Error failed(std::string text);
// Os, a disk's failure, worded as the job store's: "存储错误：<strerror> (os
// error N)", the errno kept in os_error().
// folder_moved tells a store whose folder is no longer where it was opened.
using jobs::errors::folder_moved;
using jobs::errors::from_errno;
}  // namespace errors

inline constexpr std::string_view kNotFoundText = "书籍不存在";

// ---------------------------------------------------------------------------
// Ids and JSON forms.

// "book_" followed by 32 lower-case hexadecimal digits of a random v4 UUID.
std::string new_book_id();
// "book_" followed by one or more ASCII letters or digits: the only names the
// store treats as book folders, and so safe to join to its root.
bool is_book_id(std::string_view text);
// "cover.jpg" or "cover.png": the only cover names a record holds, as the
// cover commands write them (any other name in a file reads as no cover).
bool is_cover_name(std::string_view name);

// book.json: the head's members with jobIds and version after updatedAt,
// absent optionals left out, two spaces of indentation, no final line feed.
std::string to_document(const BookRecord& record);
// Reads one book.json strictly; throws json::Error with line and column.
BookRecord read_record(std::string_view bytes);

// The dynamic form of table-of-contents nodes (members sorted: level,
// pageNumber, title), as the engine and the JSON export take them.
json::Value toc_value(const TocNode& node);
json::Value toc_value(const std::vector<TocNode>& nodes);
// One node of a command argument: an object (members by name) or an array of
// the three values in member order. Throws json::Error with the reason.
TocNode read_toc_node(json::Reader& r);
TocNode read_toc_node(const json::Value& value);

// ---------------------------------------------------------------------------
// Summaries: the book as every book command answers it.

struct BookFile {
  std::string job_id;
  uint32_t order = 0;
  std::string file_name;
  jobs::OcrMode mode = jobs::OcrMode::Tibetan;
  std::string status;  // a job state name, or "missing"
  uint32_t progress = 0;
  uint32_t done_pages = 0;
  uint32_t page_count = 0;
  std::optional<uint32_t> start_page;
  std::optional<uint32_t> end_page;
  std::optional<std::string> error;
  bool operator==(const BookFile&) const = default;
};

struct PublicBook : BookHead {
  std::string status;
  uint32_t progress = 0;
  uint64_t file_count = 0;
  uint32_t page_count = 0;
  uint32_t done_pages = 0;
  std::vector<BookFile> files;
  bool operator==(const PublicBook&) const = default;
};

inline constexpr std::string_view kMissingFileName = "文件不可用";

// Builds the summary from the record and the owner's job summaries. Pure.
PublicBook public_book(const BookRecord& record, const std::vector<jobs::JobSummary>& jobs);
// The owner's job summaries by id (pointing into the list), built once when
// many books are summarised from one list.
using JobIndex = std::unordered_map<std::string_view, const jobs::JobSummary*>;
JobIndex index_jobs(const std::vector<jobs::JobSummary>& jobs);
PublicBook public_book_from_index(const BookRecord& record, const JobIndex& index);
// Compact forms: the head's members with the counts after mode and files
// last (a node of the contents: title, level, pageNumber).
std::string to_json(const PublicBook& book);
std::string to_json(const std::vector<PublicBook>& books);

// ---------------------------------------------------------------------------
// Argument rules shared by the commands.

// Characters (Unicode scalar values) of a UTF-8 text.
size_t char_count(std::string_view text);
// Trims a title and checks it is 1 to 240 characters; errors::failed otherwise.
std::string checked_title(std::string_view title);
// None, blank or trimmed text within `limit` characters; errors::failed
// "{label}不能超过 {limit} 个字符" otherwise.
std::optional<std::string> optional_text(const std::optional<std::string>& value, size_t limit, std::string_view label);
// The catalogue rules (author, publisher, publishedAt, language, in that order).
Catalog checked_catalog(const Catalog& raw);
// The table-of-contents rules; titles come back trimmed.
std::optional<std::vector<TocNode>> checked_toc(const std::optional<std::vector<TocNode>>& toc);

// ---------------------------------------------------------------------------
// Review and preview: views of a book built afresh from its jobs.

// One job as the engine and the views take it (members sorted): id, mode,
// name, pages (index, text, lines, blocks, image path or ""), text.
json::Value engine_file(const jobs::JobRecord& job, const std::filesystem::path& jobs_root);

// One page of the whole book, numbered through all its files from 1.
struct FlatPage {
  std::string file_name;
  std::string job_id;
  uint32_t page_index = 0;
  uint32_t page_number = 0;
  std::string text;
  // The engine page object's blocks (its lines value); null when none.
  json::Value blocks;
};

std::vector<FlatPage> flatten_pages(const std::vector<json::Value>& files);
// Heading candidates from the pages' blocks, at most 200; garbled ones left out.
std::vector<TocNode> auto_toc(const std::vector<FlatPage>& pages);
json::Value book_review_payload(const BookRecord& record, const std::vector<json::Value>& files);
json::Value book_preview_payload(const BookRecord& record, const std::vector<json::Value>& files);

// ---------------------------------------------------------------------------
// The store.

class BookStore : public JobDetacher {
 public:
  // A change handed to mutate(). It never fails: callers check their
  // arguments before.
  using Change = std::function<void(BookRecord&)>;

  // Creates the root folder and loads every valid book in it. A damaged one
  // is logged and set aside ("<id>.corrupt"), and the jobs it lists (read
  // leniently; every job when they cannot be read) stay listed for the
  // expiry sweep for as long as the set-aside folder is there. Throws
  // errors::from_errno when the root cannot be created or listed.
  static std::shared_ptr<BookStore> open(const std::filesystem::path& root);
  // What this opening set aside or could not read, one text each for the
  // user, saying where the damaged file now is.
  const std::vector<std::string>& damage_notices() const { return damage_notices_; }

  BookStore(const BookStore&) = delete;
  BookStore& operator=(const BookStore&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path book_dir(std::string_view id) const { return root_ / std::string(id); }

  // Atomically replaces <root>/<id>/book.json (".book-<id>.tmp", fsync,
  // rename, fsync of the folder), creating the folder when missing. Takes no
  // lock itself. Like every write and removal of the store, refused
  // (errors::folder_moved) once the root's path leads elsewhere than to the
  // folder the store opened.
  void persist(const BookRecord& record) const;

  // A copy of the stored record; none when no book has the id.
  std::optional<BookRecord> record(std::string_view id) const;
  // The book's summary with the owner's jobs; none when no book has the id.
  std::optional<PublicBook> get(std::string_view id, const jobs::JobStore& jobs, std::string_view owner) const;
  // The book's jobs in jobIds order, skipping those the job store does not
  // give the owner. Throws NotFound.
  std::vector<jobs::JobRecord> load_jobs(std::string_view id, const jobs::JobStore& jobs, std::string_view owner) const;
  // The change pattern: applies `change` under the books lock, raises the
  // version, stamps updatedAt and writes the record while still holding the
  // lock. A failed write takes the change back: a change told as failed is
  // never written later by the next one.
  void mutate(std::string_view id, const Change& change);

  // Catalogue.
  PublicBook create(std::string_view title, jobs::OcrMode mode);
  void rename(std::string_view id, std::string_view title);
  void update_catalog(std::string_view id, const Catalog& catalog);
  void save_toc(std::string_view id, const std::optional<std::vector<TocNode>>& toc);
  void set_archived(std::string_view id, bool archived);
  // Deletes the record, then the book's folder with all it holds.
  void remove(std::string_view id);
  // Every book (archived ones only when asked), newest updatedAt first.
  std::vector<PublicBook> list(bool include_archived, const jobs::JobStore& jobs, std::string_view owner) const;

  // Membership.
  void attach(std::string_view id, const std::vector<std::string>& job_ids, const jobs::JobStore& jobs,
              std::string_view owner);
  void detach(std::string_view id, std::string_view job_id);
  void reorder(std::string_view id, const std::vector<std::string>& job_ids);
  // Takes a deleted job out of every book; the first failure's text, or none.
  kelsa::Status detach_everywhere(std::string_view job_id) override;
  bool lists_job(std::string_view job_id) const override;

  // Covers.
  void set_cover(std::string_view id, const std::filesystem::path& source);
  void clear_cover(std::string_view id);
  // "data:<type>;base64,<bytes>" of the cover; none when the book has none.
  // Throws errors::not_found, or errors::failed "封面不存在" when the file cannot be read.
  std::optional<std::string> cover_data_url(std::string_view id) const;

  // Review and preview payloads.
  json::Value review(std::string_view id, const jobs::JobStore& jobs, std::string_view owner) const;
  json::Value preview(std::string_view id, const jobs::JobStore& jobs, std::string_view owner) const;

  // For tests and the benchmark: how many books are held.
  size_t size() const;

 private:
  explicit BookStore(std::filesystem::path root);
  void load_existing();
  // One folder of the store: its record when it is a sound book.
  std::optional<BookRecord> load_folder(const std::string& name);
  std::optional<BookRecord> read_book(const std::string& name, const std::filesystem::path& file);
  void keep_set_aside(const std::filesystem::path& file);
  void set_aside_damaged(const std::filesystem::path& book_dir, const std::string& fault,
                         const std::vector<std::string>& ids, bool complete);
  void keep_jobs_of_damaged(const std::vector<std::string>& ids, bool complete);
  void refuse_if_moved() const;
  // Writes `held`, changed from `before` under the books lock; a failed
  // write puts `before` back and throws.
  void write_or_take_back(BookRecord& held, BookRecord before) const;

  std::filesystem::path root_;
  // What the root's path led to when the store opened it.
  std::optional<files::FileId> root_id_;
  // Set while opening, never changed after: the jobs of damaged books, kept
  // from the expiry sweep (all of them when a damaged book's list cannot be
  // read), and what the user is told.
  std::set<std::string, std::less<>> set_aside_jobs_;
  bool keep_every_job_ = false;
  std::vector<std::string> damage_notices_;
  // The books lock.
  mutable std::mutex mutex_;
  std::map<std::string, BookRecord, std::less<>> books_;
  // Serialises the cover commands' file steps, so that the file on disk and
  // the name recorded end up from the same command. Taken before the books lock.
  std::mutex cover_mutex_;
};

}  // namespace books
