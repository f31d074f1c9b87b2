// Book covers: checking a chosen image, storing it beside book.json, and
// the data URL the page shows.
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
  if (ext == "jpg" || ext == "jpeg") return kCoverNames[0];
  if (ext == "png") return kCoverNames[1];
  return std::nullopt;
}

uint32_t be16(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}

uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

// A PNG: its signature, then the header chunk with a size.
bool is_png(std::string_view b) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  return b.size() >= 24 && b.substr(0, 8) == kSignature && be32(b, 8) == 13 && b.substr(12, 4) == "IHDR" &&
         be32(b, 16) > 0 && be32(b, 20) > 0;
}

// A JPEG: the start-of-image marker, then segments up to a frame header with a size.
bool is_jpeg(std::string_view b) {
  if (b.size() < 4 || b.substr(0, 2) != "\xFF\xD8") return false;
  size_t at = 2;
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
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) return length >= 8 && at + 9 <= b.size() && be16(b, at + 5) > 0 && be16(b, at + 7) > 0;
    if (length < 2) return false;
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
  if (!is_book_id(id)) throw kelsa::Raised(errors::not_found());
}

}  // namespace

void BookStore::set_cover(std::string_view id, const fs::path& source) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw kelsa::Raised(errors::failed("封面文件不存在"));
  if (!cover_name_for(source)) throw kelsa::Raised(errors::failed("封面只支持 JPG 或 PNG"));
  require_book_id_form(id);
  // Read once and checked as read: what is stored is what was checked.
  const uintmax_t size = fs::file_size(source, ec);
  if (ec) throw kelsa::Raised(errors::from_errno(ec.value()));
  if (size > kMaxCoverBytes) throw kelsa::Raised(errors::failed("封面图片不能超过 20 MB"));
  std::string bytes;
  if (int err = files::read_file(source, bytes, {.limit = kMaxCoverBytes + 1}))
    throw kelsa::Raised(errors::from_errno(err));
  if (bytes.size() > kMaxCoverBytes) throw kelsa::Raised(errors::failed("封面图片不能超过 20 MB"));
  std::optional<std::string_view> target = cover_name_for_content(bytes);
  if (!target) throw kelsa::Raised(errors::failed("封面文件不是有效的 JPG 或 PNG 图片"));

  std::lock_guard cover_lock(cover_mutex_);
  refuse_if_moved();
  fs::path dir = book_dir(id);
  fs::create_directories(dir, ec);
  if (ec) throw kelsa::Raised(errors::from_errno(ec.value()));
  // Write the copy first, then drop the old covers and move the copy into
  // place: the chosen file may itself be the book's current cover.
  fs::path tmp = dir / fmt::format(".cover-{}.tmp", id);
  if (int err = files::write_file(tmp, bytes, 0666)) {
    fs::remove(tmp, ec);
    throw kelsa::Raised(errors::from_errno(err));
  }
  for (auto name : kCoverNames) fs::remove(dir / name, ec);
  if (::rename(tmp.c_str(), (dir / *target).c_str()) != 0) throw kelsa::Raised(errors::from_errno(errno));
  std::string recorded(*target);
  mutate(id, [&](BookRecord& r) { r.cover = recorded; });
}

void BookStore::clear_cover(std::string_view id) {
  require_book_id_form(id);
  std::lock_guard cover_lock(cover_mutex_);
  refuse_if_moved();
  std::error_code ec;
  for (auto name : kCoverNames) fs::remove(book_dir(id) / name, ec);
  mutate(id, [](BookRecord& r) { r.cover.reset(); });
}

std::optional<std::string> BookStore::cover_data_url(std::string_view id) const {
  std::optional<BookRecord> r = record(id);
  if (!r) throw kelsa::Raised(errors::not_found());
  if (!r->cover) return std::nullopt;
  const std::string& name = *r->cover;
  std::string bytes;
  if (files::read_file(book_dir(id) / name, bytes) != 0) throw kelsa::Raised(errors::failed("封面不存在"));
  bool png = name.size() >= 4 && name.compare(name.size() - 4, 4, ".png") == 0;
  return fmt::format("data:{};base64,{}", png ? "image/png" : "image/jpeg", text::base64_encode(bytes));
}

}  // namespace books
