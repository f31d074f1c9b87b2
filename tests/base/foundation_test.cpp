// The shared foundations: strict JSON reading and writing, white space,
// system-error texts, ids, the environment overlay, the logger and the
// result type.
#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace {

// Hands back the text of the json::Error that parsing throws, or an empty string when the text is
// accepted. Searching that empty string finds no error part, so a text that is wrongly accepted
// fails the checks below as well. Exceptions of other types pass through and fail the test.
std::string parse_error(std::string_view text, int depth = 127) {
  try {
    json::parse(text, depth);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "";
}

TEST(StrictJson, RefusesWhatNlohmannWouldAccept) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"{\"a\":1,}", "trailing comma"},
      {"[1,]", "trailing comma"},
      {"{\"a\":\"\x01\"}", "control character"},
      {"{\"a\":\"\xFF\"}", "invalid unicode code point"},
      {"{\"a\":01}", "expected `,` or `}` at line 1 column 7"},
      {"{\"a\":\"\\ud800\"}", "hex escape"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(parse_error(c.text).find(c.error_part), std::string::npos) << c.text << " -> " << parse_error(c.text);
  }
  // White space after the value is not trailing text: newline, carriage return, tab and space are
  // passed over up to the end.
  EXPECT_NO_THROW(json::parse("{}\n\r\t "));
}

// Runs two fresh readers with a depth bound of 3 over the same text, one building the value and
// one passing over it, and compares what they throw. A skipped member must not let through text
// that would be refused if it were read.
TEST(StrictJson, SkippingAValueRefusesWhatReadingItWould) {
  // The long entry nests exactly three containers (list, object, list) and so stays within the
  // bound, while the entry with four brackets goes one past it. The integer 18446744073709551616
  // is 2^64, one more than an unsigned 64-bit integer holds.
  const char* texts[] = {
      "{\"a\":\"\x01\"}",
      "[\"\xFF\"]",
      "{\"a\":\"\\ud800\"}",
      "[1e400]",
      "[-1e999]",
      "[\"\\x\"]",
      "[tru]",
      "{\"a\" 1}",
      "[1,]",
      "[\"ok\", {\"b\": [1.5, -0, 18446744073709551616]}]",
      "[[[[1]]]]",
  };
  for (const char* text : texts) {
    // Both start empty, so a text that both ways accept compares equal, and one that a single way
    // refuses does not.
    std::string read, skipped;
    try {
      json::Reader r(text, 3);
      r.read_any();
    } catch (const json::Error& e) {
      read = e.what();
    }
    try {
      json::Reader r(text, 3);
      r.skip_value();
    } catch (const json::Error& e) {
      skipped = e.what();
    }
    // The whole message is compared, so the wording and any position in it must agree too.
    EXPECT_EQ(skipped, read) << text;
  }
}

// The outermost bracket counts as level one: 127 nested lists pass under the default bound and the
// 128th is refused.
TEST(StrictJson, DepthLimitCountsTheOuterContainer) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_NO_THROW(json::parse(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_NE(parse_error(deep).find("recursion limit exceeded"), std::string::npos);
  // A million levels must not crash the reader.
  std::string huge(1000000, '[');
  EXPECT_NE(parse_error(huge).find("recursion limit exceeded"), std::string::npos);
}

// The column is that of the number's last character: 3 for 1.5, 2 for -1 and 10 for 4294967296. An
// exponent makes a number a floating point one even when its value is whole, so 1e3 is refused and
// shown as 1000.0.
TEST(StrictJson, TypedReadsDescribeTheValue) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"\"x\"", "invalid type: string \"x\", expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    try {
      r.read_u32();
      // Reached when read_u32 returned instead of throwing; without it an accepted value would
      // pass unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const json::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The largest value that fits, 2^32 - 1, is read, while the table above refuses the next one up.
  json::Reader r("4294967295");
  EXPECT_EQ(r.read_u32(), 4294967295u);
}

// The caller drives the reader: begin_object, then next_member for a key, then one read that
// consumes that member's value before the next key is asked for. When next_member returns false
// the object is closed, and finish ends the reading.
TEST(StrictJson, PullReadingOfObjects) {
  json::Reader r(R"({"a": [1, {"b": null}], "c": "\u0f40\ud834\udd1e", "d": -9223372036854775808})");
  r.begin_object();
  std::string key;
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(key, "a");
  // read_any takes the whole nested list, inner object included, which leaves the reader at the
  // comma before "c".
  EXPECT_EQ(r.read_any(), json::Value::parse(R"([1, {"b": null}])"));
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(r.read_string(), "\xE0\xBD\x80\xF0\x9D\x84\x9E");
  ASSERT_TRUE(r.next_member(key));
  // The lowest 64-bit integer has a magnitude one above the highest, so it cannot be read as a
  // positive int64_t and then negated.
  EXPECT_EQ(r.read_i64(), INT64_MIN);
  EXPECT_FALSE(r.next_member(key));
  r.finish();
}

TEST(StrictJson, MultiByteRunsAndRepeatedKeys) {
  // Valid sequences of every length pass whole; a bad byte after them is
  // reported at its own column.
  EXPECT_EQ(json::parse("\"aé་ཀ𝄞z\"").get<std::string>(), "aé་ཀ𝄞z");
  // An escape between two multi-byte letters ends one plain run and begins another; neither letter
  // may be lost or cut at the seam.
  EXPECT_EQ(json::parse("\"ཀ\\nཁ\"").get<std::string>(), "ཀ\nཁ");
  // Columns count bytes, not letters: the quote is column 1, the two three-byte letters take
  // columns 2 to 7, and the bad E0 80 begins at column 8.
  EXPECT_NE(parse_error("\"ཀཁ\xE0\x80\"").find("invalid unicode code point at line 1 column 8"), std::string::npos)
      << parse_error("\"ཀཁ\xE0\x80\"");
  // ED A0 80 is the surrogate U+D800 written out as three bytes, which UTF-8 does not allow.
  EXPECT_NE(parse_error("\"ཀ\xED\xA0\x80\"").find("invalid unicode code point"), std::string::npos);
  // Dynamic objects: keys sorted, the last of repeated keys wins.
  EXPECT_EQ(json::compact(json::parse(R"({"b":1,"a":2,"b":3,"c":[1.5,-2,1e2]})")),
            R"({"a":2,"b":3,"c":[1.5,-2,100.0]})");
  // 1e400 is past the largest double, about 1.8e308, and is refused rather than read as infinity.
  EXPECT_NE(parse_error("1e400").find("number out of range"), std::string::npos);
}

// json::Ordered writes members in the order they were added, here z, a, e, whereas json::Value
// writes them sorted by key. Code that promises a member order to its reader has to build the
// former. Whole floating point numbers keep their ".0", so they read back as the same type.
TEST(JsonWriters, OrderFloatsAndUtf8) {
  json::Ordered o;
  o["z"] = 1240.0;
  o["a"] = "ཀ\"";
  o["e"] = json::Ordered::array();
  EXPECT_EQ(json::compact(o), R"({"z":1240.0,"a":"ཀ\"","e":[]})");
  EXPECT_EQ(json::pretty(o), "{\n  \"z\": 1240.0,\n  \"a\": \"ཀ\\\"\",\n  \"e\": []\n}");
  json::Value sorted = json::Value::parse(R"({"z":0.75,"a":1})");
  EXPECT_EQ(json::compact(sorted), R"({"a":1,"z":0.75})");
  // By default nlohmann's dump throws on a string that is not UTF-8. Here the bad byte is written
  // as U+FFFD, the bytes EF BF BD, so such a string can still be output.
  EXPECT_EQ(json::compact(json::Value(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

// Trimming takes off the ideographic space, the no-break space and the line separator at the ends
// but leaves the space between the letters. A byte that is not valid UTF-8 counts as content, so
// it is neither trimmed nor blank.
TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("\u3000\u00a0 ཀ ཁ\n\u2028"), "ཀ ཁ");
  EXPECT_EQ(text::trim("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_TRUE(text::is_blank(" \t\u0085\u202f"));
  EXPECT_FALSE(text::is_blank("\xFF"));
  EXPECT_EQ(text::trim(" \xFF "), "\xFF");
}

TEST(Text, Utf8AndErrorsAndIds) {
  EXPECT_TRUE(text::is_valid_utf8("ཀ中"));
  // C0 80 is an overlong form of the NUL character, which a check of lead and continuation bits
  // alone would let through.
  EXPECT_FALSE(text::is_valid_utf8("a\xC0\x80"));
  EXPECT_EQ(text::lossy_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(text::os_error(ENOENT), std::string(std::strerror(ENOENT)) + " (os error 2)");
  std::string id = text::uuid_v4_hex();
  // 12 + 1 + 3 + 1 + 15 makes 32 digits without hyphens. The 13th is the version, 4, and the 17th
  // carries the variant bits, which limits it to 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  EXPECT_NE(id, text::uuid_v4_hex());
}

// In %2541 the first three characters give "%" and the remaining 41 stays as text; a second pass
// would turn it into "A". An escape that is not two hex digits is copied through unchanged, so
// decoding has no failure to report.
TEST(Text, PercentDecodeIsByteWise) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%E0%BD%80%e0%bd%81", "ཀཁ"},
      {"a+b", "a+b"},  // "+" is not a space in a path
      {"100%", "100%"},  // a "%" without two digits after it stays
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%2541", "%41"},  // decoded once only
      {"%FF%00x", std::string_view("\xFF\0x", 3)},  // raw bytes, not checked as UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(text::percent_decode(c.in), c.out) << c.in;
}

TEST(Text, HexDigitsOfEitherCaseAndNothingElse) {
  // The explicit length of 3 is needed because the first byte is NUL: measured as a C string, the
  // text would be empty.
  EXPECT_EQ(text::hex_encode(std::string_view("\x00\x9f\xff", 3)), "009fff");
  // The optional keeps two answers apart: an empty input decodes to an empty value, while
  // malformed input gives no value. Callers must test for presence, not for emptiness.
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  } cases[] = {
      {"", ""},
      {"00aBfF", std::string_view("\x00\xab\xff", 3)},
      {"abc", std::nullopt},  // an odd count
      {"0g", std::nullopt},
      {" 0a ", std::nullopt},  // no white space trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(text::hex_decode(c.in), c.out) << c.in;
}

TEST(Result, HoldsTheValueOrTheErrorWithItsKindAndText) {
  kelsa::Result<std::string> value("ཀ");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "ཀ");
  EXPECT_EQ(value->size(), 3u);

  // An Error converts to a failed Result by itself, so a function can return either side directly.
  kelsa::Result<std::string> failed = kelsa::Error::from_errno(ENOSPC);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), kelsa::ErrorKind::Os);
  EXPECT_EQ(failed.error().os_error(), ENOSPC);
  EXPECT_EQ(failed.error().message(), text::os_error(ENOSPC));
  EXPECT_EQ(failed.value_or("fallback"), "fallback");

  // A Status made without arguments is a success, and an Error assigned to it makes it a failure.
  // An error that did not come from errno reports 0 as its os_error.
  kelsa::Status done;
  EXPECT_TRUE(done);
  kelsa::Status refused = kelsa::Error(kelsa::ErrorKind::Refused, "不允许");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kelsa::Error(kelsa::ErrorKind::Refused, "不允许"));
  EXPECT_EQ(refused.error().os_error(), 0);
}

// A failure thrown keeps its Error whole for the catcher that tells kinds
// apart, and reads as its message where only std::exception is caught.
TEST(Raised, CarriesTheErrorWholeAndReadsAsItsMessage) {
  const kelsa::Error error = kelsa::Error::with_cause(kelsa::ErrorKind::Corrupt, "任务记录损坏：坏了", "坏了");
  try {
    throw kelsa::Raised(error);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "任务记录损坏：坏了");
    // The catch takes a reference, so the thrown object keeps its own type and the cast finds it.
    // Caught by value it would be sliced down to std::exception and the Error lost.
    const auto* raised = dynamic_cast<const kelsa::Raised*>(&e);
    ASSERT_NE(raised, nullptr);
    EXPECT_EQ(raised->error(), error);
    EXPECT_EQ(raised->error().cause(), "坏了");
  }
}

// A system call's failure worded by its module keeps the system's text as
// its cause and its errno.
TEST(Error, FromErrnoWordedByItsModule) {
  // The message is the module's words followed by the system's text, while the cause is the
  // system's text alone. A third argument replaces the default kind Os, as the EPIPE line shows.
  const std::string full = text::os_error(ENOSPC);
  const kelsa::Error error = kelsa::Error::from_errno(ENOSPC, "存储错误：");
  EXPECT_EQ(error.kind(), kelsa::ErrorKind::Os);
  EXPECT_EQ(error.message(), "存储错误：" + full);
  EXPECT_EQ(error.cause(), full);
  EXPECT_EQ(error.os_error(), ENOSPC);
  EXPECT_EQ(kelsa::Error::from_errno(EPIPE, "", kelsa::ErrorKind::Pipe).kind(), kelsa::ErrorKind::Pipe);
}

// The one mapping from a failure to what the user is told of a second try:
// what the failure's maker named, else its kind.
TEST(Error, FailureKindFollowsTheNamedKindElseTheErrorKind) {
  using kelsa::Error;
  using kelsa::ErrorKind;
  using kelsa::FailureKind;
  // ENOSPC and EPIPE both come from errno yet map differently, because the kind decides and not
  // the number. A kind named through with_failure goes first: Timeout alone gives Transient, but
  // with Damaged named it gives Damaged.
  const std::pair<Error, FailureKind> cases[] = {
      {Error::from_errno(ENOSPC, "存储错误："), FailureKind::Storage},
      {Error(ErrorKind::Corrupt, "x"), FailureKind::Storage},
      {Error(ErrorKind::NotFound, "x"), FailureKind::Storage},
      {Error(ErrorKind::TooLarge, "x"), FailureKind::Storage},
      {Error::from_errno(EPIPE, "", ErrorKind::Pipe), FailureKind::Transient},
      {Error(ErrorKind::Timeout, "x"), FailureKind::Transient},
      {Error(ErrorKind::Exited, "x"), FailureKind::Transient},
      {Error(ErrorKind::NotStarted, "x"), FailureKind::Transient},
      {Error(ErrorKind::BadResponse, "x"), FailureKind::Engine},
      {Error(ErrorKind::Rpc, "x"), FailureKind::Engine},
      {Error(ErrorKind::Failed, "x"), FailureKind::Engine},
      {Error(ErrorKind::Failed, "x").with_failure(FailureKind::Unsupported), FailureKind::Unsupported},
      {Error(ErrorKind::Timeout, "x").with_failure(FailureKind::Damaged), FailureKind::Damaged},
  };
  for (const auto& [error, told] : cases) EXPECT_EQ(kelsa::failure_kind(error), told) << error.message();
}

// Reading the side a Result does not hold is a fault in the caller: it must
// stop the program with a word on what was misused in every build, never
// hand back a reference to nothing (the tests run with NDEBUG).
TEST(ResultDeathTest, ReadingTheSideItDoesNotHoldAborts) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const kelsa::Result<std::string> value("ཀ");
  const kelsa::Result<std::string> failed = kelsa::Error(kelsa::ErrorKind::Failed, "坏了");
  const kelsa::Status done;
  struct Case {
    const char* name;
    // Takes all three objects so that the rows share one signature; a row names just the one it
    // misuses. The lambdas capture nothing, which lets them convert to this plain function
    // pointer.
    void (*misuse)(const kelsa::Result<std::string>&, const kelsa::Result<std::string>&, const kelsa::Status&);
    // Matched as a regular expression against what the dying process writes to standard error,
    // hence the escaped parentheses.
    const char* says;
  };
  const Case cases[] = {
      {"value() of an error", [](const auto&, const auto& f, const auto&) { (void)f.value().size(); },
       "value\\(\\) of a Result that holds an error"},
      {"error() of a value", [](const auto& v, const auto&, const auto&) { (void)v.error().message().size(); },
       "error\\(\\) of a Result that holds no error"},
      {"moved error() of a value",
       [](const auto& v, const auto&, const auto&) {
         // The shared value is const, so a copy is made that can be moved from; this reaches
         // error() on an expiring object.
         kelsa::Result<std::string> copy = v;
         (void)std::move(copy).error().message().size();
       },
       "error\\(\\) of a Result that holds no error"},
      {"error() of a success", [](const auto&, const auto&, const auto& d) { (void)d.error().message().size(); },
       "error\\(\\) of a Result that holds no error"},
  };
  for (const Case& c : cases) {
    // The misuse runs in a child process, so its abort does not end the test and the loop goes on
    // to the next row.
    EXPECT_DEATH(c.misuse(value, failed, done), c.says) << c.name;
  }
}

// std::getenv still finds nothing after env::set, so code that needs an overlaid variable must ask
// env::get, or pass env::entries() to a child. The removal at the end also keeps the variable out
// of later tests in the same process.
TEST(Env, OverlaySetsAndRemovesWithoutTouchingEnviron) {
  env::set("KELSA_OCR_TEST_VAR", "one");
  EXPECT_EQ(env::get("KELSA_OCR_TEST_VAR"), "one");
  EXPECT_EQ(std::getenv("KELSA_OCR_TEST_VAR"), nullptr);
  bool listed = false;
  for (const auto& e : env::entries()) listed |= e == "KELSA_OCR_TEST_VAR=one";
  EXPECT_TRUE(listed);
  env::remove("KELSA_OCR_TEST_VAR");
  EXPECT_FALSE(env::get("KELSA_OCR_TEST_VAR").has_value());
}

// A directive covers its target and what lies below it after "::", so kelsa_ocr_lib::jobs follows
// kelsa_ocr_lib but kelsa_ocr_libx does not. In the second filter "off" for the sidecar target
// overrides debug for its parent and silences even errors.
TEST(Logging, FilterDirectives) {
  auto f = logging::Filter::parse(logging::kDefaultFilter);
  ASSERT_TRUE(f);
  using L = logging::Level;
  EXPECT_TRUE(f->enabled(L::Info, "kelsa_ocr_lib"));
  EXPECT_TRUE(f->enabled(L::Info, "kelsa_ocr_lib::jobs"));
  EXPECT_FALSE(f->enabled(L::Debug, "kelsa_ocr_lib::jobs"));
  EXPECT_FALSE(f->enabled(L::Info, "kelsa_ocr_libx"));
  EXPECT_FALSE(f->enabled(L::Info, "webkit"));
  EXPECT_TRUE(f->enabled(L::Warn, "webkit"));
  auto g = logging::Filter::parse("warn,kelsa_ocr_lib=debug,kelsa_ocr_lib::sidecar=off");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->enabled(L::Debug, "kelsa_ocr_lib::jobs"));
  EXPECT_FALSE(g->enabled(L::Error, "kelsa_ocr_lib::sidecar"));
  for (const char* bad : {"kelsa_ocr_lib=loud", "=info", "a b=info", ""}) {
    EXPECT_FALSE(logging::Filter::parse(bad)) << bad;
  }
}

TEST(Logging, LineFormat) {
  // 2024-03-01T08:05:09.000042Z
  int64_t micros = 1709280309LL * 1000000 + 42;
  // Level names are padded on the left to five characters, so INFO gets an extra space and ERROR
  // none. The time is in microseconds since 1970 in UTC, and the 42 left over appears as .000042.
  EXPECT_EQ(logging::format_line(logging::Level::Info, "kelsa_ocr_lib::jobs", "OCR 数据目录",
                                 {{"data", "/d"}, {"active_fingerprint", 3}}, false, micros),
            "2024-03-01T08:05:09.000042Z  INFO kelsa_ocr_lib::jobs: OCR 数据目录 data=/d active_fingerprint=3");
  EXPECT_EQ(logging::format_line(logging::Level::Error, "t", "m", {}, false, 0),
            "1970-01-01T00:00:00.000000Z ERROR t: m");
  std::string coloured = logging::format_line(logging::Level::Warn, "t", "m", {}, true, 0);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(Logging, ControlCharactersInFieldValuesCannotStartAnotherLine) {
  struct Case {
    std::string value, written;
  } cases[] = {
      {"job_1\n2024-03-01T08:05:09.000000Z  INFO kelsa_ocr_lib::jobs: 任务完成",
       "job_1\\n2024-03-01T08:05:09.000000Z  INFO kelsa_ocr_lib::jobs: 任务完成"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2Jx\x7f", "\\u{1b}[2Jx\\u{7f}"},
      {"next\xc2\x85line", "next\\u{85}line"},  // NEL, a C1 control
      {"藏文 བཀྲ་ཤིས་ C:\\dir", "藏文 བཀྲ་ཤིས་ C:\\dir"},
  };
  for (const auto& c : cases) {
    // A coloured line holds escape characters of its own, so the test looks for the written form
    // of the value instead of the absence of ESC.
    for (bool colour : {false, true}) {
      std::string line = logging::format_line(logging::Level::Info, "kelsa_ocr_lib::jobs", "m", {{"dir", c.value}},
                                              colour, 0);
      EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
      EXPECT_NE(line.find(c.written), std::string::npos) << line;
    }
  }
}

// A Capture made without a filter lets through info from kelsa_ocr_lib but from other targets
// warnings and up, so two of the three lines remain.
TEST(Logging, CaptureHonoursTheFilter) {
  logging::Capture capture;
  logging::info("kelsa_ocr_lib::jobs", "kept", {{"n", 1}});
  logging::info("other", "dropped");
  logging::warn("other", "kept too");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO kelsa_ocr_lib::jobs: kept n=1"), std::string::npos);
  EXPECT_TRUE(capture.contains(" WARN other: kept too"));
}

}  // namespace
