// Small text helpers shared by every module: Unicode white space, UTF-8
// decoding and encoding, ASCII case, Base64, hexadecimal digits, the
// system-error text form and random ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// Trims White_Space code points at both ends. Invalid UTF-8 bytes are not
// white space and stay.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Decodes the code point that starts at s[i]: its length in bytes, or 0 when
// no valid UTF-8 sequence starts there (surrogates and overlong forms included).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
// Invalid sequences become U+FFFD; for displaying paths that need not be UTF-8.
std::string lossy_utf8(std::string_view s);
// Appends the UTF-8 form of a code point below U+110000.
void append_utf8(std::string& out, char32_t cp);
// Each byte taken as the code point of the same number (ISO-8859-1).
std::string latin1_to_utf8(std::string_view bytes);

// ASCII-only case folding: protocol words, header names and file endings,
// never text a person wrote (other bytes stay as they are).
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Standard-alphabet Base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// The bytes of standard-alphabet Base64 with canonical padding (the bits that
// padding leaves unused are zero); none when malformed.
std::optional<std::string> base64_decode(std::string_view s);

// The value of a hexadecimal digit of either case, -1 for any other character.
int hex_digit_value(char c);
// Two lower-case hexadecimal digits a byte.
std::string hex_encode(std::string_view bytes);
// The bytes an even number of hexadecimal digits of either case stand for;
// none for anything else.
std::optional<std::string> hex_decode(std::string_view digits);

// Byte-wise percent decoding of a URL path: a "%" without two hexadecimal
// digits after it stays as it is, and "+" is not a space. The result is raw
// bytes and need not be UTF-8.
std::string percent_decode(std::string_view s);

// Whether two secrets are equal, in a time that depends only on their
// lengths (CRYPTO_memcmp), so that a guess learns nothing from the answer's
// speed.
bool constant_time_equals(std::string_view a, std::string_view b);

// "<strerror> (os error N)": how a system error is shown everywhere.
std::string os_error(int errnum);

// 32 lower-case hexadecimal digits of a random version-4 UUID; throws a
// kelsa::Raised (Failed) when the system's random source fails.
std::string uuid_v4_hex();

}  // namespace text
