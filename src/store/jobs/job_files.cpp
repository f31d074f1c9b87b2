#include "store/jobs/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/files.hpp"
#include "store/jobs/job_paths.hpp"
#include "store/jobs/jobs_internal.hpp"

namespace fs = std::filesystem;

namespace jobs {

// ---------------------------------------------------------------------------
// Files

using files::Fd;

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

std::string encode_document(const JobRecord& record) {
  try {
    return to_document(record);
  } catch (const std::exception& e) {
    throw kelsa::Raised(errors::corrupt(e.what()));
  }
}

// Removes a folder and everything in it; the error number on failure, 0 on
// success. A folder that is already gone is a failure (ENOENT).
int remove_tree(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ec ? ec.value() : 0;
}

namespace {

// Reads at most `limit` bytes of a file into `buf` (reused between files, so
// that reading thousands of records allocates and clears no new buffers);
// returns 0 or the error number.
[[nodiscard]] int read_prefix_fd(int fd, const struct stat& st, size_t limit, std::string& buf, size_t& total) {
  total = 0;
  if (st.st_size > 0 && buf.size() < std::min(limit, static_cast<size_t>(st.st_size) + 1)) {
    buf.resize(std::min(limit, static_cast<size_t>(st.st_size) + 1));
  }
  if (buf.empty()) buf.resize(4096);
  while (total < limit) {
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

}  // namespace

int read_prefix(int dirfd, const char* relative, size_t limit, std::string& buf, size_t& total) {
  total = 0;
  Fd f(::openat(dirfd, relative, O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return errno;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) st.st_size = 0;
  return read_prefix_fd(f.fd, st, limit, buf, total);
}

// The file clock advances in ticks of a few milliseconds, so files stored
// together share one time; each creation takes a time past the last one given.
void stamp_submitted(const fs::path& job_dir) {
  static std::atomic<int64_t> last_given{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
  int64_t previous = last_given.load();
  int64_t given = 0;
  do {
    given = std::max(now_ns, previous + 1);
  } while (!last_given.compare_exchange_weak(previous, given));
  const timespec times[2] = {{0, UTIME_OMIT}, {given / kNanosPerSecond, given % kNanosPerSecond}};
  // A job made without a file (or a stamp refused) is ordered by its id.
  (void)::utimensat(AT_FDCWD, job_paths::original_file(job_dir).c_str(), times, 0);
}

int64_t submitted_ns(const fs::path& job_dir) {
  struct stat st;
  if (::stat(job_paths::original_file(job_dir).c_str(), &st) != 0) return INT64_MAX;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec;
}

uint32_t done_count(const std::vector<PageState>& pages) {
  return static_cast<uint32_t>(
      std::count_if(pages.begin(), pages.end(), [](const PageState& p) { return p.state == JobState::Done; }));
}

// Takes a record apart: what stays in memory, and the contents.
void split(JobRecord&& record, JobRecord& head, std::vector<PageState>& pages,
           std::shared_ptr<const JobContents>& out) {
  auto contents = std::make_shared<JobContents>();
  // A text that the pages make is not kept: it is made from them when needed.
  if (record.text != job_text(record.pages)) {
    contents->text = std::make_shared<const std::string>(std::move(record.text));
  }
  pages.clear();
  pages.reserve(record.pages.size());
  contents->pages.reserve(record.pages.size());
  for (auto& p : record.pages) {
    pages.push_back(PageState{p.index, p.state, std::move(p.error), p.edited, p.error_kind});
    contents->pages.push_back(std::make_shared<const PageContent>(
        PageContent{std::move(p.text), std::move(p.lines), p.dimensions, std::move(p.segmentation)}));
  }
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
    if (f.fd < 0) throw kelsa::Raised(errors::from_errno(errno));
    struct stat st;
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw kelsa::Raised(errors::from_errno(errno));
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      if (bytes.size() > kMaxRecordBytes) throw kelsa::Raised(errors::corrupt("记录过大"));
    }
  }
  JobRecord record;
  try {
    record = read_record(bytes);
  } catch (const json::Error& e) {
    throw kelsa::Raised(errors::corrupt(e.what()));
  }
  if (record.pages.size() != count) throw kelsa::Raised(errors::corrupt("页面与内存中的记录不一致"));
  JobRecord head;
  std::vector<PageState> pages;
  std::shared_ptr<const JobContents> contents;
  split(std::move(record), head, pages, contents);
  return contents;
}


void write_record(const fs::path& path, const JobRecord& record) {
  std::string bytes = encode_document(record);
  if (bytes.size() > kMaxRecordBytes) throw kelsa::Raised(errors::too_large());
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  if (int err = files::replace_atomically(path, tmp, bytes, {.remove_temp_on_failure = false, .sync_dir = false})) {
    throw kelsa::Raised(errors::from_errno(err));
  }
}

}  // namespace jobs
