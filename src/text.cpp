/*
 * Decodes UTF-8 by hand and builds trimming, validation and lossy conversion on that one strict
 * decoder, next to percent decoding, system-error text and random ids. The decoder returns zero
 * where no valid sequence starts, so its users agree on what is malformed and differ only in how
 * they react: stop, refuse or substitute. Trimming returns a view into the caller's bytes, which
 * must outlive it.
 */
#include "text.hpp"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one code point at s[i]; returns its length, or 0 for an invalid sequence.
static size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for n = 2, 3 or 4. C3
  // A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. cp is written only once
  // the whole sequence has passed.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

// Start of the code point that ends at s[end-1], or end when none is valid there.
static size_t previous_start(std::string_view s, size_t end) {
  size_t start = end;
  // Four bytes is the longest sequence. The byte found is only a candidate, which trim decodes
  // again.
  for (size_t k = 1; k <= 4 && k <= end; ++k) {
    unsigned char c = static_cast<unsigned char>(s[end - k]);
    if ((c & 0xC0) != 0x80) {
      start = end - k;
      break;
    }
  }
  return start;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t n = decode(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = previous_start(s, end);
    if (start == end) break;
    char32_t cp;
    size_t n = decode(s, start, cp);
    // The sequence must end exactly at end: in a space followed by a stray 0x80, the space decodes
    // to one byte, falls short of end, and both stay.
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) { return decode(s, i, cp); }

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so the truncated pair E2 82 becomes two replacement characters
      // and a valid sequence right after a bad byte is still found.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The output is not scanned again, so "%252F" ends
        // as "%2F".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer (not always buf).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string uuid_v4_hex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  // Fixes the version and variant bits: digit 13 of the text becomes 4 and digit 17 one of 8, 9, a
  // or b.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[b[i] >> 4];
    out[2 * i + 1] = hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace text
