// The dispatcher's argument reading and the five argument records: the exact
// texts the page receives for every kind of refusal.
#include <string>

#include <gtest/gtest.h>

#include "commands.hpp"
#include "json.hpp"

namespace {

using commands::Args;
using commands::ArgsError;
using commands::Invalid;

// Reads one argument of the given kind and answers "" or the refusal text.
std::string refusal(const char* command, const char* args_json, const std::function<void(const Args&)>& read) {
  // Parsed outside the try, so an exception from malformed JSON in a test case cannot be taken for
  // a refusal.
  json::Value args = json::parse(args_json);
  try {
    // The temporary Args lives until the whole call ends, so `read` can use it throughout. The
    // values read are dropped; only a refusal leaves this function.
    read(Args(command, args));
  } catch (const ArgsError& e) {
    return e.what();
  }
  return "";
}

// Fixes the whole text, prefix included. A value of the wrong JSON kind is an `invalid type`,
// while a whole number outside the range is an `invalid value`: for u32, 1.5 is the first and -1
// or 4294967296 the second. Null is a wrong type for a required string, but counts as no value for
// opt_u64, just as a missing key does. A bad element in a list is reported under the key of the
// list: `["a",2]` names `jobIds` and the integer `2`.
TEST(Arguments, RefusalTextsByKind) {
  struct Case {
    const char* command;
    const char* args;
    // Calls the getters in the order under test; the first one that throws ends the lambda, so its
    // key is the one reported. Where the value itself matters, the lambda holds its own EXPECT,
    // because `refusal` does not hand values back.
    std::function<void(const Args&)> read;
    // The empty text means that the arguments must be read without a refusal.
    const char* expected;
  } cases[] = {
      {"get_job", "{}", [](const Args& a) { a.string("id"); },
       "invalid args `id` for command `get_job`: command get_job missing required key id"},
      {"get_job", R"({"id":5})", [](const Args& a) { a.string("id"); },
       "invalid args `id` for command `get_job`: invalid type: integer `5`, expected a string"},
      {"get_job", R"({"id":null})", [](const Args& a) { a.string("id"); },
       "invalid args `id` for command `get_job`: invalid type: null, expected a string"},
      {"get_job", R"({"id":["a"]})", [](const Args& a) { a.string("id"); },
       "invalid args `id` for command `get_job`: invalid type: sequence, expected a string"},
      {"get_job", R"({"id":{"a":1}})", [](const Args& a) { a.string("id"); },
       "invalid args `id` for command `get_job`: invalid type: map, expected a string"},
      {"page_image", R"({"id":"x","index":-1})", [](const Args& a) { a.string("id"); a.u32("index"); },
       "invalid args `index` for command `page_image`: invalid value: integer `-1`, expected u32"},
      {"page_image", R"({"id":"x","index":1.5})", [](const Args& a) { a.string("id"); a.u32("index"); },
       "invalid args `index` for command `page_image`: invalid type: floating point `1.5`, expected u32"},
      {"page_image", R"({"id":"x","index":4294967296})", [](const Args& a) { a.u32("index"); },
       "invalid args `index` for command `page_image`: invalid value: integer `4294967296`, expected u32"},
      {"page_image", R"({"index":true})", [](const Args& a) { a.u32("index"); },
       "invalid args `index` for command `page_image`: invalid type: boolean `true`, expected u32"},
      {"page_image", R"({"id":"x","index":4294967295})", [](const Args& a) { a.u32("index"); }, ""},
      // The first missing argument in declaration order is the one named.
      {"save_block", R"({"id":"x"})",
       [](const Args& a) { a.string("id"); a.u32("page"); a.string("block"); a.string("text"); },
       "invalid args `page` for command `save_block`: command save_block missing required key page"},
      {"set_locale", R"({"locale":"fr"})", [](const Args& a) { a.word("locale", {"zh", "bo"}); },
       "invalid args `locale` for command `set_locale`: unknown variant `fr`, expected `zh` or `bo`"},
      {"set_locale", R"({"locale":"en"})", [](const Args& a) { a.word("locale", {"zh", "bo"}); },
       "invalid args `locale` for command `set_locale`: unknown variant `en`, expected `zh` or `bo`"},
      {"set_engine_mode", R"({"mode":1})", [](const Args& a) { a.word("mode", {"auto", "local"}); },
       "invalid args `mode` for command `set_engine_mode`: invalid type: integer `1`, expected `auto` or `local`"},
      {"set_max_pages", R"({"maxPages":-1})", [](const Args& a) { a.opt_u64("maxPages"); },
       "invalid args `maxPages` for command `set_max_pages`: invalid value: integer `-1`, expected u64"},
      {"set_max_pages", R"({"maxPages":2.5})", [](const Args& a) { a.opt_u64("maxPages"); },
       "invalid args `maxPages` for command `set_max_pages`: invalid type: floating point `2.5`, expected u64"},
      {"set_max_pages", R"({"maxPages":null})", [](const Args& a) { EXPECT_FALSE(a.opt_u64("maxPages")); }, ""},
      {"set_max_pages", R"({})", [](const Args& a) { EXPECT_FALSE(a.opt_u64("maxPages")); }, ""},
      {"archive_book", R"({"archived":"yes"})", [](const Args& a) { a.boolean("archived"); },
       "invalid args `archived` for command `archive_book`: invalid type: string \"yes\", expected a boolean"},
      {"attach_jobs", R"({"jobIds":"a"})", [](const Args& a) { a.strings("jobIds"); },
       "invalid args `jobIds` for command `attach_jobs`: invalid type: string \"a\", expected a sequence"},
      {"attach_jobs", R"({"jobIds":["a",2]})", [](const Args& a) { a.strings("jobIds"); },
       "invalid args `jobIds` for command `attach_jobs`: invalid type: integer `2`, expected a string"},
      {"submit_job", R"({})", [](const Args& a) { a.record<commands::SubmitArgs>("args"); },
       "invalid args `args` for command `submit_job`: command submit_job missing required key args"},
      {"submit_job", R"({"args":5})", [](const Args& a) { a.record<commands::SubmitArgs>("args"); },
       "invalid args `args` for command `submit_job`: invalid type: integer `5`, expected struct SubmitArgs"},
      // Extra keys are ignored.
      {"get_job", R"({"id":"x","extra":1})", [](const Args& a) { EXPECT_EQ(a.string("id"), "x"); }, ""},
  };
  for (const auto& c : cases) {
    // Several cases share a command, so the JSON is printed too, to tell which one failed.
    EXPECT_EQ(refusal(c.command, c.args, c.read), c.expected) << c.command << " " << c.args;
  }
}

TEST(Arguments, OptionalValuesAndTexts) {
  json::Value args = json::parse(R"({"apiUrl":null,"params":{"b":1,"a":2},"title":"  x "})");
  // Used directly rather than through `refusal`, so that the values can be compared; an unexpected
  // ArgsError would leave the test body and fail it.
  Args a("engine_call", args);
  // A key holding null and a key that is absent read alike: both give an empty optional, so a
  // caller cannot tell them apart.
  EXPECT_FALSE(a.opt_string("apiUrl"));
  EXPECT_FALSE(a.opt_string("missing"));
  // The text comes back with its two leading spaces and its trailing one; a caller that wants it
  // trimmed must do that itself.
  EXPECT_EQ(a.opt_string("title"), "  x ");
  // The two literals list their members in opposite orders, so the comparison does not rest on the
  // order of writing.
  EXPECT_EQ(a.value_or_null("params"), json::parse(R"({"a":2,"b":1})"));
  // Here absence is a JSON null rather than an empty optional, so the result can be used as a
  // value without a check.
  EXPECT_TRUE(a.value_or_null("method").is_null());
  // An argument object that is not an object has no keys.
  EXPECT_EQ(refusal("get_job", "[1]", [](const Args& a) { a.string("id"); }),
            "invalid args `id` for command `get_job`: command get_job missing required key id");
}

// The reason a record reader gives, or "" when it reads.
template <typename Record>
std::string record_reason(const char* text) {
  // What is caught here is Invalid, whose text is the bare reason without command or key. Args
  // puts those in front: the SubmitArgs case with `5` in the table above ends in the same reason
  // that the reader gives here for `5`.
  try {
    Record::read(json::parse(text));
  } catch (const Invalid& e) {
    return e.what();
  }
  return "";
}

// A record can be written as an object or as an array of its fields in order. An object may leave
// out optional fields, but an array must hold their places with null: `{"path":"/a"}` reads, while
// `["/a"]` is refused for its length. The exception is `partial`, which may be missing from the
// end of the array, yet may not be null. Elements are checked before the length, so `[1]` is
// refused for its integer and not for being too short.
TEST(ArgumentRecords, RefusalReasons) {
  struct Case {
    // Each instance of record_reason has this same signature whatever its Record, so plain
    // function pointers let one table cover all the record types.
    std::string (*read)(const char*);
    const char* text;
    // Holds the reason alone, or the empty text where the record must read.
    const char* expected;
  } cases[] = {
      {record_reason<commands::SubmitArgs>, R"({"path":"/a"})", ""},
      {record_reason<commands::SubmitArgs>, R"(["/a",null,"tibetan"])", ""},
      {record_reason<commands::SubmitArgs>, R"(["/a"])", "invalid length 1, expected struct SubmitArgs with 3 elements"},
      {record_reason<commands::SubmitArgs>, R"(["/a",null,null,null])", "invalid length 4, expected fewer elements in array"},
      {record_reason<commands::SubmitArgs>, R"([1])", "invalid type: integer `1`, expected a string"},
      {record_reason<commands::SubmitArgs>, R"({"name":"n"})", "missing field `path`"},
      {record_reason<commands::SubmitArgs>, R"("x")", "invalid type: string \"x\", expected struct SubmitArgs"},
      {record_reason<commands::SubmitArgs>, R"(5)", "invalid type: integer `5`, expected struct SubmitArgs"},
      {record_reason<commands::SubmitArgs>, R"({"path":"/a","mode":3})", "invalid type: integer `3`, expected a string"},
      {record_reason<commands::ExportArgs>, R"({})", "missing field `id`"},
      {record_reason<commands::ExportArgs>, R"({"path":"/p"})", "missing field `id`"},
      {record_reason<commands::ExportArgs>, R"({"id":1})", "invalid type: integer `1`, expected a string"},
      // Members are visited in key order: `format` sorts before `id`.
      {record_reason<commands::ExportArgs>, R"({"id":1,"format":true})", "invalid type: boolean `true`, expected a string"},
      {record_reason<commands::ExportArgs>, R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
      {record_reason<commands::ExportArgs>, R"(null)", "invalid type: null, expected struct ExportArgs"},
      {record_reason<commands::ExportArgs>, R"({"id":"a","format":"md","path":"/p","extra":1})", ""},
      {record_reason<commands::JobEbookArgs>, R"(["a",null,"epub"])", "invalid length 3, expected struct JobEbookArgs with 4 elements"},
      {record_reason<commands::JobEbookArgs>, R"({"id":"a","format":"epub","path":"/p"})", ""},
      {record_reason<commands::BookExportArgs>, R"({"id":"a","format":"md","path":"/p"})", ""},
      {record_reason<commands::BookExportArgs>, R"({"id":"a","format":"md","path":"/p","partial":null})",
       "invalid type: null, expected a boolean"},
      {record_reason<commands::BookExportArgs>, R"(["a","md","/p"])", ""},
      {record_reason<commands::BookExportArgs>, R"(["a","md","/p","x"])", "invalid type: string \"x\", expected a boolean"},
      {record_reason<commands::BookExportArgs>, R"(["a","md"])", "invalid length 2, expected struct BookExportArgs with 4 elements"},
      {record_reason<commands::BookCatalogArgs>, R"({"id":"b"})", ""},
      {record_reason<commands::BookCatalogArgs>, R"(["b",null,null,null])", "invalid length 4, expected struct BookCatalogArgs with 5 elements"},
      {record_reason<commands::BookCatalogArgs>, R"(true)", "invalid type: boolean `true`, expected struct BookCatalogArgs"},
  };
  // Prints only the JSON; where two records share a text, the expected reason tells them apart.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// The table above shows only whether a record reads; this checks that the values land in the right
// fields, from both the object and the array form.
TEST(ArgumentRecords, ValuesRead) {
  auto s = commands::SubmitArgs::read(json::parse(R"({"path":"/a.pdf","name":null,"mode":"books"})"));
  EXPECT_EQ(s.path, "/a.pdf");
  // A null name is accepted and leaves the field empty, as if the key were absent.
  EXPECT_FALSE(s.name);
  EXPECT_EQ(s.mode, "books");
  // `partial` is the fourth element. The table above leaves it out in one case, so only this one
  // shows that a given value is kept.
  auto b = commands::BookExportArgs::read(json::parse(R"(["a","md","/p",true])"));
  EXPECT_TRUE(b.partial);
  // The null holds the place of `publisher`. Without it, "1990" would move into that place and the
  // array would have four elements, a length this record refuses.
  auto c = commands::BookCatalogArgs::read(json::parse(R"(["b","A",null,"1990","bo"])"));
  EXPECT_EQ(c.author, "A");
  EXPECT_FALSE(c.publisher);
  EXPECT_EQ(c.published_at, "1990");
  EXPECT_EQ(c.language, "bo");
}

}  // namespace
