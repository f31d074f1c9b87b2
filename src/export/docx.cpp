/*
 * Builds a .docx package in memory from plain text; the disk is left to the caller. build_docx
 * gets the main part from document_xml and passes it with two fixed parts to the ZIP writer.
 * document_xml sets a fixed paragraph head and tail around each line, while append_escaped makes
 * the line fit for XML. is_xml_char decides which characters may stay, and the Markdown book
 * export relies on the same test. No state is kept between calls.
 */
#include "export/docx.hpp"

#include <vector>

#include "base/text.hpp"
#include "export/zip.hpp"

namespace docx {

// The Override's PartName is the entry name "word/document.xml" from build_docx with a leading
// slash; change both together, or the main part loses its content type.
const std::string_view kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
    "  <Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
    "</Types>\n";

// Target is relative to the package root and must name the same entry as build_docx, since readers
// find the document through this relationship.
const std::string_view kPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    "  <Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>\n"
    "</Relationships>\n";

namespace {

constexpr std::string_view kDocumentHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
    "  <w:body>\n";

// Sizes are in twentieths of a point: 11906 by 16838 is A4, and 1134 is a margin of 2 cm. The
// leading line feed ends the last paragraph, whose tail has none.
constexpr std::string_view kDocumentTail =
    "\n"
    "    <w:sectPr>\n"
    "      <w:pgSz w:w=\"11906\" w:h=\"16838\"/>\n"
    "      <w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" w:left=\"1134\"/>\n"
    "    </w:sectPr>\n"
    "  </w:body>\n"
    "</w:document>\n";

// With lineRule "auto" a line is 240, so 480 means double spacing; sz and szCs count half points,
// so 28 is 14 pt. xml:space="preserve" keeps spaces at the ends of a line.
constexpr std::string_view kParagraphHead =
    "    <w:p>\n"
    "      <w:pPr>\n"
    "        <w:spacing w:after=\"160\" w:line=\"480\" w:lineRule=\"auto\"/>\n"
    "      </w:pPr>\n"
    "      <w:r>\n"
    "        <w:rPr>\n"
    "          <w:rFonts w:ascii=\"Noto Serif Tibetan\" w:hAnsi=\"Noto Serif Tibetan\" "
    "w:eastAsia=\"Noto Serif Tibetan\" w:cs=\"Microsoft Himalaya\"/>\n"
    "          <w:sz w:val=\"28\"/>\n"
    "          <w:szCs w:val=\"28\"/>\n"
    "        </w:rPr>\n"
    "        <w:t xml:space=\"preserve\">";

constexpr std::string_view kParagraphTail =
    "</w:t>\n"
    "      </w:r>\n"
    "    </w:p>";

// The escape for a character XML text cannot hold as it is; none for the others.
std::string_view escape_of(char ch) {
  switch (ch) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return {};
  }
}

// Appends `line` escaped; runs of characters that stay as they are go in whole.
void append_escaped(std::string& out, std::string_view line) {
  size_t kept = 0;  // where the run not yet appended starts
  auto flush = [&](size_t end) { out.append(line.substr(kept, end - kept)); };
  for (size_t i = 0; i < line.size();) {
    const unsigned char byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x80) {
      const std::string_view escape = escape_of(line[i]);
      // For "a<b" the run "a" is flushed at i = 1, "&lt;" follows, kept becomes 2, and the last
      // flush adds "b".
      if (escape.empty() && is_xml_char(byte)) {
        ++i;
        continue;
      }
      flush(i);
      out += escape;  // nothing for a control character XML cannot carry
      kept = ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = text::decode_utf8(line, i, cp);
    if (n > 0 && is_xml_char(cp)) {
      i += n;
      continue;
    }
    flush(i);
    // Bytes that are not UTF-8 show as the replacement character, as
    // everywhere else; a character XML cannot carry is left out.
    if (n == 0) out += "\xEF\xBF\xBD";
    // Only one byte is passed over after a decoding failure, so a valid character right behind it
    // is still read.
    i += n > 0 ? n : 1;
    kept = i;
  }
  flush(line.size());
}

}  // namespace

// The gap from 0xD800 to 0xDFFF is the UTF-16 surrogates, which are not characters by themselves.
bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::string document_xml(std::string_view text) {
  std::string out;
  // Only an estimate: a tenth more for escapes, plus room for a paragraph's markup. A text of many
  // short lines outgrows it and the string reallocates.
  out.reserve(kDocumentHead.size() + kDocumentTail.size() + text.size() * 11 / 10 + 512);
  out += kDocumentHead;
  size_t start = 0;
  // Runs once more than there are line feeds: "a\n" gives two paragraphs, the second empty, and an
  // empty text gives one, so the body has at least one paragraph.
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (start != 0) out.push_back('\n');
    out += kParagraphHead;
    append_escaped(out, piece);
    out += kParagraphTail;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += kDocumentTail;
  return out;
}

kelsa::Result<std::string> build_docx(std::string_view text) {
  std::vector<zip::Entry> entries;
  entries.push_back({"[Content_Types].xml", std::string(kContentTypes)});
  entries.push_back({"_rels/.rels", std::string(kPackageRels)});
  entries.push_back({"word/document.xml", document_xml(text)});
  return zip::build_zip(std::move(entries));
}

}  // namespace docx
