// Small text helpers shared by every module: Unicode white space, UTF-8
// checks, the system-error text form and random ids.
#pragma once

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

// Byte-wise percent decoding of a URL path: a "%" without two hexadecimal
// digits after it stays as it is, and "+" is not a space. The result is raw
// bytes and need not be UTF-8.
std::string percent_decode(std::string_view s);

// "<strerror> (os error N)": how a system error is shown everywhere.
std::string os_error(int errnum);

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string uuid_v4_hex();

}  // namespace text
