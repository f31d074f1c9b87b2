/*
 * Checks the base64 encoder, the reading of the pecha font and the saving of print HTML, first by
 * direct calls and at the end through the command table. The tests that touch files share a
 * fixture that hands each one an empty folder, used both as the engine directory and as the place
 * for saved pages. Failures are compared by message text, so the wording and the system error text
 * behind it are part of what these tests hold fixed.
 */
#include "print/preview.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "startup/app_state.hpp"
#include "commands/commands.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::read_file;

// Success becomes a fixed text, so a missing failure shows up as a plain string mismatch instead
// of a read of an error that is not there.
std::string error_of(const kelsa::Result<std::string>& result) {
  return result ? "(no error)" : result.error().message();
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::build_dir() / "test-data" / "preview" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clearing happens before the test and not after it, so the files of a failed run stay on disk
    // until the same test runs again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  fs::path dir_;
};

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  // The lengths cover every remainder modulo three: one byte left over gives two padding signs,
  // two give one. The last input needs its explicit length because it ends in a NUL; its bits
  // split into 62, 63, 60 and 0, which reach both `+` and `/`.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(text::base64_encode(in), out);
}

TEST_F(PreviewTest, PechaFontReadsTheEngineFontEachCall) {
  fs::create_directories(dir_ / "fonts");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next line reads it. An empty font is a success with an empty string.
  std::ofstream(dir_ / "fonts" / "NotoSerifTibetan-Regular.ttf") << "";
  EXPECT_EQ(preview::pecha_font(dir_).value(), "");
  // Opening the stream again truncates the file. An answer remembered from the first call would
  // fail the next check.
  std::ofstream(dir_ / "fonts" / "NotoSerifTibetan-Regular.ttf") << "foobar";
  EXPECT_EQ(preview::pecha_font(dir_).value(), "Zm9vYmFy");
  fs::remove(dir_ / "fonts" / "NotoSerifTibetan-Regular.ttf");
  EXPECT_EQ(error_of(preview::pecha_font(dir_)), "无法读取藏文字体：" + text::os_error(ENOENT));
}

TEST_F(PreviewTest, SizeLimitCountsBytesAndTouchesNothing) {
  std::string at_limit(preview::kMaxHtmlBytes, 'a');
  auto ok_path = (dir_ / "new" / "ok.html").string();
  // Exactly the limit is still accepted, and the missing folder `new` is made on the way.
  EXPECT_EQ(preview::save_and_open_html(ok_path, at_limit).value(), ok_path);
  EXPECT_EQ(fs::file_size(ok_path), preview::kMaxHtmlBytes);

  std::string over(preview::kMaxHtmlBytes + 1, 'a');
  // 6,666,667 three-byte Tibetan letters: 20,000,001 bytes.
  std::string tibetan;
  tibetan.reserve(20'000'001);
  for (int i = 0; i < 6'666'667; ++i) tibetan += "ཀ";
  ASSERT_EQ(tibetan.size(), 20'000'001u);
  // The second text has far fewer letters than bytes, so a limit that counted characters would
  // judge it differently. The missing parent folder shows that the size is checked before anything
  // is created.
  for (const std::string* html : {&over, &tibetan}) {
    auto path = dir_ / "refused" / "x.html";
    EXPECT_EQ(error_of(preview::save_and_open_html(path.string(), *html)), "打印文件超出大小限制");
    EXPECT_FALSE(fs::exists(dir_ / "refused"));
  }
}

TEST_F(PreviewTest, CreatesFoldersReplacesContentAndAnswersThePath) {
  auto path = (dir_ / "a" / "b" / "c" / "pecha.html").string();
  EXPECT_EQ(preview::save_and_open_html(path, "first, longer content").value(), path);
  // The second text has 16 bytes against 21 before, so a write that did not truncate would leave
  // five old bytes at the end.
  EXPECT_EQ(preview::save_and_open_html(path, "<p>བོད</p>").value(), path);
  EXPECT_EQ(read_file(path), "<p>བོད</p>");
}

TEST_F(PreviewTest, DirectoryAndWriteFailuresInOrder) {
  // A file where a folder must go (root ignores permission bits).
  std::ofstream(dir_ / "blocker") << "x";
  EXPECT_EQ(error_of(preview::save_and_open_html((dir_ / "blocker" / "sub" / "p.html").string(), "x")),
            "无法创建目录：" + text::os_error(ENOTDIR));
  // The target itself is a folder.
  fs::create_directories(dir_ / "folder.html");
  EXPECT_EQ(error_of(preview::save_and_open_html((dir_ / "folder.html").string(), "x")),
            "无法写入打印文件：" + text::os_error(EISDIR));
  // A bare file name has no folder to create.
  EXPECT_EQ(error_of(preview::save_and_open_html("", "x")), "无法写入打印文件：" + text::os_error(ENOENT));
  // A NUL would cut the path short: "nul" would be written under the full name's answer.
  std::string cut = (dir_ / "nul").string() + std::string("\0tail.html", 10);
  EXPECT_EQ(error_of(preview::save_and_open_html(cut, "x")),
            "无法写入打印文件：file name contained an unexpected NUL byte");
  // Nothing may appear under the shortened name either.
  EXPECT_FALSE(fs::exists(dir_ / "nul"));
}

// Writing into a pipe would wait for a reader for ever, into a device would
// answer ok with nothing saved: both are refused and stay as they were.
TEST_F(PreviewTest, APipeOrADeviceIsRefused) {
  const fs::path fifo = dir_ / "pipe.html";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir_ / "device.html";  // a link, so that no test can write /dev/null itself
  fs::create_symlink("/dev/null", device);
  for (const auto& [path, kind, type] :
       {std::tuple{fifo, "管道", fs::file_type::fifo}, std::tuple{device, "设备", fs::file_type::character}}) {
    EXPECT_EQ(error_of(preview::save_and_open_html(path.string(), "x")),
              "无法写入打印文件：" + path.string() + " 是" + kind + "，不是普通文件");
    // `fs::status` follows the link, so the second case still reports a character device only if
    // the link was not replaced by a regular file.
    EXPECT_EQ(fs::status(path).type(), type);
  }
}

TEST_F(PreviewTest, CommandsReadTheirArgumentsInOrderAndAnswerJsonStrings) {
  auto state = std::make_shared<AppState>();
  state->engine_dir = dir_;
  commands::Context context{state, nullptr};
  auto call = [&](const char* name, json::Value args) {
    const commands::Command* command = commands::find(name);
    EXPECT_NE(command, nullptr) << name;
    // An unknown name has already failed the expectation above; the error reply lets the test go
    // on without using a null pointer.
    return command ? commands::run(*command, context, args) : host::CommandReply::error("missing");
  };

  auto missing = call("save_and_open_html", json::Value::object());
  EXPECT_FALSE(missing.ok);
  // Both arguments are missing here and the message names `path`, which fixes the order of
  // reading. `rfind` at position 0 tests a prefix, leaving the rest of the message open.
  EXPECT_EQ(missing.body.rfind("invalid args `path` for command `save_and_open_html`: ", 0), 0u) << missing.body;
  auto no_html = call("save_and_open_html", {{"path", (dir_ / "x.html").string()}});
  EXPECT_EQ(no_html.body.rfind("invalid args `html` for command `save_and_open_html`: ", 0), 0u) << no_html.body;
  EXPECT_FALSE(fs::exists(dir_ / "x.html"));

  // Quotes in the file name force escaping in the reply, so the body is parsed before it is
  // compared. The unknown member `extra` does no harm.
  std::string path = (dir_ / "out" / "\"quoted\".html").string();
  auto saved = call("save_and_open_html", {{"path", path}, {"html", "<p>ཀ</p>"}, {"extra", 1}});
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(json::parse(saved.body), json::Value(path));
  EXPECT_EQ(read_file(path), "<p>ཀ</p>");

  auto no_font = call("pecha_font", json::Value::object());
  EXPECT_FALSE(no_font.ok);
  // An error body is the bare message, while a successful body is JSON and keeps its quotes, as
  // the font reply below shows.
  EXPECT_EQ(no_font.body, "无法读取藏文字体：" + text::os_error(ENOENT));
  fs::create_directories(dir_ / "fonts");
  std::ofstream(dir_ / "fonts" / "NotoSerifTibetan-Regular.ttf") << "fo";
  auto font = call("pecha_font", json::Value::object());
  EXPECT_TRUE(font.ok);
  EXPECT_EQ(font.body, "\"Zm8=\"");
}
