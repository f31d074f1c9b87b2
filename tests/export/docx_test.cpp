// The Word writer: the package read by Python's zipfile, the document part
// parsed as XML, and the paragraphs compared with the lines of the text.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "export/docx.hpp"
#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The package as a reader sees it: entry names, the sizes of the two fixed
// parts, and each paragraph's text (None for a paragraph without w:t) with
// the run's font and size, all from a real XML parser.
json::Value read_docx(const std::string& bytes) {
  TempDir dir("kelsa-docx");
  write_file(dir.path / "x.docx", bytes);
  write_file(dir.path / "read.py",
             "import json, sys, zipfile\n"
             "import xml.etree.ElementTree as ET\n"
             "W = '{http://schemas.openxmlformats.org/wordprocessingml/2006/main}'\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "assert z.testzip() is None\n"
             "for name in ('[Content_Types].xml', '_rels/.rels'): ET.fromstring(z.read(name))\n"
             "doc = ET.fromstring(z.read('word/document.xml'))\n"
             "body = doc.find(W + 'body')\n"
             "paras = []\n"
             "for p in body.findall(W + 'p'):\n"
             "    t = p.find('.//' + W + 't')\n"
             "    paras.append(t.text or '' if t is not None else None)\n"
             "font = body.find('.//' + W + 'rFonts').get(W + 'ascii')\n"
             "pg = body.find(W + 'sectPr/' + W + 'pgSz')\n"
             "print(json.dumps({'names': z.namelist(), 'sizes': [z.getinfo(n).file_size for n in z.namelist()],\n"
             "  'paragraphs': paras, 'font': font, 'page': [pg.get(W + 'w'), pg.get(W + 'h')],\n"
             "  'raw': z.read('word/document.xml').decode('utf-8')}))\n");
  return json::parse(run("/usr/bin/python3 " + (dir.path / "read.py").string() + " " + (dir.path / "x.docx").string()));
}

TEST(Docx, PackageHoldsThreePartsAndOneParagraphPerLine) {
  const std::string tibetan = "བཀྲ་ཤིས་བདེ་ལེགས།";
  json::Value d = read_docx(docx::build_docx(tibetan + "\n\n第二行\n").value());
  EXPECT_EQ(d["names"], json::Value({"[Content_Types].xml", "_rels/.rels", "word/document.xml"}));
  EXPECT_EQ(d["sizes"][0], 441);
  EXPECT_EQ(d["sizes"][1], 303);
  EXPECT_EQ(d["paragraphs"], json::Value({tibetan, "", "第二行", ""}));
  EXPECT_EQ(d["font"], "Noto Serif Tibetan");
  EXPECT_EQ(d["page"], json::Value({"11906", "16838"}));
  // Characters are written as UTF-8, never as references.
  const std::string raw = d["raw"];
  EXPECT_NE(raw.find(tibetan), std::string::npos);
  EXPECT_EQ(raw.find("&#"), std::string::npos);
}

TEST(Docx, TextIsEscapedAndReadsBackUnchanged) {
  struct Case {
    std::string text;
    json::Value paragraphs;
  } cases[] = {
      {"", json::Value({""})},
      {"a < b > c & \"d\" 'e'", json::Value({"a < b > c & \"d\" 'e'"})},
      {"one\r\ntwo\r\n", json::Value({"one\r", "two\r", ""})},
      {std::string("tab\there\f\x01 nul") + '\0' + "end", json::Value({"tab\there nulend"})},
      {"  kept spaces  ", json::Value({"  kept spaces  "})},
  };
  for (const Case& c : cases) {
    json::Value d = read_docx(docx::build_docx(c.text).value());
    // ElementTree turns a CR inside text into LF on reading (XML end-of-line
    // handling), so compare the raw part for the carriage-return case.
    if (c.text.find('\r') != std::string::npos) {
      EXPECT_EQ(d["paragraphs"].size(), 3u);
      const std::string raw = d["raw"];
      EXPECT_NE(raw.find(">one\r</w:t>"), std::string::npos);
      continue;
    }
    EXPECT_EQ(d["paragraphs"], c.paragraphs) << c.text;
  }
}

// Word refuses a file whose XML holds a character XML 1.0 has no place for;
// python-docx (libxml2 underneath) refuses it just the same.
TEST(Docx, CharactersXmlCannotCarryAreLeftOutAndWordOpensTheFile) {
  TempDir dir("kelsa-docx-chars");
  const std::string tibetan = "བཀྲ་ཤིས།";
  struct Case {
    std::string text, read;
  } cases[] = {
      {"a\xEF\xBF\xBE"
       "b\xEF\xBF\xBF"
       "c",
       "abc"},  // U+FFFE, U+FFFF
      {tibetan + "\xEF\xBF\xBE", tibetan},  // after Tibetan
      {"surrogate \xED\xA0\x80 bytes", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD bytes"},
      {"lone \x80 byte, cut \xE0\xBD", "lone \xEF\xBF\xBD byte, cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"kept \xEF\xBF\xBD\xF0\x9F\x93\x96 \xEE\x80\x80", "kept \xEF\xBF\xBD\xF0\x9F\x93\x96 \xEE\x80\x80"},
  };
  std::string text;
  json::Value expected = json::Value::array();
  for (const Case& c : cases) {
    text += (text.empty() ? "" : "\n") + c.text;
    expected.push_back(c.read);
  }
  write_file(dir.path / "chars.docx", docx::build_docx(text).value());
  write_file(dir.path / "read.py",
             "import json, sys\n"
             "import docx\n"
             "print(json.dumps([p.text for p in docx.Document(sys.argv[1]).paragraphs]))\n");
  const std::string out = run("/usr/bin/python3 " + (dir.path / "read.py").string() + " " +
                              (dir.path / "chars.docx").string() + " 2>&1");
  ASSERT_TRUE(json::Value::accept(out)) << out;
  EXPECT_EQ(json::parse(out), expected);
}

TEST(Docx, ParagraphLayout) {
  const std::string document = docx::document_xml("x&y");
  const size_t first = document.find("    <w:p>");
  ASSERT_NE(first, std::string::npos);
  const std::string p = document.substr(first, document.find("</w:p>", first) + 6 - first);
  EXPECT_EQ(document.find("<w:p>", first + p.size()), std::string::npos) << "one line, one paragraph";
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 12);
  EXPECT_EQ(p.rfind("    <w:p>", 0), 0u);
  EXPECT_NE(p.find("        <w:t xml:space=\"preserve\">x&amp;y</w:t>\n"), std::string::npos);
  EXPECT_NE(p.find("w:cs=\"Microsoft Himalaya\""), std::string::npos);
  EXPECT_EQ(p.substr(p.size() - 11), "\n    </w:p>");
}

}  // namespace
