// The ZIP writer, read back by independent readers (Python's zipfile and
// unzip -t) as well as byte by byte where the layout itself matters.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "export/zip.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

uint32_t u32_at(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint32_t u16_at(const std::string& b, size_t at) { return u32_at(b + std::string(2, '\0'), at) & 0xFFFF; }

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) out += "\n[exit " + std::to_string(rc) + "]";
  return out;
}

// What Python's zipfile reads from the archive: each entry's name, flag bits,
// CRC check, date as a calendar date and content (as hex), in order.
json::Value python_read(const fs::path& archive) {
  TempDir dir("kelsa-zip-py");
  write_file(dir.path / "read.py",
             "import datetime, json, sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "bad = z.testzip()\n"
             "print(json.dumps({'bad': bad, 'entries': [{'name': i.filename, 'flags': i.flag_bits,\n"
             "  'method': i.compress_type, 'date': datetime.datetime(*i.date_time).isoformat(),\n"
             "  'content': z.read(i).hex()} for i in z.infolist()]}))\n");
  return json::parse(shell_output("/usr/bin/python3 " + (dir.path / "read.py").string() + " " + archive.string()));
}


TEST(Zip, Crc32KnownValues) {
  EXPECT_EQ(zip::crc32(""), 0u);
  EXPECT_EQ(zip::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(zip::crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(Zip, EmptyArchiveIsTheEndRecordAlone) {
  std::string a = zip::build_zip({}).value();
  ASSERT_EQ(a.size(), 22u);
  EXPECT_EQ(u32_at(a, 0), 0x06054b50u);
  EXPECT_EQ(a.substr(4), std::string(18, '\0'));
}

TEST(Zip, LayoutOfOneEntry) {
  const std::string name = "བོད་ཡིག.txt";  // multi-byte: the length is in bytes
  const std::string content = "hello";
  std::string a = zip::build_zip({{name, content}}).value();
  const size_t n = name.size();
  ASSERT_EQ(a.size(), 98 + 2 * n + content.size());
  // Local header.
  EXPECT_EQ(u32_at(a, 0), 0x04034b50u);
  EXPECT_EQ(u16_at(a, 4), 20u);
  EXPECT_EQ(u16_at(a, 6), 0x0800u);
  EXPECT_EQ(u16_at(a, 8), 0u);
  // Midnight of 1980-01-01, the earliest DOS time: readers that turn the
  // date into a calendar date (Python's datetime) refuse a zero date.
  EXPECT_EQ(u16_at(a, 10), 0u);
  EXPECT_EQ(u16_at(a, 12), 0x0021u);
  EXPECT_EQ(u32_at(a, 14), zip::crc32(content));
  EXPECT_EQ(u32_at(a, 18), content.size());
  EXPECT_EQ(u32_at(a, 22), content.size());
  EXPECT_EQ(u16_at(a, 26), n);
  EXPECT_EQ(a.substr(30, n), name);
  // Central directory and end record.
  const size_t cd = 30 + n + content.size();
  EXPECT_EQ(u32_at(a, cd), 0x02014b50u);
  EXPECT_EQ(u16_at(a, cd + 4), 0x0314u);  // made on Unix (3), format version 2.0
  EXPECT_EQ(u16_at(a, cd + 6), 20u);
  EXPECT_EQ(u16_at(a, cd + 8), 0x0800u);
  EXPECT_EQ(u16_at(a, cd + 12), 0u);
  EXPECT_EQ(u16_at(a, cd + 14), 0x0021u);
  EXPECT_EQ(u32_at(a, cd + 38), 0100644u << 16);  // a plain file, rw-r--r--
  EXPECT_EQ(u32_at(a, cd + 42), 0u);
  const size_t end = a.size() - 22;
  EXPECT_EQ(u32_at(a, end), 0x06054b50u);
  EXPECT_EQ(u16_at(a, end + 8), 1u);
  EXPECT_EQ(u32_at(a, end + 12), 46 + n);
  EXPECT_EQ(u32_at(a, end + 16), cd);
}

TEST(Zip, IndependentReadersAgreeOnNamesOrderAndContents) {
  TempDir dir("kelsa-zip");
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 7919 % 256));
  const std::vector<zip::Entry> entries = {
      {"a.txt", "alpha"},       {"empty", ""}, {"目录/中文.md", "中文"}, {"a.txt", "second of the same name"},
      {"bin/data.bin", binary},
  };
  const std::string bytes = zip::build_zip(entries).value();
  EXPECT_EQ(zip::build_zip(entries).value(), bytes);  // no clock in the bytes
  write_file(dir.path / "x.zip", bytes);

  json::Value read = python_read(dir.path / "x.zip");
  ASSERT_TRUE(read["bad"].is_null()) << read.dump();
  ASSERT_EQ(read["entries"].size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const json::Value& e = read["entries"][i];
    EXPECT_EQ(e["name"], entries[i].name);
    EXPECT_EQ(e["method"], 0);
    EXPECT_EQ(e["date"], "1980-01-01T00:00:00");
    EXPECT_EQ(e["flags"].get<int>() & 0x0800, 0x0800);
    EXPECT_EQ(e["content"], text::hex_encode(entries[i].content)) << entries[i].name;
  }
  EXPECT_NE(shell_output("unzip -t " + (dir.path / "x.zip").string()).find("No errors detected"), std::string::npos);
}

// Info-ZIP's unzip reads the names of an archive made on MS-DOS in the DOS
// code page even when the UTF-8 flag is set: Tibetan names came out garbled.
TEST(Zip, UnzipListsAndExtractsTibetanNamesAsWritten) {
  TempDir dir("kelsa-zipu");
  const std::vector<zip::Entry> entries = {{"བོད་ཡིག.txt", "ཀ"}, {"报告.md", "md"}};
  write_file(dir.path / "x.zip", zip::build_zip(entries).value());
  std::string listing = shell_output("cd '" + dir.path.string() + "' && LC_ALL=C.UTF-8 unzip -l x.zip");
  for (const auto& e : entries) EXPECT_NE(listing.find("   " + e.name + "\n"), std::string::npos) << listing;

  shell_output("cd '" + dir.path.string() + "' && LC_ALL=C.UTF-8 unzip -q x.zip -d out");
  for (const auto& e : entries) {
    fs::path file = dir.path / "out" / e.name;
    EXPECT_EQ(read_file(file), e.content) << e.name;
    // Readable by its owner and others, as any file the program writes.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

TEST(Zip, WriteZipNamesEntriesByLastComponentAndReplacesTheOutput) {
  TempDir dir("kelsa-zipw");
  write_file(dir.path / "one" / "page.txt", "first");
  write_file(dir.path / "two" / "page.txt", "second");
  write_file(dir.path / "out.zip", std::string(100000, 'x'));  // replaced, not appended to
  ASSERT_FALSE(zip::write_zip(dir.path / "out.zip", {dir.path / "one" / "page.txt", dir.path / "two" / "page.txt"}));
  json::Value read = python_read(dir.path / "out.zip");
  ASSERT_EQ(read["entries"].size(), 2u) << read.dump();
  EXPECT_EQ(read["entries"][0]["name"], "page.txt");
  EXPECT_EQ(read["entries"][1]["name"], "page.txt");
  EXPECT_EQ(read["entries"][1]["content"], text::hex_encode("second"));
}

TEST(Zip, WriteZipFailsOnAMissingInputBeforeTouchingTheOutput) {
  TempDir dir("kelsa-zipm");
  write_file(dir.path / "a.txt", "a");
  write_file(dir.path / "out.zip", "previous");
  std::error_code ec = zip::write_zip(dir.path / "out.zip", {dir.path / "a.txt", dir.path / "missing.txt"});
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir.path / "out.zip"), "previous");
  // An output in a missing folder is the file system's error too.
  EXPECT_EQ(zip::write_zip(dir.path / "no" / "out.zip", {dir.path / "a.txt"}), std::errc::no_such_file_or_directory);
}

TEST(Zip, RefusesWhatTheClassicFormatCannotDescribe) {
  std::vector<zip::Entry> many(zip::kMaxEntries + 1, zip::Entry{"x", ""});
  struct Case {
    std::vector<zip::Entry> entries;
    const char* message;
  };
  const Case refused[] = {
      {many, "too many entries for a ZIP archive"},
      {{{std::string(zip::kMaxNameBytes + 1, 'n'), ""}}, "entry name too long for a ZIP archive"},
  };
  for (const Case& c : refused) {
    kelsa::Result<std::string> archive = zip::build_zip(c.entries);
    ASSERT_FALSE(archive) << c.message;
    EXPECT_EQ(archive.error(), kelsa::Error(kelsa::ErrorKind::TooLarge, c.message));
  }
  many.pop_back();
  EXPECT_EQ(u16_at(zip::build_zip(many).value(), 0), 0x4b50u);  // exactly at the bound is fine
}

}  // namespace
