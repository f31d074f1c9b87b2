// The page's layout file, view.json beside settings.json.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "store/view_state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using view_state::ViewState;

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Both saves go to the same "app" folder, which the test never creates, so the first save has to
// make it.
TEST(ViewStateFile, WhatIsSavedLoadsBackAndReplacesTheFileWhole) {
  TempDir tmp;
  const ViewState moved{0.58, 0.4, true};
  ASSERT_TRUE(view_state::save(tmp.path / "app", moved));
  EXPECT_EQ(read_file(tmp.path / "app" / "view.json"),
            "{\n  \"splits\": {\n    \"row\": 0.58,\n    \"column\": 0.4\n  },\n  \"sidebarFolded\": true\n}");
  EXPECT_EQ(view_state::load(tmp.path / "app"), moved);

  // The row sits on the lowest ratio load accepts, and the missing column must come back missing,
  // not as the 0.4 saved before.
  const ViewState bounds{0.2, std::nullopt, false};
  ASSERT_TRUE(view_state::save(tmp.path / "app", bounds));
  EXPECT_EQ(view_state::load(tmp.path / "app"), bounds);
  // Written through a temporary file that does not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path / "app"), fs::directory_iterator()), 1);

  // A plain file where a parent folder is needed makes the save fail with ENOTDIR even for root,
  // which permission bits would not stop.
  write_file(tmp.path / "file", "x");
  const kelsa::Status refused = view_state::save(tmp.path / "file" / "app", moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            kelsa::Error(kelsa::ErrorKind::Os, "无法保存界面状态：" + text::os_error(ENOTDIR), ENOTDIR));
}

// Whatever is wrong takes its default and the rest is kept; nothing is moved
// aside and settings.json is never touched.
TEST(ViewStateFile, WhatIsWrongGivesItsDefaults) {
  TempDir tmp;
  const std::string settings_text = R"({"locale":"bo"})";
  write_file(tmp.path / "settings.json", settings_text);
  EXPECT_EQ(view_state::load(tmp.path), ViewState{});

  // Valid JSON padded with spaces, so its size alone can turn the expected true into the default.
  const std::string oversized = R"({"sidebarFolded":true})" + std::string(70 * 1024, ' ');
  // The first five contents are refused whole; the others lose just the bad members. A row of 0.9
  // is dropped while column 0.4 and the folded flag stay, "0.5" and 1 are not converted, and 0.2
  // and 0.8 are both still in range.
  const struct {
    std::string content;
    ViewState expected;
  } cases[] = {
      {"", {}},
      {R"({"splits":{"row":0.5})", {}},
      {R"([0.5, 0.5])", {}},
      {"{\"sidebarFolded\":true,\"x\":\"\xff\"}", {}},
      {oversized, {}},
      {R"({"splits":{"row":0.9,"column":0.4},"sidebarFolded":true})", {std::nullopt, 0.4, true}},
      {R"({"splits":{"row":"0.5","column":0.1},"sidebarFolded":1})", {}},
      {R"({"splits":{"row":0.19,"column":-0.5}})", {}},
      {R"({"splits":[0.5,0.5],"sidebarFolded":true})", {std::nullopt, std::nullopt, true}},
      {R"({"splits":{"row":0.5,"column":null},"sidebarFolded":"yes"})", {0.5, std::nullopt, false}},
      {R"({"splits":{"row":0.2,"column":0.8},"sidebarFolded":null,"theme":"dark"})", {0.2, 0.8, false}},
  };
  for (const auto& c : cases) {
    write_file(tmp.path / "view.json", c.content);
    // Cut to 80 bytes so that a failure does not print the 70 KiB case.
    EXPECT_EQ(view_state::load(tmp.path), c.expected) << c.content.substr(0, 80);
    EXPECT_EQ(read_file(tmp.path / "view.json"), c.content);
  }
  // Neither a folder nor a pipe where the file should be holds up the read.
  fs::remove(tmp.path / "view.json");
  fs::create_directories(tmp.path / "view.json");
  EXPECT_EQ(view_state::load(tmp.path), ViewState{});
  fs::remove(tmp.path / "view.json");
  // Nobody opens the pipe for writing, so an ordinary blocking open would hang here instead of
  // failing.
  ASSERT_EQ(::mkfifo((tmp.path / "view.json").c_str(), 0600), 0);
  EXPECT_EQ(view_state::load(tmp.path), ViewState{});

  EXPECT_EQ(read_file(tmp.path / "settings.json"), settings_text);
  // The two entries are settings.json and the pipe.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 2);
}

}  // namespace
