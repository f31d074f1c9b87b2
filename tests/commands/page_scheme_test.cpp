/*
 * Checks how a page path made of a job id and a page number is parsed, and how the page is then
 * served as a picture or refused with a 404. The parse tests hand raw paths straight to
 * parse_request. The serve tests first build a small folder tree on disk, then pass serve a lookup
 * that yields a folder for one job and nothing for other ids. SetUp makes that tree anew for each
 * test, so no test depends on another's files.
 */
#include "commands/page_scheme.hpp"

#include "store/jobs/job_paths.hpp"
#include "support/test_paths.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using page_scheme::PageRequest;

TEST(PageSchemeParse, PathTable) {
  struct Case {
    const char* path;
    std::optional<PageRequest> expected;
  };
  // Escapes are decoded before the checks: `%31` is page 1, while `%2E%2E` and `%5C` are refused
  // for the characters they stand for. A malformed escape such as `%zz` stays as written, and `+`
  // in a job id is not a space. The page must be from 1 to 4294967295, the largest 32-bit value.
  const Case cases[] = {
      {"/job_abc/1", PageRequest{"job_abc", 1}},
      {"/job_abc/007", PageRequest{"job_abc", 7}},
      {"/job_abc/+7", PageRequest{"job_abc", 7}},
      {"/job_abc/1234", PageRequest{"job_abc", 1234}},
      {"/job_abc/4294967295", PageRequest{"job_abc", 4294967295u}},
      {"/job_abc//1", PageRequest{"job_abc", 1}},
      {"///job_abc/1", PageRequest{"job_abc", 1}},
      {"/job%5Fabc/%31", PageRequest{"job_abc", 1}},
      {"/job%zzabc/1", PageRequest{"job%zzabc", 1}},
      {"/job_abc%2/1", PageRequest{"job_abc%2", 1}},
      {"/job+abc/1", PageRequest{"job+abc", 1}},
      {"/job_abc/0", std::nullopt},
      {"/job_abc/-1", std::nullopt},
      {"/job_abc/+", std::nullopt},
      {"/job_abc/", std::nullopt},
      {"/job_abc/1x", std::nullopt},
      {"/job_abc/ 1", std::nullopt},
      {"/job_abc/1 ", std::nullopt},
      {"/job_abc/4294967296", std::nullopt},
      {"/job_abc/99999999999999999999999", std::nullopt},
      {"/job_abc/1/", std::nullopt},
      {"/job_abc", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/a/b/1", std::nullopt},
      {"/%2E%2E/1", std::nullopt},
      {"/a..b/1", std::nullopt},
      {"/a%5Cb/1", std::nullopt},
      {"/a%0Ab/1", std::nullopt},
      {"/a%7Fb/1", std::nullopt},
      {"/a%C2%85b/1", std::nullopt},  // U+0085, a C1 control
      {"/a%2Fb/1", std::nullopt},  // an encoded "/" still makes two segments
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_scheme::parse_request(c.path), c.expected) << c.path;
  }
}

TEST(PageSchemeParse, InvalidUtf8BecomesReplacementCharacter) {
  auto r = page_scheme::parse_request("/job%FFx/2");
  ASSERT_TRUE(r);
  // The byte FF cannot occur in UTF-8, so U+FFFD, encoded as EF BF BD, takes its place.
  EXPECT_EQ(r->job_id, "job\xEF\xBF\xBDx");
  EXPECT_EQ(r->page, 2u);
}

TEST(PageSchemeParse, FileNames) {
  // Three digits are a minimum width, not a limit: 42 is padded to 042, while 1234 keeps its four
  // digits.
  EXPECT_EQ(job_paths::page_file_name(1), "page-001.jpg");
  EXPECT_EQ(job_paths::page_file_name(42), "page-042.jpg");
  EXPECT_EQ(job_paths::page_file_name(1234), "page-1234.jpg");
}

class PageSchemeServe : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::build_dir() / "test-data" / "page_scheme" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Nothing cleans up after a test, so files left by an earlier run must go first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "job_abc" / "pages");
    fs::create_directories(root_ / "job_other" / "pages");
    // The explicit length 10 keeps the zero byte and the `one` after it; without it the string
    // would end after six bytes.
    std::ofstream(root_ / "job_abc" / "pages" / "page-001.jpg", std::ios::binary)
        << std::string("\xFF\xD8jpeg\0one", 10);
    std::ofstream(root_ / "job_abc" / "pages" / "page-007.jpg") << "seven";
    std::ofstream(root_ / "job_other" / "pages" / "page-001.jpg") << "not yours";
    // A folder where a page file would be: unreadable as a page.
    fs::create_directories(root_ / "job_abc" / "pages" / "page-002.jpg");
  }
  page_scheme::Response serve(std::string_view path) {
    return page_scheme::serve(path, [this](const std::string& id) -> std::optional<fs::path> {
      if (id == "job_abc") return root_ / id;  // job_other belongs to another owner
      return std::nullopt;
    });
  }
  fs::path root_;
};

TEST_F(PageSchemeServe, FoundPageHasImageHeadersAndExactBytes) {
  auto r = serve("/job_abc/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("\xFF\xD8jpeg\0one", 10));
  using H = std::vector<std::pair<std::string, std::string>>;
  // Vectors compare in order, so this fixes the headers' order and rules out extra ones.
  EXPECT_EQ(
      r.headers,
      (H{{"Content-Type", "image/jpeg"}, {"Cache-Control", "max-age=600"}, {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(serve("/job_abc/+7").body, "seven");
  EXPECT_EQ(serve("///job_abc//007").body, "seven");
}

TEST_F(PageSchemeServe, EveryFailureIsTheSame404) {
  // The causes differ: no file, a folder in the file's place, two ids the lookup refuses, and two
  // paths that do not parse. The file of job_other does exist, yet the answer does not reveal it.
  for (const char* path : {"/job_abc/3", "/job_abc/2", "/job_other/1", "/missing/1", "/job_abc/0", "/../1"}) {
    auto r = serve(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "page not found") << path;
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(r.headers, (H{{"Content-Type", "text/plain; charset=utf-8"}})) << path;
  }
}
