/*
 * Converts and checks text held as bytes: UTF-8 decoding and encoding, trimming, ASCII case
 * folding, base64, hex, percent escapes, system error texts and random identifiers. One strict
 * decoder, decode(), sits beneath trimming, validation and lossy repair, so these agree on what
 * counts as a valid sequence. The base64 and hex decoders give nullopt for malformed input, while
 * percent and lossy decoding always give a string. No state is kept between calls.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/result.hpp"

namespace text {

// Tests against a fixed set that reaches beyond ASCII, such as the no-break space U+00A0 and the
// ideographic space U+3000. The zero-width space U+200B is not in it, so trim() keeps that one.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point at s[i]; returns its length, or 0 for an invalid sequence.
static size_t decode(std::string_view s, size_t i, char32_t& cp) {
  // Reads through unsigned char, since a plain char may be signed and would turn bytes from 0x80
  // up into negative numbers. The index is unchecked: callers pass i below s.size().
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  // The smallest code point that needs n bytes; anything below it is an overlong form, refused at
  // the end. C0 80 decodes to 0, which is under 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else
    return 0;
  // Must come before the loop, which reads up to s[i + n - 1]; a sequence cut off by the end of
  // the text is invalid.
  if (i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: five for n = 2, four for 3, three for 4. For E2 82
  // AC, v goes 0x2, 0x82, 0x20AC.
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Refuses surrogates as well, which UTF-8 may not carry. cp is written only on success.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

// Start of the code point that ends at s[end-1], or end when none is valid there.
static size_t previous_start(std::string_view s, size_t end) {
  // Steps back over at most four bytes to the nearest one that is not a continuation byte. That is
  // only a candidate: the caller must still decode there and check that the sequence stops exactly
  // at `end`.
  size_t start = end;
  for (size_t k = 1; k <= 4 && k <= end; ++k) {
    unsigned char c = static_cast<unsigned char>(s[end - k]);
    if ((c & 0xC0) != 0x80) {
      start = end - k;
      break;
    }
  }
  return start;
}

// Returns a view into `s`, so the result lives no longer than the bytes behind it. An invalid byte
// counts as text and stops the trimming on its side.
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
    // The length check matters for a stray continuation byte: in C2 A0 80 the candidate is C2,
    // whose two bytes stop short of the end, so nothing is cut. It also keeps `end` from moving
    // before `begin`.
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
    // Only one byte is skipped, so decoding resumes at the very next one: a truncated E2 82 gives
    // two U+FFFD, and a valid character right after a bad byte survives.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Picks the shortest form by range, the inverse of decode(): U+20AC becomes E2 82 AC. `cp` is not
// checked, so the caller must pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each Latin-1 byte equals its code point, so 0xE9 becomes C3 A9. Without the unsigned cast, a
  // negative char would widen to a huge code point.
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// Independent of the locale; bytes outside A to Z pass unchanged, so UTF-8 sequences stay intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string base64_encode(std::string_view bytes) {
  // Whole groups of three bytes per block, so the blocks join without
  // padding between them, and a block's length fits EVP_EncodeBlock's int.
  constexpr size_t kChunk = 3 * 1024 * 1024;
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::string block;
  for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - pos);
    // One byte more than the text, because EVP_EncodeBlock ends its output with a NUL. `written`
    // leaves the NUL out, so it never reaches `out`.
    block.resize(4 * ((n + 2) / 3) + 1);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data() + pos), static_cast<int>(n));
    out.append(block.data(), static_cast<size_t>(written));
  }
  return out;
}

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// By hand rather than EVP_DecodeBlock: that one trims white space and does not
// say how many bytes the padding stood for.
std::optional<std::string> base64_decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + static_cast<size_t>(k)];
      // Padding is accepted only as the last one or two characters of the whole input; an "="
      // elsewhere falls through to sextet(), which refuses it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a letter after "="
      v[k] = sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each "=" drops one byte from the end. "Zg==" gives 25
    // and 32, so 0x660000, of which only 0x66 ("f") is kept. "Zh==" would give the same byte but
    // is refused for its leftover bit.
    auto group = static_cast<uint32_t>((v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3]);
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
    // Canonical: the bits that padding leaves unused are zero.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return std::nullopt;
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = hex_digit_value(digits[i]), lo = hex_digit_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands, and "+" is not turned into a space.
    // Output is not scanned again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit_value(s[i + 1]);
      int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both sides. Its running
  // time does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer (not always buf).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string uuid_v4_hex() {
  unsigned char b[16];
  // Throws rather than returning an identifier built from unfilled bytes.
  if (RAND_bytes(b, sizeof b) != 1) throw kelsa::Raised(kelsa::Error(kelsa::ErrorKind::Failed, "random source failed"));
  // Sets the version (4) and variant bits of a UUID, leaving 122 random bits. In the 32 digits,
  // written without hyphens, the 13th is "4" and the 17th is 8, 9, a or b.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return hex_encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace text
