// The program's own Word writer: a plain text becomes a minimal
// WordprocessingML package, one paragraph per line, set in a Tibetan font on
// A4 pages. Three parts only (content types, package relationships, the
// document), stored with the ZIP writer.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace docx {

// The two fixed parts, identical in every package.
extern const std::string_view kContentTypes;
extern const std::string_view kPackageRels;

// Whether XML 1.0 can carry the character at all: not even a character
// reference helps for the others (C0 controls but tab, LF and CR, U+FFFE,
// U+FFFF), and one of them makes a word processor refuse the whole file.
bool is_xml_char(char32_t c);

// The whole main document part for `text`, split at every line feed (empty
// pieces included; carriage returns stay in their piece), each piece one
// paragraph element of 13 lines, its text escaped for XML: characters XML 1.0
// cannot carry (control characters other than tab, LF and CR; U+FFFE,
// U+FFFF) are dropped, and bytes that are not UTF-8 become U+FFFD.
std::string document_xml(std::string_view text);

// The bytes of the .docx file, or the package's refusal of a text past the
// ZIP format's bounds (ErrorKind::TooLarge).
kelsa::Result<std::string> build_docx(std::string_view text);

}  // namespace docx
