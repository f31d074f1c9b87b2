/*
 * Turns the enumerations into their stored words and back, derives a summary from a record, builds
 * the store's errors, and works out times, expiry and the job text. The functions keep no state
 * between calls; the clock and one environment variable are the only outside inputs. Expiry runs
 * from the variable through the hours parser to a millisecond time, where 0 stands for no
 * retention. The error builders only return a value, and throwing it is left to the caller.
 */
#include "store/jobs/jobs.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/text.hpp"
#include "store/jobs/jobs_internal.hpp"

namespace jobs {

namespace {

// Indexed by the enumerator's number in both directions, so the order here must match the enum's,
// and a new state also needs the loop bound in parse_job_state raised.
constexpr std::string_view kStateNames[] = {"queued", "running", "done", "failed", "cancelled"};
constexpr std::string_view kKindNames[] = {"pdf", "image"};
// Only the words that are written; parse_ocr_mode accepts one more.
constexpr std::string_view kModeNames[] = {"tibetan", "books"};

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations

std::string_view to_string(JobState state) { return kStateNames[static_cast<int>(state)]; }
std::string_view to_string(JobKind kind) { return kKindNames[static_cast<int>(kind)]; }
std::string_view to_string(OcrMode mode) { return kModeNames[static_cast<int>(mode)]; }

std::optional<JobState> parse_job_state(std::string_view text) {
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

// "paddle" is read as Books, and to_string gives "books" for it, so a record read with the old
// word is written back with the other.
std::optional<OcrMode> parse_ocr_mode(std::string_view text) {
  if (text == "tibetan") return OcrMode::Tibetan;
  if (text == "books" || text == "paddle") return OcrMode::Books;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Records

JobSummary JobSummary::from(const JobRecord& record) {
  JobSummary s;
  s.id = record.id;
  s.name = record.name;
  s.kind = record.kind;
  s.mode = record.mode;
  s.state = record.state;
  s.total_pages = record.total_pages;
  s.done_pages = record.done_pages;
  // A job with no pages counted yet would divide 0 by 0 and give NaN; it reports 0 instead. 3 of 4
  // pages done gives 0.75.
  s.progress = record.total_pages == 0
                   ? 0.0
                   : static_cast<double>(record.done_pages) / static_cast<double>(record.total_pages);
  s.created_at = record.created_at;
  s.updated_at = record.updated_at;
  s.error = record.error;
  s.error_kind = record.error_kind;
  return s;
}

namespace errors {

kelsa::Error not_found() { return {kelsa::ErrorKind::NotFound, "任务不存在"}; }
kelsa::Error owned_by_other() { return {kelsa::ErrorKind::OwnedByOther, "任务属于其他用户"}; }
// The message is formatted before `refused` is moved into the cause; the other order would format
// an emptied string.
kelsa::Error running(std::string refused) {
  std::string message = fmt::format("任务正在运行，无法{}", refused);
  return kelsa::Error::with_cause(kelsa::ErrorKind::Running, std::move(message), std::move(refused));
}
// Its text has always read as a storage error; the page shows it so.
kelsa::Error not_done() { return {kelsa::ErrorKind::NotDone, fmt::format("存储错误：{}", kNotDoneRefusal)}; }
kelsa::Error from_errno(int errnum) { return kelsa::Error::from_errno(errnum, "存储错误："); }
kelsa::Error corrupt(std::string cause) {
  std::string message = fmt::format("任务记录损坏：{}", cause);
  return kelsa::Error::with_cause(kelsa::ErrorKind::Corrupt, std::move(message), std::move(cause));
}
kelsa::Error too_large() { return {kelsa::ErrorKind::TooLarge, "任务记录超出大小上限（64 MiB），未保存"}; }
kelsa::Error saved_whole() {
  return {kelsa::ErrorKind::Refused,
          "本页已作为整页文本校对保存，其中的行与识别出的行对不上，无法单独修改一行；请在整页文本中修改"};
}
// A folder name need not be valid UTF-8, so it goes through lossy_utf8 before it enters the
// message. The cause is the same sentence without the storage-error prefix.
kelsa::Error folder_moved(const std::filesystem::path& folder) {
  std::string cause = fmt::format(
      "数据目录已被移动或删除（{} 已不是程序启动时打开的文件夹），未保存；请重新启动 Kelsa OCR",
      text::lossy_utf8(folder.string()));
  return kelsa::Error::with_cause(kelsa::ErrorKind::Os, "存储错误：" + cause, cause);
}

}  // namespace errors

// ---------------------------------------------------------------------------
// Clock and retention

int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0, so callers can rely on a time that is not negative.
  return ms < 0 ? 0 : ms;
}

// Gives UTC to the whole second, dropping the milliseconds. Traced for day 11016: z is 730484, era
// 4, doe 146096, yoe 399, doy 365, mp 11, which gives day 29, month 2 and, after the year step,
// 2000-02-29.
std::string iso_from_ms(int64_t ms) {
  if (ms < 0) ms = 0;
  int64_t secs = ms / 1000;
  int64_t days = secs / 86400;
  int64_t day_secs = secs % 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date, counting from
  // 0000-03-01 so that the leap day ends each 4/100/400-year cycle.
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // The corrections take out the leap days passed so far, so that dividing by 365 gives a year
  // from 0 to 399 even on the cycle's last day.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; from there, each run of five months has 153 days, which lets
  // whole-number division find the month.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, day_secs / 3600, (day_secs % 3600) / 60,
                     day_secs % 60);
}

std::string now_iso() { return iso_from_ms(now_ms()); }

// Returns a count of hours above zero, or none for anything else: " +24 " gives 24, while "", "+",
// "12h", "0" and "-5" give none.
std::optional<int64_t> parse_retention_hours(std::string_view raw) {
  std::string_view s = text::trim(raw);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // The sign is taken off by hand because from_chars accepts no plus, and no minus for an
    // unsigned type.
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse as a magnitude first so that "-9223372036854775808" is in range.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (negative) return std::nullopt;  // any in-range negative value means no retention
  // Checked before the cast below, which would turn a larger magnitude negative.
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (magnitude == 0) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<int64_t> retention_hours() {
  auto value = env::get("KELSA_OCR_JOB_TTL_HOURS");
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return parse_retention_hours(*value);
}

// Both the product and the sum stop at INT64_MAX instead of overflowing, so a huge number of hours
// gives the latest time there is. 24 hours adds 86400000 ms to now.
int64_t expiry_ms() {
  auto hours = retention_hours();
  if (!hours) return 0;
  constexpr int64_t kHour = 3600000;
  int64_t span = *hours > INT64_MAX / kHour ? INT64_MAX : *hours * kHour;
  int64_t now = now_ms();
  // Compared by subtraction because now + span could itself overflow; now is never negative, so
  // the subtraction cannot.
  return span > INT64_MAX - now ? INT64_MAX : now + span;
}

// ---------------------------------------------------------------------------
// Job text

std::string job_text(const std::vector<PageResult>& pages) {
  // Joined by the same job_text_pieces that the JSON writer streams from, so both give the same
  // text. split() relies on this when it drops a record's text that equals the one made here.
  std::string out;
  job_text_pieces(
      pages.size(), [&](size_t i) -> std::string_view { return pages[i].text; },
      [&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace jobs
