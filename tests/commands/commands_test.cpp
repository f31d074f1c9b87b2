// The dispatcher: its argument reading and the five argument records (the
// exact texts the page receives for every kind of refusal), and how it runs
// the commands' bodies on their threads and closes.
#include <signal.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "support/command_world.hpp"

namespace {

using namespace std::chrono_literals;
using commands::Args;
using testing_support::DispatchWorld;
namespace fs = std::filesystem;

// Reads one argument of the given kind and answers "" or the refusal text.
std::string refusal(const char* command, const char* args_json, const std::function<void(const Args&)>& read) {
  // Parsed outside the try, so a typing error in a row's JSON ends the test with an exception
  // instead of being compared as a refusal. The named value also outlives the Args made from it.
  json::Value args = json::parse(args_json);
  try {
    // The values read are dropped here; a row that cares about one checks it inside its own
    // reader.
    read(Args(command, args));
  } catch (const kelsa::Raised& e) {
    // Only kelsa::Raised counts as a refusal. Any other exception type leaves this helper and
    // fails the test that called it.
    return e.what();
  }
  return "";
}

// Each row runs the reads a command would make on its arguments and compares the whole text: the
// argument, the command, then the reason. The last part tells a wrong type ("invalid type") from a
// right type out of range ("invalid value"): for a u32, 1.5 is the first, -1 and 4294967296 are
// the second, and 4294967295 is accepted.
TEST(Arguments, RefusalTextsByKind) {
  struct Case {
    const char* command;
    const char* args;
    // The reads run in the order written, and the first one that throws ends the reader, so this
    // order decides which argument a refusal names.
    std::function<void(const Args&)> read;
    // The empty string means that the reader came through without a refusal.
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
      {"page_image", R"({"id":"x","index":-1})",
       [](const Args& a) {
         // The id is present and a string, so this read passes and the refusal has to come from
         // `index`.
         a.string("id");
         a.u32("index");
       },
       "invalid args `index` for command `page_image`: invalid value: integer `-1`, expected u32"},
      {"page_image", R"({"id":"x","index":1.5})",
       [](const Args& a) {
         // As above, a good id lets the reader get as far as the fraction in `index`.
         a.string("id");
         a.u32("index");
       },
       "invalid args `index` for command `page_image`: invalid type: floating point `1.5`, expected u32"},
      {"page_image", R"({"id":"x","index":4294967296})", [](const Args& a) { a.u32("index"); },
       "invalid args `index` for command `page_image`: invalid value: integer `4294967296`, expected u32"},
      {"page_image", R"({"index":true})", [](const Args& a) { a.u32("index"); },
       "invalid args `index` for command `page_image`: invalid type: boolean `true`, expected u32"},
      {"page_image", R"({"id":"x","index":4294967295})", [](const Args& a) { a.u32("index"); }, ""},
      // The first missing argument in declaration order is the one named.
      {"save_block", R"({"id":"x"})",
       [](const Args& a) {
         // The object holds `id` alone. This read passes, `page` throws, and `block` and `text`,
         // which are missing too, are not reached.
         a.string("id");
         a.u32("page");
         a.string("block");
         a.string("text");
       },
       "invalid args `page` for command `save_block`: command save_block missing required key page"},
      // Declaration order, not the object's: a missing `id` comes before a mistyped `page`.
      {"save_block", R"({"page":"x"})",
       [](const Args& a) {
         // Throws at once, so the mistyped `page` of this row is not looked at.
         a.string("id");
         a.u32("page");
       },
       "invalid args `id` for command `save_block`: command save_block missing required key id"},
      {"set_locale", R"({"locale":"fr"})",
       [](const Args& a) {
         // A string outside the list is an unknown variant, and the text names the choices in the
         // order given here.
         a.word("locale", {"zh", "bo"});
       },
       "invalid args `locale` for command `set_locale`: unknown variant `fr`, expected `zh` or `bo`"},
      {"set_locale", R"({"locale":"en"})",
       [](const Args& a) {
         a.word("locale", {"zh", "bo"});
       },
       "invalid args `locale` for command `set_locale`: unknown variant `en`, expected `zh` or `bo`"},
      {"set_engine_mode", R"({"mode":1})",
       [](const Args& a) {
         // A number fails on its type before it is compared with the words, yet the text still
         // names the two words as what was expected, not "a string".
         a.word("mode", {"auto", "local"});
       },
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
    // EXPECT, not ASSERT, so one wrong text does not hide the rows after it. The command and its
    // arguments are printed because many rows share a command.
    EXPECT_EQ(refusal(c.command, c.args, c.read), c.expected) << c.command << " " << c.args;
  }
}

// The readers that do not refuse an absent key. Null and absent come out alike, as an empty
// optional or as JSON null, so a command cannot tell the two apart through them.
TEST(Arguments, OptionalValuesAndTexts) {
  json::Value args = json::parse(R"({"apiUrl":null,"params":{"b":1,"a":2},"title":"  x "})");
  Args a("engine_call", args);
  EXPECT_FALSE(a.opt_string("apiUrl"));
  EXPECT_FALSE(a.opt_string("missing"));
  // Text is handed over with its outer spaces kept; a command that wants it trimmed has to do so
  // itself.
  EXPECT_EQ(a.opt_string("title"), "  x ");
  // The two objects list their keys in different orders and still compare equal.
  EXPECT_EQ(a.value_or_null("params"), json::parse(R"({"a":2,"b":1})"));
  // An absent key gives a JSON null here, where `string` would refuse.
  EXPECT_TRUE(a.value_or_null("method").is_null());
  // An argument object that is not an object has no keys.
  EXPECT_EQ(refusal("get_job", "[1]", [](const Args& other) { other.string("id"); }),
            "invalid args `id` for command `get_job`: command get_job missing required key id");
}

// The reason a record reader gives, or "" when it reads.
template <typename Record>
std::string record_reason(const char* text) {
  // Record readers throw json::Error, not the kelsa::Raised that `refusal` catches. Here the
  // reason stands alone; read through Args, it gets the command and argument in front, as the
  // submit_job row with `"args":5` above shows.
  try {
    Record::read(json::parse(text));
  } catch (const json::Error& e) {
    return e.message();
  }
  return "";
}

// A record may come as an object or as an array of its fields in order. A short array is refused
// even when the fields left out could be null: `["/a"]` fails with length 1 of 3, while
// `["/a",null,"tibetan"]` reads. BookExportArgs is the exception for its last field: three
// elements are enough, and an object may leave `partial` out, but an explicit null there is
// refused.
TEST(ArgumentRecords, RefusalReasons) {
  struct Case {
    // A plain function pointer is enough, since the instances of record_reason share one signature
    // whatever record they read.
    std::string (*read)(const char*);
    const char* text;
    const char* expected;
  } cases[] = {
      {record_reason<commands::SubmitArgs>, R"({"path":"/a"})", ""},
      {record_reason<commands::SubmitArgs>, R"(["/a",null,"tibetan"])", ""},
      {record_reason<commands::SubmitArgs>, R"(["/a"])",
       "invalid length 1, expected struct SubmitArgs with 3 elements"},
      {record_reason<commands::SubmitArgs>, R"(["/a",null,null,null])",
       "invalid length 4, expected fewer elements in array"},
      {record_reason<commands::SubmitArgs>, R"([1])", "invalid type: integer `1`, expected a string"},
      {record_reason<commands::SubmitArgs>, R"({"name":"n"})", "missing field `path`"},
      {record_reason<commands::SubmitArgs>, R"("x")", "invalid type: string \"x\", expected struct SubmitArgs"},
      {record_reason<commands::SubmitArgs>, R"(5)", "invalid type: integer `5`, expected struct SubmitArgs"},
      {record_reason<commands::SubmitArgs>, R"({"path":"/a","mode":3})",
       "invalid type: integer `3`, expected a string"},
      {record_reason<commands::ExportArgs>, R"({})", "missing field `id`"},
      {record_reason<commands::ExportArgs>, R"({"path":"/p"})", "missing field `id`"},
      {record_reason<commands::ExportArgs>, R"({"id":1})", "invalid type: integer `1`, expected a string"},
      // Members are visited in key order: `format` sorts before `id`.
      {record_reason<commands::ExportArgs>, R"({"id":1,"format":true})",
       "invalid type: boolean `true`, expected a string"},
      {record_reason<commands::ExportArgs>, R"(["a","b","c","d"])",
       "invalid length 4, expected fewer elements in array"},
      {record_reason<commands::ExportArgs>, R"(null)", "invalid type: null, expected struct ExportArgs"},
      {record_reason<commands::ExportArgs>, R"({"id":"a","format":"md","path":"/p","extra":1})", ""},
      {record_reason<commands::JobEbookArgs>, R"(["a",null,"epub"])",
       "invalid length 3, expected struct JobEbookArgs with 4 elements"},
      {record_reason<commands::JobEbookArgs>, R"({"id":"a","format":"epub","path":"/p"})", ""},
      {record_reason<commands::BookExportArgs>, R"({"id":"a","format":"md","path":"/p"})", ""},
      {record_reason<commands::BookExportArgs>, R"({"id":"a","format":"md","path":"/p","partial":null})",
       "invalid type: null, expected a boolean"},
      {record_reason<commands::BookExportArgs>, R"(["a","md","/p"])", ""},
      {record_reason<commands::BookExportArgs>, R"(["a","md","/p","x"])",
       "invalid type: string \"x\", expected a boolean"},
      {record_reason<commands::BookExportArgs>, R"(["a","md"])",
       "invalid length 2, expected struct BookExportArgs with 4 elements"},
      {record_reason<commands::BookCatalogArgs>, R"({"id":"b"})", ""},
      {record_reason<commands::BookCatalogArgs>, R"(["b",null,null,null])",
       "invalid length 4, expected struct BookCatalogArgs with 5 elements"},
      {record_reason<commands::BookCatalogArgs>, R"(true)",
       "invalid type: boolean `true`, expected struct BookCatalogArgs"},
  };
  // Only the record's text is printed on failure, so the same text given to two record types has
  // to be told apart by the expected reason.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// The table above shows what is refused; these lines show that accepted values land in the right
// fields, from both the object and the array form.
TEST(ArgumentRecords, ValuesRead) {
  auto s = commands::SubmitArgs::read(json::parse(R"({"path":"/a.pdf","name":null,"mode":"books"})"));
  EXPECT_EQ(s.path, "/a.pdf");
  // An explicit null reads as no name, just as a missing key would.
  EXPECT_FALSE(s.name);
  EXPECT_EQ(s.mode, "books");
  // Array form: id, format, path and partial by position.
  auto b = commands::BookExportArgs::read(json::parse(R"(["a","md","/p",true])"));
  EXPECT_TRUE(b.partial);
  // The null keeps its place in the array, so "1990" is still read as the fourth field and "bo" as
  // the fifth, and only the publisher comes out empty.
  auto c = commands::BookCatalogArgs::read(json::parse(R"(["b","A",null,"1990","bo"])"));
  EXPECT_EQ(c.author, "A");
  EXPECT_FALSE(c.publisher);
  EXPECT_EQ(c.published_at, "1990");
  EXPECT_EQ(c.language, "bo");
}

// ---- Running the commands -------------------------------------------------------

TEST(Dispatcher, UnknownNamesAreAnsweredAtOnce) {
  DispatchWorld w;
  // Names are matched exactly: another case, a plural, a leading space and the empty name all
  // miss.
  for (std::string name : {"Get_job", "get_jobs", " get_job", "", "cancel_updates"}) {
    bool answered = false;
    // The callback refers to locals of this loop, which holds only because the reply comes before
    // dispatch returns. A reply given later would write to variables that are gone.
    w.dispatcher->dispatch(name, json::Value::object(), [&](host::CommandReply r) {
      answered = true;
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body, "Command " + name + " not found");
    });
    // Read straight after dispatch with no waiting, so this fails if the answer is passed to
    // another thread and comes late.
    EXPECT_TRUE(answered) << name;
  }
  // Argument refusals come from the command's own thread, before its body.
  EXPECT_EQ(w.error("get_job", json::Value::object()),
            "invalid args `id` for command `get_job`: command get_job missing required key id");
  // The id is good, so the refusal shows that the second argument is checked as well.
  EXPECT_EQ(w.error("retry_page", {{"id", "x"}, {"index", 1.5}}),
            "invalid args `index` for command `retry_page`: invalid type: floating point `1.5`, expected u32");
}

// A body's own failures are replies; one that throws anything else is a
// fault, answered with its text all the same and told in the log.
TEST(Dispatcher, AFaultInABodyIsAnsweredAndLogged) {
  // Has to exist before the command runs, or the line logged by the fault would be missed.
  logging::Capture log;
  // A command made for this test, given straight to commands::run, so it needs no entry among the
  // names that dispatch knows. It throws a standard exception, not the kelsa::Raised used for
  // refusals.
  const commands::Command faulty{"faulty", [](const commands::Context&, const Args&) -> host::CommandReply {
                                   throw std::out_of_range("a fault in the body");
                                 }};
  // An empty Context will do because the body does not touch it.
  host::CommandReply r = commands::run(faulty, commands::Context{}, json::Value::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "a fault in the body");
  EXPECT_TRUE(log.contains("ERROR kelsa_ocr_lib::commands: 命令异常结束 command=faulty error=a fault in the body"))
      << testing::PrintToString(log.lines());
}

// Starts a call that stays in the engine, runs other commands while it is there, then lets it end
// and looks at which worker process served what.
TEST(Dispatcher, AnEngineCallDoesNotHoldUpOtherCommands) {
  DispatchWorld w;
  // Only the path is chosen here. The file does not exist until it is written further down, and
  // that is what lets the waiting call finish.
  fs::path gate = w.root / "gate";
  auto job = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1);
  fs::path scan = w.script_file({{"pages", 4}}, "scan.pdf");
  // Asked before the engine is busy, so that there is a last status to repeat when the same
  // question comes during the wait.
  ASSERT_EQ(w.value("engine_status"), json::Value({{"local", {{"available", false}, {"reason", "fake"}}}}));
  // A page being read: it ends when the gate opens, or on its own after 60 s.
  auto page = w.send("engine_call", {{"method", "test.wait"}, {"params", {{"gate", gate.string()}, {"most", 60}}}});
  // Waits until the engine's own log shows the call. Without this the commands below might run
  // before the page has begun, and their quick answers would prove nothing.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return testing_support::read_file(w.engine_log).find("test.wait") != std::string::npos; }));
  // Kept to recognise this worker later: in the ping while it is busy, and after the mode change,
  // when it has to be gone.
  const uint32_t reader = w.sidecar->pid();
  // Every one of these answers while that page is still being read: the
  // store and settings commands, and the engine checks from what the bridge
  // knows (the worker runs; the engine's last status).
  EXPECT_EQ(w.value("get_job", {{"id", job.id}})["id"], job.id);
  EXPECT_EQ(w.value("app_info")["version"], "0.1.9");
  // While a call is under way the ping also tells that the worker is busy and which process it is;
  // compare the bare pong once the page has ended.
  EXPECT_EQ(w.value("engine_ping"), json::Value({{"busy", true}, {"pid", reader}, {"pong", true}}));
  EXPECT_EQ(w.value("engine_status"), json::Value({{"local", {{"available", false}, {"reason", "fake"}}}}));
  // A submission does without the page count, which the rendering gives.
  auto submitted = w.value("submit_job", {{"args", {{"path", scan.string()}}}});
  // The file is scripted with 4 pages, yet the answer says 1, since nothing has counted them at
  // this point.
  EXPECT_EQ(submitted["totalPages"], 1);
  // The mode changes while the worker is still reading. That worker must be left to finish, or the
  // waiting call would not get its result below.
  EXPECT_EQ(w.value("set_engine_mode", {{"mode", "local"}})["engineMode"], "local");
  // A wait of zero only looks. A timeout means the page is still being read, so everything above
  // was answered during it.
  EXPECT_EQ(page.wait_for(0ms), std::future_status::timeout) << "the answers waited for the page";

  // The page ends on the worker that read it; the next call has a worker
  // started with the new engine mode.
  testing_support::write_file(gate, "");
  // get() blocks until the reply comes. This result shows that the mode change did not cut the
  // call short.
  EXPECT_EQ(page.get().body, R"({"waited":true})");
  EXPECT_EQ(w.value("engine_ping"), json::Value({{"pong", true}}));
  // Compared after the ping, because that is the next call after the page and so the one that
  // brings the new worker.
  EXPECT_NE(w.sidecar->pid(), reader);
  // Signal 0 sends nothing and only asks whether the process exists. An ended child still counts
  // as existing until its parent has waited for it, so this also needs the old worker to be
  // reaped, hence the repeated tries.
  EXPECT_TRUE(testing_support::eventually([&] { return ::kill(static_cast<pid_t>(reader), 0) != 0; }));
  EXPECT_EQ(w.value("set_engine_mode", {{"mode", "auto"}})["engineMode"], "auto");
}

// The end of the program: once the engine refuses its calls, a command that
// waited for it answers and the pool's threads are joined; a later call is
// refused.
TEST(Dispatcher, ClosingWaitsForTheCommandsOnceTheEngineIsClosedAndRefusesLaterCalls) {
  DispatchWorld w;
  // This file is not created anywhere in the test, so the call below cannot end by its gate
  // opening.
  fs::path gate = w.root / "never";
  auto page = w.send("engine_call", {{"method", "test.wait"}, {"params", {{"gate", gate.string()}}}});
  // The call has to be inside the engine before the closing starts; otherwise the test would cover
  // a call refused at the door, not one that is waiting.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return testing_support::read_file(w.engine_log).find("test.wait") != std::string::npos; }));
  // The engine goes first, because that is what ends the waiting call. With the dispatcher closed
  // first, its close could wait out the whole 30 s for a command that nothing releases.
  w.sidecar->close();
  EXPECT_TRUE(w.dispatcher->close(30s));
  // The reply has to be there by the time close returns, so no waiting is allowed. The ASSERT also
  // keeps the get() below from blocking.
  ASSERT_EQ(page.wait_for(0ms), std::future_status::ready);
  EXPECT_FALSE(page.get().ok);
  // app_info answered during an engine call in the test above, so this refusal comes from the
  // closed dispatcher and not from the closed engine.
  EXPECT_EQ(w.error("app_info"), commands::kClosing);
}

}  // namespace
