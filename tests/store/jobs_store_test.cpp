// The job store: opening (quarantine, requeue, expiry write-back, crops),
// owner-scoped reads, changes, the claim, the sweep and the wake-up.
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "store/jobs/jobs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/job_store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace fs = std::filesystem;
using jobs::JobRecord;
using jobs::JobState;

namespace {

using testing_support::job_record;
using testing_support::read_file;
using testing_support::write_file;

// Nothing here checks that the fixture exists: a wrong name shows up only when `place` fails to
// copy it.
fs::path fixture(const std::string& name) { return testing_support::fixtures_dir() / "jobs" / name; }

void place(const fs::path& root, const std::string& dir, const std::string& fixture_name) {
  fs::create_directories(root / dir);
  fs::copy_file(fixture(fixture_name), root / dir / "job.json", fs::copy_options::overwrite_existing);
}

// Runs `fn` and returns the kind of the refusal it raised, so that a refusal can be checked in one
// line. When nothing is raised, the test is marked as failed but goes on; Corrupt is then returned
// only because some value must be. Exceptions of other types are not caught here and end the test.
kelsa::ErrorKind error_kind(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kelsa::Raised& e) {
    return e.error().kind();
  }
  ADD_FAILURE() << "no refusal";
  return kelsa::ErrorKind::Corrupt;
}

using JobStoreTest = testing_support::JobStoreFixture;

// ---------------------------------------------------------------------------
// Opening

TEST_F(JobStoreTest, OpeningCreatesAMissingRootAndLoadsNothing) {
  // The capture has to exist before the store is opened, because the lines checked below are
  // logged during opening.
  logging::Capture log;
  auto store = open_store();
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(store->size(), 0u);
  EXPECT_TRUE(log.contains("INFO kelsa_ocr_lib::jobs: 任务仓库已加载 count=0 root=" + root().string()));
  // With no crops to remove, the purge says nothing at all, not even a count of zero.
  EXPECT_FALSE(log.contains("裁切图"));
}

TEST_F(JobStoreTest, OpeningFailsWhenTheRootCannotBeCreated) {
  // A plain file takes the place of a folder on the way to the root. ENOTDIR is what the system
  // answers when a path goes through something that is not a folder, and the error must carry that
  // text as its cause.
  write_file(tmp.path / "data", "a file where a folder must go");
  try {
    open_store();
    FAIL();
  } catch (const kelsa::Raised& e) {
    EXPECT_EQ(e.error().kind(), kelsa::ErrorKind::Io);
    EXPECT_EQ(e.error().cause(), text::os_error(ENOTDIR));
  }
}

TEST_F(JobStoreTest, DamagedRecordsAreQuarantinedAndTheRestLoads) {
  struct Case {
    std::string fixture;
    std::string error;  // part of the warning's error text
  } cases[] = {
      {"damaged/truncated.json", "任务记录损坏：EOF while parsing a string"},
      {"damaged/missing_expiry.json", "任务记录损坏：missing field `expiresAt`"},
      {"damaged/bad_page.json", "任务记录损坏：missing field `height`"},
      {"damaged/duplicate_id.json", "任务记录损坏：duplicate field `id`"},
      {"damaged/not_utf8.json", "任务记录损坏：invalid unicode code point"},
      // A record naming another folder would have its later writes land there.
      {"damaged/id_mismatch.json", "../../escaped"},
  };
  place(root(), "job_running", "running.json");
  int n = 0;
  // The folder number is the position in `cases`: duplicate_id.json, the fourth entry, goes to
  // job_bad3. The checking loop counts again from zero in the same order, so both loops must walk
  // the list alike.
  for (const auto& c : cases) place(root(), "job_bad" + std::to_string(n++), c.fixture);
  // Not a record of the damaged kind, but unreadable: a folder named job.json.
  fs::create_directories(root() / "job_unreadable" / "job.json");

  logging::Capture log;
  auto store = open_store();
  // Only job_running counts: the six damaged records and the unreadable folder add nothing to the
  // size.
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(store->list("local").size(), 1u);
  n = 0;
  for (const auto& c : cases) {
    std::string dir = "job_bad" + std::to_string(n++);
    EXPECT_FALSE(fs::exists(root() / dir)) << c.fixture;
    EXPECT_TRUE(fs::exists(root() / (dir + ".corrupt") / "job.json")) << c.fixture;
    bool logged = false;
    // The warning, the error text and the folder must stand in one and the same line. Three
    // separate searches of the whole log could be met by lines about different folders and would
    // miss an error reported for the wrong one.
    for (const auto& line : log.lines()) {
      if (line.find("WARN kelsa_ocr_lib::jobs: 跳过损坏的任务记录 error=") != std::string::npos &&
          line.find(c.error) != std::string::npos && line.find("dir=" + (root() / dir).string()) != std::string::npos) {
        logged = true;
      }
    }
    EXPECT_TRUE(logged) << c.fixture;
  }
  // A folder named job.json is not a regular file: passed over, not quarantined.
  EXPECT_TRUE(fs::exists(root() / "job_unreadable"));
  EXPECT_TRUE(log.contains("任务仓库已加载 count=1"));
}

// The first opening renames job_bad to job_bad.corrupt, and the second meets the folder under that
// name. It must warn again without adding another suffix.
TEST_F(JobStoreTest, QuarantinedFolderIsReportedAgainAndKeepsItsName) {
  place(root(), "job_bad", "damaged/truncated.json");
  open_store();
  ASSERT_TRUE(fs::exists(root() / "job_bad.corrupt"));
  // Capturing starts after the first opening, so the warning found below can only come from the
  // second.
  logging::Capture log;
  open_store();
  EXPECT_TRUE(fs::exists(root() / "job_bad.corrupt" / "job.json"));
  EXPECT_TRUE(log.contains("跳过损坏的任务记录"));
  EXPECT_TRUE(log.contains("dir=" + (root() / "job_bad.corrupt").string()));
  // One entry in the root means that the second opening neither made another copy nor brought back
  // the old name.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

// A book page as the engine reads one: 30 lines of about 60 Tibetan letters.
jobs::PageResult dense_page(uint32_t index) {
  jobs::PageResult p;
  p.index = index;
  p.state = JobState::Done;
  p.lines = json::Value::array();
  for (int n = 0; n < 30; ++n) {
    std::string t;
    for (int k = 0; k < 14; ++k) t += (k + n + index) % 2 ? "བཀྲ་ཤིས་" : "བདེ་ལེགས་";
    // The boxes stay on the page declared below: the last line has y = 140 + 29 * 72.5 = 2242.5,
    // and with its height of 61 it ends at 2303.5, above the page height of 2339.
    p.lines.push_back({{"id", "b" + std::to_string(n + 1)},
                       {"kind", "paragraph"},
                       {"text", t},
                       {"bbox", {{"x", 120.0}, {"y", 140.0 + n * 72.5}, {"w", 1410.0}, {"h", 61.0}}},
                       {"score", 0.91}});
    // A blank line goes between lines only, so the page text has none at its start or end.
    p.text += (n ? "\n\n" : "") + t;
  }
  p.dimensions = jobs::PageDimensions{1654, 2339};
  return p;
}

TEST_F(JobStoreTest, AThousandPageBookSurvivesARestart) {
  JobRecord book = job_record("job_book", JobState::Done);
  for (uint32_t i = 1; i <= 1000; ++i) book.pages.push_back(dense_page(i));
  book.total_pages = 1000;
  // The totals are set before the record is stored, since the whole record is compared with what a
  // reopened store answers.
  jobs::refresh_totals(book);
  auto store = open_store();
  store->create(book);
  // Makes sure that the book is truly large: 20 MiB over 1000 pages is about 21 KB a page. Without
  // this check a change to `dense_page` could quietly shrink the test to a small file.
  EXPECT_GT(fs::file_size(root() / "job_book" / "job.json"), 20u * 1024 * 1024);
  // And one page of 4.3 MB typed in, which the record holds twice.
  JobRecord one = job_record("job_one", JobState::Done);
  one.pages.resize(1);
  one.pages[0].index = 1;
  store->create(one);
  // The text goes in through the store and not straight into the record, so the store itself
  // updates what follows from the edit. The record it returns is the one the reopened store must
  // give back.
  JobRecord edited = store->edit_page_text("job_one", "local", 1, std::string(4'300'000, 'k')).record();
  logging::Capture log;
  auto reopened = open_store();
  EXPECT_FALSE(log.contains("跳过损坏的任务记录"));
  EXPECT_TRUE(reopened->get("job_book", "local") == book);
  EXPECT_TRUE(reopened->get("job_one", "local") == edited);
}

// `loaded()` tells how many records have their contents in memory. The order of the checks
// matters: the summary and the page states are asked for first and must leave the count at 0,
// because `get` then brings the contents in and raises it to 1.
TEST_F(JobStoreTest, OpeningKeepsNoPageContentsYetEveryReadAnswersTheWholeRecord) {
  JobRecord book = job_record("job_book", JobState::Done);
  for (uint32_t i = 1; i <= 3; ++i) book.pages.push_back(dense_page(i));
  book.total_pages = 3;
  jobs::refresh_totals(book);
  open_store()->create(book);
  auto store = open_store();
  EXPECT_EQ(store->loaded(), 0u);
  EXPECT_EQ(store->summary("job_book", "local").done_pages, 3u);
  EXPECT_EQ(store->page_states("job_book", "local").size(), 3u);
  EXPECT_EQ(store->loaded(), 0u);
  EXPECT_TRUE(store->get("job_book", "local") == book);
  EXPECT_EQ(store->snapshot("job_book", "local").value_text(), jobs::value_text(book));
  // `get` and `snapshot` both needed the contents of the same job, and the count is still one.
  EXPECT_EQ(store->loaded(), 1u);
}

TEST_F(JobStoreTest, ARecordThatWouldPassTheLimitIsRefusedBeforeItIsWritten) {
  auto store = open_store();
  // A name long enough to pass the limit on its own.
  JobRecord huge = job_record("job_huge");
  // The name alone fills the limit, so the document's other fields and its punctuation are enough
  // to pass it.
  huge.name.assign(jobs::kMaxRecordBytes, 'n');
  EXPECT_EQ(error_kind([&] { store->create(huge); }), kelsa::ErrorKind::TooLarge);
  EXPECT_FALSE(fs::exists(root() / "job_huge" / "job.json"));
  // The refused record is not in memory either, so asking for it answers NotFound as for an id
  // never seen.
  EXPECT_EQ(error_kind([&] { store->get("job_huge", "local"); }), kelsa::ErrorKind::NotFound);

  // Just under the limit: a blank page text (left out of the job text) fills it.
  JobRecord full = job_record("job_full", JobState::Done);
  for (uint32_t i = 1; i <= 2; ++i) {
    jobs::PageResult p;
    p.index = i;
    p.state = JobState::Done;
    full.pages.push_back(p);
  }
  // Leaves 300 KiB, or 307,200 bytes, less the little that the rest of the document takes. The
  // blanks count towards the file size but, not being copied into the job text, only once.
  full.pages[0].text.assign(jobs::kMaxRecordBytes - 300 * 1024, ' ');
  jobs::refresh_totals(full);
  store->create(full);
  std::string before = read_file(root() / "job_full" / "job.json");
  // True only when the edit was refused as TooLarge. An edit that goes through gives false, and so
  // does a refusal of another kind; the message shown to the user is checked on the way.
  auto refused = [&](const std::function<void()>& edit) {
    try {
      edit();
    } catch (const kelsa::Raised& e) {
      EXPECT_STREQ(e.what(), "任务记录超出大小上限（64 MiB），未保存");
      return e.error().kind() == kelsa::ErrorKind::TooLarge;
    }
    return false;
  };
  // 200,000 bytes would fit in the room left if stored once, but an edited page text is held both
  // in the page and in the job text. That makes 400,000 bytes against at most 307,200, so the
  // check has to measure the whole resulting record and not just the text typed in.
  EXPECT_TRUE(refused([&] { store->edit_page_text("job_full", "local", 2, std::string(200'000, 'y')).record(); }));
  EXPECT_TRUE(refused([&] { store->set_text("job_full", std::string(5'000'000, 'z')); }));
  // Refused before anything changed, in memory as on disk (compared whole, not printed).
  EXPECT_TRUE(store->get("job_full", "local") == full);
  EXPECT_TRUE(read_file(root() / "job_full" / "job.json") == before);
  // A smaller edit still fits.
  EXPECT_EQ(store->edit_page_text("job_full", "local", 2, "fits").record().pages[1].text, "fits");
}

TEST_F(JobStoreTest, RecordSizeLimit) {
  // Fills a valid record with newlines to exactly `size` bytes. White space after a JSON document
  // is allowed, so size is the only thing that can get the file refused. `size` must not be below
  // the length of the document, or the unsigned subtraction would wrap.
  auto padded = [](const std::string& id, size_t size) {
    std::string doc = jobs::to_document(job_record(id, JobState::Done));
    doc.append(size - doc.size(), '\n');
    return doc;
  };
  write_file(root() / "job_fits" / "job.json", padded("job_fits", jobs::kMaxRecordBytes));
  // One byte separates the two files: a record of exactly the limit loads, the next size up is
  // quarantined like a damaged one.
  write_file(root() / "job_big" / "job.json", padded("job_big", jobs::kMaxRecordBytes + 1));
  logging::Capture log;
  auto store = open_store();
  EXPECT_NO_THROW(store->get("job_fits", "local"));
  EXPECT_EQ(error_kind([&] { store->get("job_big", "local"); }), kelsa::ErrorKind::NotFound);
  EXPECT_TRUE(fs::exists(root() / "job_big.corrupt"));
  EXPECT_TRUE(log.contains("跳过损坏的任务记录 error=任务记录损坏：记录过大 dir="));
  EXPECT_EQ(jobs::kMaxRecordBytes, 64u * 1024 * 1024);
}

// Characters (code points) of a UTF-8 text.
size_t letters(std::string_view t) {
  // In UTF-8 every byte of a character after its first has the form 10xxxxxx, and these are left
  // out of the count. The letter ཀ is the bytes E0 BD 80: only E0 is counted, which gives one.
  return static_cast<size_t>(std::count_if(t.begin(), t.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A book page as the engine reads a densely written one: `count` lines of
// 14 Tibetan syllables, or of `line_letters` Tibetan letters (with their
// tsheg) when given, each a block with its box and score.
jobs::PageResult dense_page(uint32_t index, int count, size_t line_letters = 0) {
  static const char* const kSyllables[] = {"བཀྲ",  "ཤིས",  "བདེ", "ལེགས", "སངས", "རྒྱས",  "ཆོས",  "ཚོགས", "བྱང", "ཆུབ",
                                           "སེམས", "དཔའ", "རིན", "པོ",   "ཆེ",   "འཇམ", "དཔལ", "གཞོན", "ནུར", "གྱུར"};
  jobs::PageResult p;
  p.index = index;
  p.state = JobState::Done;
  p.lines = json::Value::array();
  for (int n = 0; n < count; ++n) {
    std::string t;
    // With `line_letters` given, the loop runs until the line has at least that many letters and
    // `k` only picks the syllables. Syllables are added whole, so a line may end a few letters
    // past the target.
    for (int k = 0; line_letters ? letters(t) < line_letters : k < 14; ++k) {
      // The 20 is the number of entries in the table and must change with it. Page 1 starts its
      // first line at entry 7 and its second at entry 10, so lines and pages begin with different
      // syllables.
      t += std::string(kSyllables[(index * 7 + n * 3 + k) % 20]) + "་";
    }
    p.lines.push_back({{"id", "b" + std::to_string(n + 1)},
                       {"tag", "paragraph"},
                       {"kind", "paragraph"},
                       {"text", t},
                       {"bbox", {{"x", 120.0}, {"y", 140.0 + n * 72.5}, {"w", 1410.0}, {"h", 61.0}}},
                       {"score", 0.91}});
    p.text += (n ? "\n\n" : "") + t;
  }
  p.dimensions = jobs::PageDimensions{1654, 2339};
  p.segmentation = json::Value{{"blockCount", count}, {"method", "document"}};
  return p;
}

TEST(JobRecordSize, TheMostPagesAJobMayHaveFitItsRecordWhenDenselyWritten) {
  // Densely written pages as the engine reads them take 24 to 60 KB of the
  // record each (text, lines and job text): 30 and 45 lines of 14
  // syllables, and 30 lines of 150 and of 180 letters.
  struct Case {
    // A `letters` of 0 makes `dense_page` fall back to 14 syllables a line.
    int lines;
    size_t letters;
  } cases[] = {{30, 0}, {45, 0}, {30, 150}, {30, 180}};
  for (const auto& c : cases) {
    JobRecord job = testing_support::job_record("job_dense", JobState::Done);
    // The size without pages is measured first, so that the fixed part of the record is not spread
    // over the sample and counted again for each page.
    const size_t empty = jobs::to_document(job).size();
    constexpr uint32_t kSample = 20;
    for (uint32_t i = 1; i <= kSample; ++i) job.pages.push_back(dense_page(i, c.lines, c.letters));
    jobs::refresh_totals(job);
    const size_t per_page = (jobs::to_document(job).size() - empty) / kSample;
    // A lower bound keeps the test honest: if the generated pages became thin, the limit below
    // would hold without proving anything about dense ones.
    EXPECT_GE(per_page, 24'000u) << c.lines;
    // A whole job of them, with a tenth to spare for corrections and notes.
    EXPECT_LE(per_page * jobs::kMaxJobPages * 11 / 10 + empty, jobs::kMaxRecordBytes)
        << c.lines << " lines of " << c.letters << " letters: " << per_page << " bytes a page";
  }
}

// As many of the densest pages as a job may have (30 lines of 150 letters)
// are taken whole, corrections and all: no page of them is refused for want
// of room, and a correction made afterwards still fits.
TEST_F(JobStoreTest, AJobOfTheDensestPagesFitsWithItsCorrections) {
  auto store = open_store();
  JobRecord job = job_record("job_dense", JobState::Done);
  for (uint32_t i = 1; i <= jobs::kMaxJobPages; ++i) {
    jobs::PageResult p = dense_page(i, 30, 150);
    // Corrected by a tenth of its length, in its text and a block.
    std::string more;
    while (more.size() < p.text.size() / 10) more += p.lines[0]["text"].get<std::string>();
    // Rounds a tenth of the text down to a multiple of three: of 1000 bytes a tenth is 100, which
    // becomes 99. `more` is built from a block's text, which has no line breaks, so the cut falls
    // between letters; elsewhere it would leave broken UTF-8.
    more.resize(p.text.size() / 10 / 3 * 3);  // whole letters: each takes three bytes
    p.text += more;
    // The same addition goes into the first block, so the record grows by it in the page text and
    // in the lines.
    p.lines[0]["text"] = p.lines[0]["text"].get<std::string>() + more;
    p.edited = true;
    job.pages.push_back(std::move(p));
  }
  jobs::refresh_totals(job);
  // The rest needs the stored job, so a refusal here ends the test instead of causing further
  // failures.
  ASSERT_NO_THROW(store->create(job));
  job.pages.clear();
  // 33 lines in place of 30 make the new text about a tenth longer than the page was before its
  // correction.
  std::string correction = dense_page(1, 33, 150).text;
  EXPECT_NO_THROW(store->edit_page_text("job_dense", "local", 1, correction).record());
  EXPECT_EQ(store->get("job_dense", "local").pages[0].text, correction);
}

TEST_F(JobStoreTest, WhatIsNotAJobFolderIsPassedOverSilently) {
  place(root(), "job_real", "running.json");
  // Replaces the fixture just copied by a record whose id matches the folder; a mismatch would
  // have it quarantined and logged.
  write_file(root() / "job_real" / "job.json", jobs::to_document(job_record("job_real")));
  fs::create_directories(root() / "job_empty");
  write_file(root() / "stray.txt", "x");
  fs::create_directory_symlink(root() / "job_real", root() / "job_link");
  // A name that is not UTF-8, holding a damaged record that would otherwise be quarantined.
  place(root(), std::string("job_\xff"), "damaged/truncated.json");

  logging::Capture log;
  auto store = open_store();
  // job_link leads to the same job, which must not be counted a second time through the link.
  EXPECT_EQ(store->size(), 1u);
  EXPECT_FALSE(log.contains("跳过"));
  for (auto name : {"job_empty", "stray.txt", "job_link", "job_\xff"}) EXPECT_TRUE(fs::exists(root() / name)) << name;
}

// Runs `fn` in a child process without the rights of root (which passes every
// permission test); true when it returned true.
bool as_unprivileged_user(const std::function<bool()>& fn) {
  // The work is done in a child because rights given up for good could not be regained by the
  // tests that follow. Whatever `fn` changes in memory, failed expectations included, stays in the
  // child, so it must report through its return value.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first and the user id last: once the process is no longer root, it may not change
    // its groups. If a step fails, exit code 2 makes the caller see false instead of a result
    // obtained with root's rights. `_exit` skips the exit handlers and buffers inherited from the
    // test program.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives false, like one whose `fn` returned false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(JobStoreTest, AJobFolderThatCannotBeSearchedIsLogged) {
  place(root(), "job_fine", "running.json");
  write_file(root() / "job_fine" / "job.json", jobs::to_document(job_record("job_fine")));
  write_file(root() / "job_locked" / "job.json", jobs::to_document(job_record("job_locked")));
  // Opens each folder from the root up to and including the temporary folder to other users.
  // Otherwise the child could not even reach the store, and the test would fail for a folder other
  // than job_locked.
  for (fs::path p = root(); p != tmp.path.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  }
  // When run as root, the folder belongs to root and the child is another user, so rights for the
  // owner alone shut it out. Otherwise the child is the owner too, and the next line has to take
  // away all rights.
  fs::permissions(root() / "job_locked", fs::perms::owner_all);
  if (::geteuid() != 0) fs::permissions(root() / "job_locked", fs::perms::none);
  bool logged = as_unprivileged_user([&] {
    logging::Capture log;
    auto store = open_store();
    // The job is missing from the list: the user is told which folder and why.
    const std::vector<std::string> told = {"任务文件夹 " + (root() / "job_locked").string() + " 无法读取（存储错误：" +
                                           text::os_error(EACCES) + "），该任务未载入"};
    return store->size() == 1 &&
           log.contains("跳过损坏的任务记录 error=存储错误：" + text::os_error(EACCES) +
                        " dir=" + (root() / "job_locked").string()) &&
           store->damage_notices() == told;
  });
  // Gives the rights back before the last check, which has to look inside the folder.
  fs::permissions(root() / "job_locked", fs::perms::owner_all);
  EXPECT_TRUE(logged);
  // Not damaged, only out of reach: the folder keeps its name.
  EXPECT_TRUE(fs::exists(root() / "job_locked" / "job.json"));
}

TEST_F(JobStoreTest, OtherOwnersRecordIsLoggedAtEveryOpeningAndLeftAlone) {
  place(root(), "job_other", "other_owner.json");
  std::string before = read_file(root() / "job_other" / "job.json");
  // The second round shows that the first leaves no mark: the record is reported again, and the
  // file is the same after both.
  for (int i = 0; i < 2; ++i) {
    logging::Capture log;
    auto store = open_store();
    EXPECT_TRUE(log.contains("INFO kelsa_ocr_lib::jobs: 跳过其他本地 profile 的历史任务 id=job_other owner=local"));
    EXPECT_TRUE(store->list("local").empty());
    EXPECT_TRUE(store->list("someone-else").empty());
    // NotFound and not OwnedByOther: the record never entered the store, while a loaded record of
    // another owner is refused by its owner.
    EXPECT_EQ(error_kind([&] { store->get("job_other", "someone-else"); }), kelsa::ErrorKind::NotFound);
  }
  EXPECT_EQ(read_file(root() / "job_other" / "job.json"), before);
}

TEST_F(JobStoreTest, InterruptedJobIsRequeuedInMemoryOnlyAndClaimedAgain) {
  place(root(), "job_running", "running.json");
  std::string before = read_file(root() / "job_running" / "job.json");
  auto store = open_store();
  auto summaries = store->list("local");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].state, JobState::Queued);
  EXPECT_EQ(summaries[0].error, "上次运行被中断，已重新排队");
  // Must be compared before the claim, because claiming a job writes its new state to the file.
  EXPECT_EQ(read_file(root() / "job_running" / "job.json"), before);
  auto claimed = store->claim_next();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, "job_running");
  EXPECT_EQ(claimed->state, JobState::Running);
}

TEST_F(JobStoreTest, ExpiryIsClearedAndWrittenBackOnlyWithoutRetention) {
  place(root(), "job_expiring", "expiring.json");
  std::string before = read_file(root() / "job_expiring" / "job.json");

  // The case with retention comes first, since opening without it rewrites the file that both
  // cases start from.
  env::set("KELSA_OCR_JOB_TTL_HOURS", "48");
  auto kept = open_store();
  EXPECT_EQ(kept->get("job_expiring", "local").expires_at, 1700000000000);
  EXPECT_EQ(read_file(root() / "job_expiring" / "job.json"), before);

  env::remove("KELSA_OCR_JOB_TTL_HOURS");
  auto cleared = open_store();
  JobRecord r = cleared->get("job_expiring", "local");
  EXPECT_EQ(r.expires_at, 0);
  EXPECT_EQ(r.mode, jobs::OcrMode::Books);
  // The cleared expiry is on disk as well as in memory, and no temporary file stays behind.
  EXPECT_EQ(read_file(root() / "job_expiring" / "job.json"), jobs::to_document(r));
  EXPECT_FALSE(fs::exists(root() / "job_expiring" / "job.tmp"));
}

TEST_F(JobStoreTest, FailedExpiryWriteBackIsLoggedAndTheRecordLoads) {
  place(root(), "job_expiring", "expiring.json");
  std::string before = read_file(root() / "job_expiring" / "job.json");
  // Opening writes back through job.tmp, so a folder of that name makes the write fail with
  // EISDIR. Updates of a loaded job use another temporary name, .job-<id>.tmp.
  fs::create_directories(root() / "job_expiring" / "job.tmp");  // the temporary name is taken by a folder
  logging::Capture log;
  auto store = open_store();
  EXPECT_EQ(store->get("job_expiring", "local").expires_at, 0);
  EXPECT_TRUE(log.contains("WARN kelsa_ocr_lib::jobs: 无法写回过期时间 error=存储错误：" + text::os_error(EISDIR) +
                           " id=job_expiring"));
  EXPECT_EQ(read_file(root() / "job_expiring" / "job.json"), before);
}

TEST_F(JobStoreTest, LeftoverCropsAreRemovedEverywhere) {
  place(root(), "job_running", "running.json");
  place(root(), "job_other", "other_owner.json");
  place(root(), "job_bad", "damaged/truncated.json");
  for (auto dir : {"job_running", "job_other", "job_bad"}) write_file(root() / dir / "crops" / "line-1.png", "x");
  write_file(root() / "job_running" / "pages" / "page-001.jpg", "jpeg");
  logging::Capture log;
  open_store();
  // Three folders with one crop each: the purge also covers a record of another owner, which is
  // not loaded, and a damaged one, which is renamed during the same opening.
  EXPECT_TRUE(log.contains("INFO kelsa_ocr_lib::jobs: 清理上次运行遗留的裁切图 removed=3"));
  EXPECT_FALSE(fs::exists(root() / "job_running" / "crops"));
  EXPECT_FALSE(fs::exists(root() / "job_bad.corrupt" / "crops"));
  EXPECT_TRUE(fs::exists(root() / "job_running" / "pages" / "page-001.jpg"));
}

// What the user keeps beside the job folders, or reaches through a link from
// there, is theirs: the purge touches the crops of job folders alone.
TEST_F(JobStoreTest, CropsOutsideJobFoldersAreLeftAlone) {
  const fs::path elsewhere = tmp.path / "elsewhere";
  const fs::path kept[] = {
      root() / "holiday" / "crops" / "my-photo.jpg",
      elsewhere / "crops" / "my-photo.jpg",
      root() / "shelf" / "crops" / "a" / "b" / "c" / "d" / "nested" / "jobs" / "job_n" / "job.json",
      elsewhere / "crops-target" / "line-1.png",
  };
  for (const auto& file : kept) write_file(file, "x");
  fs::create_directory_symlink(elsewhere, root() / "lnk");
  place(root(), "job_running", "running.json");
  write_file(root() / "job_running" / "crops" / "line-1.png", "x");
  write_file(root() / "job_linked" / "job.json", jobs::to_document(job_record("job_linked", JobState::Done)));
  // Here the crops entry of a real job folder is itself a link. The purge must not follow it and
  // delete the files it leads to.
  fs::create_directory_symlink(elsewhere / "crops-target", root() / "job_linked" / "crops");
  open_store();
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  // Shows that the purge did run; without it the files above would survive for no reason worth
  // testing.
  EXPECT_FALSE(fs::exists(root() / "job_running" / "crops"));
}

// ---------------------------------------------------------------------------
// Operations

TEST_F(JobStoreTest, CreateWritesTheFileAndReadsAreScopedByOwner) {
  auto store = open_store();
  store->create(job_record("job_old", JobState::Done, "2024-01-01T00:00:00Z"));
  store->create(job_record("job_new", JobState::Queued, "2024-05-01T00:00:00Z"));
  store->create(job_record("job_theirs", JobState::Queued, "2024-06-01T00:00:00Z", "other"));

  EXPECT_EQ(read_file(root() / "job_old" / "job.json"),
            jobs::to_document(job_record("job_old", JobState::Done, "2024-01-01T00:00:00Z")));
  for (const auto& entry : fs::directory_iterator(root() / "job_old")) {
    EXPECT_EQ(entry.path().filename(), "job.json");  // no temporary left behind
  }
  auto list = store->list("local");
  // The list comes newest first and leaves out the job of the other owner, although that one is
  // the newest of all.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "job_new");
  EXPECT_EQ(list[1].id, "job_old");
  EXPECT_EQ(store->get("job_old", "local").name, "job_old.pdf");
  EXPECT_EQ(error_kind([&] { store->get("job_theirs", "local"); }), kelsa::ErrorKind::OwnedByOther);
  EXPECT_EQ(error_kind([&] { store->get("job_none", "other"); }), kelsa::ErrorKind::NotFound);

  // Reopened, the same records come back.
  auto again = open_store();
  EXPECT_EQ(again->get("job_old", "local"), store->get("job_old", "local"));
}

TEST_F(JobStoreTest, CancelChangesOnlyUnfinishedJobs) {
  auto store = open_store();
  JobRecord done = job_record("job_done", JobState::Done);
  done.error = "note";
  store->create(done);
  JobRecord queued = job_record("job_queued");
  queued.error = "old";
  store->create(queued);
  std::string before = read_file(root() / "job_done" / "job.json");

  // Cancelling a finished job is no error: the record comes back unchanged, with its note, and
  // nothing is written.
  EXPECT_EQ(store->cancel("job_done", "local"), done);
  EXPECT_EQ(read_file(root() / "job_done" / "job.json"), before);

  JobRecord cancelled = store->cancel("job_queued", "local");
  EXPECT_EQ(cancelled.state, JobState::Cancelled);
  EXPECT_FALSE(cancelled.error);
  EXPECT_NE(cancelled.updated_at, queued.updated_at);
  EXPECT_EQ(read_file(root() / "job_queued" / "job.json"), jobs::to_document(cancelled));
  // The job is already cancelled by now, yet another owner is still refused: the owner is checked
  // before the state can make the call harmless.
  EXPECT_EQ(error_kind([&] { store->cancel("job_queued", "other"); }), kelsa::ErrorKind::OwnedByOther);
  EXPECT_EQ(error_kind([&] { store->cancel("job_none", "local"); }), kelsa::ErrorKind::NotFound);
}

TEST_F(JobStoreTest, RemoveRefusesRunningJobsAndReportsAVanishedFolder) {
  auto store = open_store();
  store->create(job_record("job_running", JobState::Running));
  store->create(job_record("job_queued"));
  store->create(job_record("job_vanished", JobState::Failed));

  EXPECT_EQ(error_kind([&] { store->remove("job_running", "local"); }), kelsa::ErrorKind::Running);
  EXPECT_TRUE(fs::exists(root() / "job_running" / "job.json"));
  EXPECT_EQ(error_kind([&] { store->remove("job_queued", "other"); }), kelsa::ErrorKind::OwnedByOther);

  store->remove("job_queued", "local");
  EXPECT_FALSE(fs::exists(root() / "job_queued"));

  fs::remove_all(root() / "job_vanished");
  try {
    store->remove("job_vanished", "local");
    FAIL();
  } catch (const kelsa::Raised& e) {
    EXPECT_EQ(e.error().message(), "存储错误：" + text::os_error(ENOENT));
  }
  // Only the running job is left. The vanished one was dropped from the list although its removal
  // raised an error, so it cannot stay behind as an entry that nobody can delete.
  EXPECT_EQ(store->list("local").size(), 1u);
}

TEST_F(JobStoreTest, ClaimTakesTheOldestQueuedJob) {
  auto store = open_store();
  EXPECT_FALSE(store->claim_next());
  // Map order (by id) differs from age order.
  store->create(job_record("job_a", JobState::Queued, "2024-05-02T00:00:00Z"));
  store->create(job_record("job_b", JobState::Queued, "2023-01-01T00:00:00Z"));
  for (auto state : {JobState::Running, JobState::Done, JobState::Failed, JobState::Cancelled}) {
    // These jobs are older than both queued ones and their ids, such as job_0running, sort before
    // job_a. Only their state keeps them from being claimed.
    store->create(job_record("job_0" + std::string(jobs::to_string(state)), state, "2020-01-01T00:00:00Z"));
  }
  auto first = store->claim_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "job_b");
  EXPECT_EQ(first->state, JobState::Running);
  EXPECT_EQ(read_file(root() / "job_b" / "job.json"), jobs::to_document(*first));
  auto second = store->claim_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "job_a");
  EXPECT_FALSE(store->claim_next());
}


// The file clock moves in ticks of a few milliseconds: files dropped together
// are all stored within one tick. Their order must still survive a restart.
TEST_F(JobStoreTest, JobsSubmittedWithinOneClockTickAreClaimedInSubmissionOrderAfterARestart) {
  std::vector<std::string> submitted;
  {
    auto store = open_store();
    const auto one_tick = fs::file_time_type::clock::now();
    // Ids in descending order, so that falling back to the id reverses them.
    for (char c = 'j'; c >= 'a'; --c) {
      const std::string id = std::string("job_") + c;
      write_file(root() / id / "original", "%PDF");
      fs::last_write_time(root() / id / "original", one_tick);
      store->create(job_record(id, JobState::Queued, "2024-05-02T00:00:00Z"));
      submitted.push_back(id);
    }
  }
  auto reopened = open_store();
  std::vector<std::string> claimed;
  while (auto job = reopened->claim_next()) claimed.push_back(job->id);
  EXPECT_EQ(claimed, submitted);
}
TEST_F(JobStoreTest, ClaimOfARecordThatCannotBeReadFailsItAndTakesTheNext) {
  {
    auto seed = open_store();
    seed->create(job_record("job_a", JobState::Queued, "2024-03-01T08:00:00Z"));
    seed->create(job_record("job_b", JobState::Queued, "2024-03-01T09:00:00Z"));
  }
  auto store = open_store();  // the records' contents stay on disk until needed
  // The damage must come after the opening, which would otherwise quarantine the folder. As
  // contents are read only when needed, the claim is the first to meet it.
  write_file(root() / "job_a" / "job.json", "{damaged");
  logging::Capture log;
  auto claimed = store->claim_next();
  ASSERT_TRUE(claimed);
  // job_a is an hour older and is tried first. Its failed read marks it Failed with the reason,
  // and the same call goes on to job_b, so one bad record does not hold up the queue.
  EXPECT_EQ(claimed->id, "job_b");
  // The log says what failed: the read, not a write.
  EXPECT_TRUE(log.contains("ERROR kelsa_ocr_lib::jobs: 无法读取任务记录 error=任务记录损坏："));
  EXPECT_TRUE(log.contains("id=job_a"));
  EXPECT_FALSE(log.contains("无法写入任务状态"));
  bool listed = false;
  for (const auto& job : store->list("local")) {
    if (job.id != "job_a") continue;
    listed = true;
    EXPECT_EQ(job.state, JobState::Failed);
    EXPECT_TRUE(job.error && job.error->starts_with("任务记录损坏："));
  }
  EXPECT_TRUE(listed);
}

TEST_F(JobStoreTest, ClaimWhoseWriteFailsLeavesTheJobQueued) {
  auto store = open_store();
  store->create(job_record("job_a"));
  fs::remove_all(root() / "job_a");
  // With a file in place of the folder, job.json cannot be written. Unlike a failed read, this
  // does not mark the job as Failed: it stays Queued and can be claimed later.
  write_file(root() / "job_a", "a file where the job folder must go");
  logging::Capture log;
  EXPECT_FALSE(store->claim_next());
  EXPECT_TRUE(log.contains("ERROR kelsa_ocr_lib::jobs: 无法写入任务状态 error=存储错误："));
  EXPECT_EQ(store->get("job_a", "local").state, JobState::Queued);
}

TEST_F(JobStoreTest, CreateWhoseWriteFailsInsertsNothingAndWakesNobody) {
  auto store = open_store();
  write_file(root() / "job_a", "a file where the job folder must go");
  EXPECT_EQ(error_kind([&] { store->create(job_record("job_a")); }), kelsa::ErrorKind::Io);
  EXPECT_TRUE(store->list("local").empty());
  // A deadline of now makes this a mere question whether a wake-up is pending, without waiting.
  EXPECT_FALSE(store->wait_for_work_until(std::chrono::steady_clock::now()));
}

TEST_F(JobStoreTest, UpdateStampsAndWritesAndKeepsTheChangeWhenTheWriteFails) {
  auto store = open_store();
  store->create(job_record("job_a"));
  JobRecord changed = store->update("job_a", [](JobRecord& r) { r.text = "ཀ"; });
  EXPECT_EQ(changed.text, "ཀ");
  EXPECT_NE(changed.updated_at, "2024-03-01T08:00:00Z");
  EXPECT_EQ(read_file(root() / "job_a" / "job.json"), jobs::to_document(changed));

  // A refusing change writes nothing.
  EXPECT_EQ(error_kind([&] {
              store->update("job_a", [](JobRecord&) { throw kelsa::Raised(jobs::errors::running("删除")); });
            }),
            kelsa::ErrorKind::Running);
  // The whole record is compared, so a refused change must not move the update time either.
  EXPECT_EQ(store->get("job_a", "local"), changed);
  EXPECT_EQ(error_kind([&] { store->update("job_none", [](JobRecord&) {}); }), kelsa::ErrorKind::NotFound);

  std::string on_disk = read_file(root() / "job_a" / "job.json");
  fs::create_directories(root() / "job_a" / ".job-job_a.tmp");  // the temporary name is taken by a folder
  EXPECT_EQ(error_kind([&] { store->update("job_a", [](JobRecord& r) { r.text = "ཁ"; }); }), kelsa::ErrorKind::Io);
  // After a failed write the change stays in memory while the file keeps the earlier text, so the
  // two differ. This is unlike a record refused for its size, where memory stays as it was.
  EXPECT_EQ(store->get("job_a", "local").text, "ཁ");
  EXPECT_EQ(read_file(root() / "job_a" / "job.json"), on_disk);
}

TEST_F(JobStoreTest, SweepRemovesOnlyFinishedJobsWhoseExpiryHasPassed) {
  env::set("KELSA_OCR_JOB_TTL_HOURS", "1");
  auto store = open_store();
  // The time is passed to the sweep, not read from the clock, so the edge can be tested to the
  // millisecond: an expiry equal to `now` has passed, `now + 1` has not.
  const int64_t now = 1800000000000;
  auto with_expiry = [](JobRecord r, int64_t at) {
    r.expires_at = at;
    return r;
  };
  store->create(with_expiry(job_record("job_done_now", JobState::Done), now));
  store->create(with_expiry(job_record("job_failed_past", JobState::Failed), 1));
  store->create(with_expiry(job_record("job_cancelled_past", JobState::Cancelled), now - 1));
  store->create(with_expiry(job_record("job_done_future", JobState::Done), now + 1));
  // Zero and negative values mean that the job does not expire; read as plain times they would be
  // long past.
  store->create(with_expiry(job_record("job_done_never", JobState::Done), 0));
  store->create(with_expiry(job_record("job_done_negative", JobState::Done), -5));
  store->create(with_expiry(job_record("job_queued_past", JobState::Queued), 1));
  store->create(with_expiry(job_record("job_running_past", JobState::Running), 1));

  EXPECT_EQ(store->sweep_expired(now), 3u);
  for (auto gone : {"job_done_now", "job_failed_past", "job_cancelled_past"}) {
    EXPECT_FALSE(fs::exists(root() / gone)) << gone;
    EXPECT_EQ(error_kind([&] { store->get(gone, "local"); }), kelsa::ErrorKind::NotFound);
  }
  EXPECT_EQ(store->list("local").size(), 5u);
  EXPECT_EQ(store->sweep_expired(now), 0u);

  // A folder that cannot be removed costs a warning and is not counted.
  store->update("job_done_future", [](JobRecord&) {});
  fs::remove_all(root() / "job_done_future");
  logging::Capture log;
  // One millisecond later job_done_future is due as well. Its folder is already gone, so the
  // removal fails and is not counted, but the job still leaves the list, which goes from five to
  // four.
  EXPECT_EQ(store->sweep_expired(now + 1), 0u);
  EXPECT_TRUE(log.contains("WARN kelsa_ocr_lib::jobs: 清理任务目录失败 error=" + text::os_error(ENOENT) +
                           " id=job_done_future"));
  EXPECT_EQ(store->list("local").size(), 4u);
}

TEST_F(JobStoreTest, WakeupsCollapseIntoOnePending) {
  auto store = open_store();
  auto now = [] { return std::chrono::steady_clock::now(); };
  EXPECT_FALSE(store->wait_for_work_until(now()));
  store->create(job_record("job_a"));
  store->create(job_record("job_b"));
  // Two jobs were created but one wait uses up the wake-up, and the next runs into its deadline.
  // Whoever is woken must therefore claim until nothing is left, not once per wake-up.
  EXPECT_TRUE(store->wait_for_work_until(now()));
  EXPECT_FALSE(store->wait_for_work_until(now() + std::chrono::milliseconds(20)));
  store->wake();
  // This wait has no deadline: if a wake-up sent before the wait were lost, the test would hang
  // here.
  store->wait_for_work();  // returns at once: the wake-up was pending
}

}  // namespace
