// The dispatcher's argument reading and the five argument records: the exact
// texts the page receives for every kind of refusal.
#include <string>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "base/json.hpp"

namespace {

using commands::Args;

// Reads one argument of the given kind and answers "" or the refusal text.
std::string refusal(const char* command, const char* args_json, const std::function<void(const Args&)>& read) {
  json::Value args = json::parse(args_json);
  try {
    read(Args(command, args));
  } catch (const kelsa::Raised& e) {
    return e.what();
  }
  return "";
}

TEST(Arguments, RefusalTextsByKind) {
  struct Case {
    const char* command;
    const char* args;
    std::function<void(const Args&)> read;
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
         a.string("id");
         a.u32("index");
       },
       "invalid args `index` for command `page_image`: invalid value: integer `-1`, expected u32"},
      {"page_image", R"({"id":"x","index":1.5})",
       [](const Args& a) {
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
         a.string("id");
         a.u32("page");
         a.string("block");
         a.string("text");
       },
       "invalid args `page` for command `save_block`: command save_block missing required key page"},
      // Declaration order, not the object's: a missing `id` comes before a mistyped `page`.
      {"save_block", R"({"page":"x"})",
       [](const Args& a) {
         a.string("id");
         a.u32("page");
       },
       "invalid args `id` for command `save_block`: command save_block missing required key id"},
      {"set_locale", R"({"locale":"fr"})",
       [](const Args& a) {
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
    EXPECT_EQ(refusal(c.command, c.args, c.read), c.expected) << c.command << " " << c.args;
  }
}

TEST(Arguments, OptionalValuesAndTexts) {
  json::Value args = json::parse(R"({"apiUrl":null,"params":{"b":1,"a":2},"title":"  x "})");
  Args a("engine_call", args);
  EXPECT_FALSE(a.opt_string("apiUrl"));
  EXPECT_FALSE(a.opt_string("missing"));
  EXPECT_EQ(a.opt_string("title"), "  x ");
  EXPECT_EQ(a.value_or_null("params"), json::parse(R"({"a":2,"b":1})"));
  EXPECT_TRUE(a.value_or_null("method").is_null());
  // An argument object that is not an object has no keys.
  EXPECT_EQ(refusal("get_job", "[1]", [](const Args& other) { other.string("id"); }),
            "invalid args `id` for command `get_job`: command get_job missing required key id");
}

// The reason a record reader gives, or "" when it reads.
template <typename Record>
std::string record_reason(const char* text) {
  try {
    Record::read(json::parse(text));
  } catch (const json::Error& e) {
    return e.message();
  }
  return "";
}

TEST(ArgumentRecords, RefusalReasons) {
  struct Case {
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
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(ArgumentRecords, ValuesRead) {
  auto s = commands::SubmitArgs::read(json::parse(R"({"path":"/a.pdf","name":null,"mode":"books"})"));
  EXPECT_EQ(s.path, "/a.pdf");
  EXPECT_FALSE(s.name);
  EXPECT_EQ(s.mode, "books");
  auto b = commands::BookExportArgs::read(json::parse(R"(["a","md","/p",true])"));
  EXPECT_TRUE(b.partial);
  auto c = commands::BookCatalogArgs::read(json::parse(R"(["b","A",null,"1990","bo"])"));
  EXPECT_EQ(c.author, "A");
  EXPECT_FALSE(c.publisher);
  EXPECT_EQ(c.published_at, "1990");
  EXPECT_EQ(c.language, "bo");
}

}  // namespace

// ---- Commands through the dispatcher ------------------------------------------

#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "store/books/books.hpp"
#include "store/data_lock.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "commands/job_commands.hpp"
#include "base/program_folder.hpp"
#include "support/command_world.hpp"
#include "support/runner_support.hpp"
#include "store/settings.hpp"
#include "commands/settings_commands.hpp"
#include "startup/startup.hpp"
#include "base/text.hpp"

namespace {

using namespace std::chrono_literals;
using jobs::JobState;
namespace fs = std::filesystem;

// A world whose commands run through a dispatcher, as the window runs them.
struct DispatchWorld : testing_support::CommandWorld {
  DispatchWorld() : CommandWorld(testing_support::CommandRoute::Dispatcher) {}
};

std::vector<std::string> member_names(const std::string& object_json) {
  // The reader keeps no order, so walk the text itself.
  std::vector<std::string> names;
  json::Reader reader(object_json);
  reader.begin_object();
  std::string key;
  while (reader.next_member(key)) {
    names.push_back(key);
    reader.skip_value();
  }
  return names;
}

TEST(Dispatcher, UnknownNamesAreAnsweredAtOnce) {
  DispatchWorld w;
  for (std::string name : {"Get_job", "get_jobs", " get_job", "", "cancel_updates"}) {
    bool answered = false;
    w.dispatcher->dispatch(name, json::Value::object(), [&](host::CommandReply r) {
      answered = true;
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body, "Command " + name + " not found");
    });
    EXPECT_TRUE(answered) << name;
  }
  // Argument refusals come from the command's own thread, before its body.
  EXPECT_EQ(w.error("get_job", json::Value::object()),
            "invalid args `id` for command `get_job`: command get_job missing required key id");
  EXPECT_EQ(w.error("retry_page", {{"id", "x"}, {"index", 1.5}}),
            "invalid args `index` for command `retry_page`: invalid type: floating point `1.5`, expected u32");
}

// A body's own failures are replies; one that throws anything else is a
// fault, answered with its text all the same and told in the log.
TEST(Dispatcher, AFaultInABodyIsAnsweredAndLogged) {
  logging::Capture log;
  const commands::Command faulty{"faulty", [](const commands::Context&, const Args&) -> host::CommandReply {
                                   throw std::out_of_range("a fault in the body");
                                 }};
  host::CommandReply r = commands::run(faulty, commands::Context{}, json::Value::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "a fault in the body");
  EXPECT_TRUE(log.contains("ERROR kelsa_ocr_lib::commands: 命令异常结束 command=faulty error=a fault in the body"))
      << testing::PrintToString(log.lines());
}

TEST(Dispatcher, AnEngineCallDoesNotHoldUpOtherCommands) {
  DispatchWorld w;
  fs::path gate = w.root / "gate";
  auto job = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1);
  fs::path scan = w.script_file({{"pages", 4}}, "scan.pdf");
  ASSERT_EQ(w.value("engine_status"), json::Value({{"local", {{"available", false}, {"reason", "fake"}}}}));
  // A page being read: it ends when the gate opens, or on its own after 60 s.
  auto page = w.send("engine_call", {{"method", "test.wait"}, {"params", {{"gate", gate.string()}, {"most", 60}}}});
  ASSERT_TRUE(testing_support::eventually(
      [&] { return testing_support::read_file(w.engine_log).find("test.wait") != std::string::npos; }));
  const uint32_t reader = w.sidecar->pid();
  // Every one of these answers while that page is still being read: the
  // store and settings commands, and the engine checks from what the bridge
  // knows (the worker runs; the engine's last status).
  EXPECT_EQ(w.value("get_job", {{"id", job.id}})["id"], job.id);
  EXPECT_EQ(w.value("app_info")["version"], "0.1.9");
  EXPECT_EQ(w.value("engine_ping"), json::Value({{"busy", true}, {"pid", reader}, {"pong", true}}));
  EXPECT_EQ(w.value("engine_status"), json::Value({{"local", {{"available", false}, {"reason", "fake"}}}}));
  // A submission does without the page count, which the rendering gives.
  auto submitted = w.value("submit_job", {{"args", {{"path", scan.string()}}}});
  EXPECT_EQ(submitted["totalPages"], 1);
  EXPECT_EQ(w.value("set_engine_mode", {{"mode", "local"}})["engineMode"], "local");
  EXPECT_EQ(page.wait_for(0ms), std::future_status::timeout) << "the answers waited for the page";

  // The page ends on the worker that read it; the next call has a worker
  // started with the new engine mode.
  testing_support::write_file(gate, "");
  EXPECT_EQ(page.get().body, R"({"waited":true})");
  EXPECT_EQ(w.value("engine_ping"), json::Value({{"pong", true}}));
  EXPECT_NE(w.sidecar->pid(), reader);
  EXPECT_TRUE(testing_support::eventually([&] { return ::kill(static_cast<pid_t>(reader), 0) != 0; }));
  EXPECT_EQ(w.value("set_engine_mode", {{"mode", "auto"}})["engineMode"], "auto");
}

// The end of the program: once the engine refuses its calls, a command that
// waited for it answers and the pool's threads are joined; a later call is
// refused.
TEST(Dispatcher, ClosingWaitsForTheCommandsOnceTheEngineIsClosedAndRefusesLaterCalls) {
  DispatchWorld w;
  fs::path gate = w.root / "never";
  auto page = w.send("engine_call", {{"method", "test.wait"}, {"params", {{"gate", gate.string()}}}});
  ASSERT_TRUE(testing_support::eventually(
      [&] { return testing_support::read_file(w.engine_log).find("test.wait") != std::string::npos; }));
  w.sidecar->close();
  EXPECT_TRUE(w.dispatcher->close(30s));
  ASSERT_EQ(page.wait_for(0ms), std::future_status::ready);
  EXPECT_FALSE(page.get().ok);
  EXPECT_EQ(w.error("app_info"), commands::kClosing);
}

TEST(JobCommands, SubmitChoosesNameKindAndMode) {
  DispatchWorld w;
  fs::path scan = w.script_file({{"pages", 2}}, "scan.PDF");
  fs::path photo = w.script_file({{"pages", 1}}, "photo.jpg");
  struct Case {
    json::Value args;
    std::string name, kind, mode;
  } cases[] = {
      {{{"path", scan.string()}}, scan.filename().string(), "pdf", "tibetan"},
      {{{"path", photo.string()}, {"name", "   "}, {"mode", " "}}, photo.filename().string(), "image", "tibetan"},
      {{{"path", photo.string()}, {"name", " Book.Pdf "}, {"mode", " books "}}, " Book.Pdf ", "image", "books"},
      {{{"path", photo.string()}, {"name", "x.pdf"}, {"mode", "paddle"}}, "x.pdf", "pdf", "books"},
      {json::Value::array({photo.string(), nullptr, "tibetan"}), photo.filename().string(), "image", "tibetan"},
  };
  for (const auto& c : cases) {
    auto r = w.call("submit_job", {{"args", c.args}});
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(member_names(r.body),
              (std::vector<std::string>{"id", "name", "kind", "mode", "state", "totalPages", "donePages", "progress",
                                        "createdAt", "updatedAt", "error"}));
    auto v = json::parse(r.body);
    EXPECT_EQ(v["name"], c.name);
    EXPECT_EQ(v["kind"], c.kind);
    EXPECT_EQ(v["mode"], c.mode) << json::compact(c.args);
    EXPECT_EQ(v["state"], "queued");
    EXPECT_EQ(v["id"].get<std::string>().size(), 36u);
  }
  size_t jobs_before = w.jobs->size();
  std::string missing = (w.root / "nope.pdf").string();
  const std::string fifo = (w.root / "scan.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string too_long = (w.root / std::string(300, 'n')).string();
  struct Refusal {
    json::Value args;
    std::string text;
  } refusals[] = {
      {{{"path", missing}, {"mode", "Books"}}, "文件不存在：" + missing},
      // What is there but no file is told as what it is.
      {{{"path", w.root.string()}}, "所选路径是文件夹，请选择文件：" + w.root.string()},
      {{{"path", fifo}}, "所选路径不是普通文件：" + fifo},
      {{{"path", too_long}}, "无法读取文件：" + too_long + "：" + text::os_error(ENAMETOOLONG)},
      {{{"path", photo.string()}, {"mode", " Books "}}, "未知的识别入口：Books"},
      // A NUL would cut the path short at the file system: photo.jpg itself.
      {{{"path", photo.string() + std::string("\0.evil", 6)}},
       "文件不存在：" + photo.string() + std::string("\0.evil", 6)},
  };
  for (const auto& c : refusals) EXPECT_EQ(w.error("submit_job", {{"args", c.args}}), c.text);
  EXPECT_EQ(w.jobs->size(), jobs_before);
}

TEST(JobCommands, QueriesAndPageImages) {
  DispatchWorld w;
  EXPECT_EQ(w.call("list_jobs").body, "[]");
  auto job = w.make_job({{"pages", 2}}, "2024-01-01T00:00:00Z", 2);
  auto r = w.call("get_job", {{"id", job.id}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(member_names(r.body), (std::vector<std::string>{"accountFingerprint", "createdAt", "donePages", "error",
                                                            "expiresAt", "id", "kind", "mode", "name", "owner", "pages",
                                                            "state", "text", "totalPages", "updatedAt"}));
  EXPECT_EQ(w.error("page_image", {{"id", job.id}, {"index", 1}}), "页面图片不存在");
  EXPECT_EQ(w.error("page_path", {{"id", job.id}, {"index", 1}}), "页面不存在");
  w.runner->process_one();

  auto page = json::parse(w.call("get_job", {{"id", job.id}}).body)["pages"][0];
  std::vector<std::string> page_members;
  for (auto& [k, v] : page.items()) page_members.push_back(k);
  EXPECT_EQ(page_members,
            (std::vector<std::string>{"dimensions", "error", "index", "lines", "segmentation", "state", "text"}));

  fs::path pages = w.jobs->job_dir(job.id) / "pages";
  std::string bytes = testing_support::read_file(pages / "page-001.jpg");
  EXPECT_EQ(w.value("page_image", {{"id", job.id}, {"index", 1}}),
            "data:image/jpeg;base64," + text::base64_encode(bytes));
  EXPECT_EQ(w.value("page_path", {{"id", job.id}, {"index", 2}}), (pages / "page-002.jpg").string());
  testing_support::write_file(pages / "page-1000.jpg", "");
  EXPECT_EQ(w.value("page_image", {{"id", job.id}, {"index", 1000}}), "data:image/jpeg;base64,");
  fs::create_directories(pages / "page-007.jpg");
  EXPECT_EQ(w.error("page_image", {{"id", job.id}, {"index", 7}}), "页面图片不存在");
  EXPECT_EQ(w.error("page_path", {{"id", job.id}, {"index", 7}}), "页面不存在");
  EXPECT_EQ(w.error("page_image", {{"id", job.id}, {"index", 0}}), "页面图片不存在");
  // An id the store does not hold is refused before the disk is looked at.
  fs::create_directories(w.jobs->root() / "job_x" / "pages");
  testing_support::write_file(w.jobs->root() / "job_x" / "pages" / "page-001.jpg", "x");
  for (const char* name : {"get_job", "page_image", "page_path", "cancel_job", "retry_job", "delete_job"}) {
    EXPECT_EQ(w.error(name, {{"id", "job_x"}, {"index", 1}}), "任务不存在") << name;
  }
  EXPECT_EQ(text::base64_encode("ab"), "YWI=");
}

// The record a page holds, brought up to date by a poll's delta as the page
// does it: the head replaced, the pages named replaced by their index, the
// job text made again from the pages when any came.
json::Value apply_delta(json::Value held, const json::Value& delta) {
  for (const auto& [key, value] : delta.items()) {
    if (key != "pages") held[key] = value;
  }
  for (const auto& page : delta["pages"]) held["pages"][page["index"].get<size_t>() - 1] = page;
  if (!delta["pages"].empty()) {
    std::vector<jobs::PageResult> pages;
    for (const auto& page : held["pages"]) pages.emplace_back().text = page["text"].get<std::string>();
    held["text"] = jobs::job_text(pages);
  }
  return held;
}

TEST(JobCommands, APollByVersionMovesOnlyWhatChanged) {
  DispatchWorld w;
  auto job = w.make_job({{"pages", 3}}, "2024-01-01T00:00:00Z", 3);
  auto first = w.value("poll_job", {{"id", job.id}});
  ASSERT_TRUE(first["version"].is_number_unsigned());
  // Without a version, or with another one, the whole record as get_job gives it.
  EXPECT_EQ(first["job"], w.value("get_job", {{"id", job.id}}));
  EXPECT_EQ(w.value("poll_job", {{"id", job.id}, {"version", nullptr}})["job"], first["job"]);
  // Nothing changed: the version alone.
  auto same = w.call("poll_job", {{"id", job.id}, {"version", first["version"]}});
  EXPECT_EQ(same.body, fmt::format(R"({{"version":{},"job":null}})", first["version"].get<uint64_t>()));

  // While the job runs, a poll moves the head and the pages done since the
  // version held, never the others nor the job text.
  auto claim = w.jobs->claim_next();
  ASSERT_TRUE(claim);
  auto done = [&](uint32_t index, std::string text) {
    jobs::PageResult page;
    page.index = index;
    page.state = jobs::JobState::Done;
    page.text = std::move(text);
    page.lines = json::Value::array({{{"id", "l1"}, {"text", page.text}}});
    page.dimensions = jobs::PageDimensions{100, 50};
    ASSERT_TRUE(w.jobs->store_page(job.id, claim->token, page));
  };
  json::Value held = first["job"];
  uint64_t version = first["version"].get<uint64_t>();
  auto poll = [&](std::vector<uint32_t> pages_moved) {
    auto answer = w.value("poll_job", {{"id", job.id}, {"version", version}});
    ASSERT_TRUE(answer.contains("delta")) << answer.dump().substr(0, 300);
    EXPECT_FALSE(answer.contains("job"));
    EXPECT_EQ(answer["since"], version);
    EXPECT_FALSE(answer["delta"].contains("text"));
    std::vector<uint32_t> moved;
    for (const auto& page : answer["delta"]["pages"]) moved.push_back(page["index"].get<uint32_t>());
    EXPECT_EQ(moved, pages_moved);
    held = apply_delta(held, answer["delta"]);
    EXPECT_EQ(held, w.value("get_job", {{"id", job.id}}));
    version = answer["version"].get<uint64_t>();
  };
  poll({});  // claimed: the state alone
  EXPECT_EQ(held["state"], "running");
  done(2, "  ཀ་ཁ་ \n");
  poll({2});
  done(1, "ག་ང་");
  done(3, " ");
  done(1, "ཅ་ཆ་");
  poll({1, 3});
  EXPECT_EQ(held["text"], "ཅ་ཆ་\n\nཀ་ཁ་");
  EXPECT_EQ(held["donePages"], 3);
  ASSERT_TRUE(w.jobs->finish_claim(job.id, claim->token, jobs::JobState::Done, std::nullopt));
  poll({});
  EXPECT_EQ(held["state"], "done");

  // Any other change (an edit) moves the whole record again, also to a
  // holder of a version before it.
  auto edited = w.value("save_page_text", {{"id", job.id}, {"page", 2}, {"text", "ཇ་"}});
  for (uint64_t held_version : {version, first["version"].get<uint64_t>()}) {
    auto answer = w.value("poll_job", {{"id", job.id}, {"version", held_version}});
    EXPECT_EQ(answer["job"], edited);
    EXPECT_FALSE(answer.contains("delta"));
  }
  EXPECT_EQ(w.error("poll_job", {{"id", "job_x"}, {"version", 1}}), "任务不存在");
  EXPECT_EQ(w.error("poll_job", {{"id", job.id}, {"version", -1}}),
            "invalid args `version` for command `poll_job`: invalid value: integer `-1`, expected u64");
}

TEST(JobCommands, TextLimitsComeBeforeTheStore) {
  DispatchWorld w;
  auto job = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1);
  w.runner->process_one();
  struct Case {
    const char* command;
    const char* id;
    size_t bytes;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"save_page_text", "job", 5'000'000, nullptr},
      {"save_page_text", "job", 5'000'001, "文本超出长度限制"},
      {"save_page_text", "job_unknown", 5'000'001, "文本超出长度限制"},
      {"save_job_text", "job", 5'000'000, nullptr},
      {"save_job_text", "job_unknown", 5'000'001, "文本超出长度限制"},
      {"save_block", "job", 200'000, nullptr},
      {"save_block", "job", 200'001, "文本块超出长度限制"},
      {"save_block", "job_unknown", 200'001, "文本块超出长度限制"},
  };
  for (const auto& c : cases) {
    std::string id = std::string(c.id) == "job" ? job.id : c.id;
    json::Value args = {{"id", id}, {"page", 1}, {"block", "b1"}, {"text", std::string(c.bytes, 'a')}};
    auto r = w.call(c.command, args);
    if (c.error) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body, c.error) << c.command << " " << c.bytes;
    } else {
      EXPECT_TRUE(r.ok) << c.command << " " << c.bytes << ": " << r.body.substr(0, 200);
    }
  }
  // Tibetan letters take three bytes each.
  std::string letter = "\xE0\xBD\x80";  // U+0F40
  std::string over, under;
  for (int i = 0; i < 1'666'667; ++i) over += letter;
  under = over.substr(3);
  EXPECT_EQ(w.error("save_page_text", {{"id", job.id}, {"page", 1}, {"text", over}}), "文本超出长度限制");
  auto saved = w.call("save_page_text", {{"id", job.id}, {"page", 1}, {"text", under}});
  ASSERT_TRUE(saved.ok);
  EXPECT_EQ(member_names(saved.body).front(), "accountFingerprint");
}

TEST(JobCommands, RetriesEditsAndRunningJobs) {
  DispatchWorld w;
  auto job = w.make_job({{"pages", 2}}, "2024-01-01T00:00:00Z", 2);
  w.runner->process_one();
  auto retried = w.call("retry_job", {{"id", job.id}});
  ASSERT_TRUE(retried.ok);
  EXPECT_EQ(member_names(retried.body).front(), "id");
  auto v = json::parse(retried.body);
  EXPECT_EQ(v["state"], "queued");
  EXPECT_EQ(v["donePages"], 0);
  EXPECT_EQ(v["progress"], 0);
  EXPECT_EQ(w.error("retry_page", {{"id", job.id}, {"index", 0}}), "任务不存在");
  EXPECT_EQ(w.error("retry_page", {{"id", job.id}, {"index", 3}}), "任务不存在");
  EXPECT_EQ(w.error("save_page_text", {{"id", job.id}, {"page", 3}, {"text", "x"}}), "任务不存在");
  auto before = w.get(job.id);

  EXPECT_EQ(w.get(job.id), before);
  w.jobs->claim_next();  // now running
  const auto running = w.get(job.id);
  // Each refusal says what was refused.
  struct Refused {
    std::string name;
    json::Value args;
    std::string error;
  };
  for (const auto& c : std::vector<Refused>{
           {"retry_job", {{"id", job.id}}, "任务正在运行，无法重试"},
           {"retry_page", {{"id", job.id}, {"index", 1}}, "任务正在运行，无法重试"},
           {"delete_job", {{"id", job.id}}, "任务正在运行，无法删除"},
           {"save_page_text", {{"id", job.id}, {"page", 1}, {"text", "x"}}, "任务正在运行，无法保存修改"},
           {"save_block", {{"id", job.id}, {"page", 1}, {"block", "b1"}, {"text", "x"}}, "任务正在运行，无法保存修改"},
           {"save_job_text", {{"id", job.id}, {"text", "corrected"}}, "任务正在运行，无法保存修改"}}) {
    EXPECT_EQ(w.error(c.name, c.args), c.error) << c.name;
  }
  EXPECT_EQ(w.get(job.id), running);

  w.jobs->update(job.id, [](jobs::JobRecord& r) { r.state = JobState::Failed; });
  EXPECT_EQ(w.value("save_job_text", {{"id", job.id}, {"text", "corrected"}})["state"], "failed");
  EXPECT_EQ(w.get(job.id).text, "corrected");
  EXPECT_EQ(w.error("save_block", {{"id", job.id}, {"page", 1}, {"block", "b1"}, {"text", "x"}}),
            "存储错误：任务尚未完成，无法编辑");
}

TEST(JobCommands, DeleteRemovesTheJobThenDetachesItFromBooks) {
  DispatchWorld w;
  auto job = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1);
  auto other = w.make_job({{"pages", 1}}, "2024-01-01T00:00:01Z", 1);
  auto kept = w.make_job({{"pages", 1}}, "2024-01-01T00:00:02Z", 1);
  std::string book = w.books->create("Book", jobs::OcrMode::Tibetan).id;
  std::string second = w.books->create("Second", jobs::OcrMode::Tibetan).id;
  w.books->attach(book, {job.id, kept.id}, *w.jobs, "local");
  w.books->attach(second, {other.id}, *w.jobs, "local");
  uint32_t version = w.books->record(book)->version;

  EXPECT_EQ(w.call("delete_job", {{"id", job.id}}).body, "null");
  EXPECT_EQ(w.books->record(book)->job_ids, std::vector<std::string>{kept.id});
  EXPECT_EQ(w.books->record(book)->version, version + 1);
  EXPECT_FALSE(fs::exists(w.jobs->job_dir(job.id)));
  EXPECT_EQ(w.error("get_job", {{"id", job.id}}), "任务不存在");

  // A book that cannot be rewritten: its text; the job stays deleted.
  fs::remove_all(w.books->book_dir(second));
  testing_support::write_file(w.books->book_dir(second), "a file where the book folder belongs");
  EXPECT_EQ(w.error("delete_job", {{"id", other.id}}), "存储错误：" + text::os_error(ENOTDIR));
  EXPECT_EQ(w.jobs->size(), 1u);
  // An unknown id touches no book.
  version = w.books->record(book)->version;
  EXPECT_EQ(w.error("delete_job", {{"id", other.id}}), "任务不存在");
  EXPECT_EQ(w.books->record(book)->version, version);
}

TEST(SettingsCommands, AppInfoAndChanges) {
  DispatchWorld w;
  env::remove("KELSA_OCR_MODELS");
  auto r = w.call("app_info");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(member_names(r.body),
            (std::vector<std::string>{"version", "engineDir", "jobsDir", "booksDir", "dataDir", "defaultDataDir",
                                      "settingsPath", "usingCustomDataDir", "maxPages", "locale", "accountFingerprint",
                                      "python", "modelsDir", "engineMode", "startNotices"}));
  auto info = json::parse(r.body);
  EXPECT_EQ(info["maxPages"], nullptr);
  EXPECT_EQ(info["locale"], "zh");
  EXPECT_EQ(info["engineMode"], "auto");
  EXPECT_EQ(info["accountFingerprint"], nullptr);
  EXPECT_EQ(info["usingCustomDataDir"], false);
  EXPECT_EQ(info["dataDir"], info["defaultDataDir"]);
  EXPECT_EQ(info["jobsDir"], (w.app_dir / "jobs").string());
  EXPECT_EQ(info["settingsPath"], (w.app_dir / "settings.json").string());
  EXPECT_EQ(info["startNotices"], json::Value::array());
  w.state->start_notices = {"设置文件已损坏", "未使用已保存的数据目录"};
  EXPECT_EQ(w.value("app_info")["startNotices"], json::Value({"设置文件已损坏", "未使用已保存的数据目录"}));
  w.state->start_notices.clear();

  EXPECT_EQ(w.value("set_locale", {{"locale", "bo"}})["locale"], "bo");
  EXPECT_NE(testing_support::read_file(w.app_dir / "settings.json").find("\"bo\""), std::string::npos);
  EXPECT_EQ(w.value("set_max_pages", {{"maxPages", 40}})["maxPages"], 40);
  EXPECT_EQ(w.error("set_max_pages", {{"maxPages", 0}}), "页数上限必须大于 0，留空表示不限页数");
  EXPECT_EQ(settings::load(w.app_dir).max_pages, 40u);
  EXPECT_EQ(w.value("set_max_pages")["maxPages"], nullptr);
  EXPECT_FALSE(settings::load(w.app_dir).max_pages);

  // The engine mode reaches the environment and stops the running worker.
  ASSERT_TRUE(w.sidecar->call("ping", nullptr).ok());
  ASSERT_NE(w.sidecar->pid(), 0u);
  EXPECT_EQ(w.value("set_engine_mode", {{"mode", "local"}})["engineMode"], "local");
  EXPECT_EQ(env::get("KELSA_OCR_ENGINE"), "local");
  EXPECT_EQ(w.sidecar->pid(), 0u);
  // The mode already in use changes nothing: the worker goes on.
  ASSERT_TRUE(w.sidecar->call("ping", nullptr).ok());
  const uint32_t worker = w.sidecar->pid();
  ASSERT_NE(worker, 0u);
  EXPECT_EQ(w.value("set_engine_mode", {{"mode", "local"}})["engineMode"], "local");
  EXPECT_EQ(env::get("KELSA_OCR_ENGINE"), "local");
  EXPECT_EQ(w.sidecar->pid(), worker);
  EXPECT_EQ(w.value("set_engine_mode", {{"mode", "auto"}})["engineMode"], "auto");
  EXPECT_FALSE(env::get("KELSA_OCR_ENGINE"));
}

TEST(SettingsCommands, DataDirectoryChangesRestart) {
  DispatchWorld w;
  // The active folder itself, also written with a trailing separator: nothing saved.
  EXPECT_EQ(w.value("set_data_dir", {{"path", w.app_dir.string() + "/"}})["dataDir"], w.app_dir.string());
  EXPECT_EQ(w.host.restarts(), 0);
  EXPECT_FALSE(fs::exists(w.app_dir / "settings.json"));
  EXPECT_EQ(w.error("set_data_dir", {{"path", "/usr/share/kelsa"}}), "不能把系统目录当作数据目录");
  EXPECT_EQ(w.host.restarts(), 0);
  // An update replaces the program folder whole: a folder in it is refused before it is made.
  program_folder::set_for_tests(w.root / "kelsa-ocr");
  const fs::path in_program_folder = w.root / "kelsa-ocr" / "data";
  EXPECT_EQ(w.error("set_data_dir", {{"path", in_program_folder.string()}}), startup::kDataInProgramFolder);
  EXPECT_FALSE(fs::exists(in_program_folder));
  program_folder::set_for_tests(std::nullopt);
  EXPECT_EQ(w.host.restarts(), 0);
  // A folder the job store could not open there is refused before it is saved.
  testing_support::write_file(w.root / "no-store" / "jobs", "x");
  EXPECT_EQ(w.error("set_data_dir", {{"path", (w.root / "no-store").string()}}).rfind("无法打开任务仓库：", 0), 0u);
  EXPECT_EQ(w.host.restarts(), 0);
  EXPECT_FALSE(fs::exists(w.app_dir / "settings.json"));

  // A folder the next start could not lock: refused before it is saved.
  fs::create_directories(w.root / "held");
  fs::create_directories(w.root / "blocked" / ".kelsa-ocr.lock");
  {
    auto other_program = data_lock::DataDirLock::acquire(w.root / "held").value();
    const std::pair<fs::path, std::string> refused[] = {
        {w.root / "held", "数据目录正在被另一个 Kelsa OCR 使用：" + (w.root / "held").string()},
        {w.root / "blocked", "无法锁定数据目录：" + text::os_error(EISDIR)},
    };
    for (const auto& [folder, text] : refused) EXPECT_EQ(w.error("set_data_dir", {{"path", folder.string()}}), text);
    EXPECT_EQ(w.host.restarts(), 0);
    EXPECT_FALSE(fs::exists(w.app_dir / "settings.json"));
  }
  // The active folder by another spelling is still the active folder, not one held.
  fs::create_directory_symlink(w.app_dir, w.root / "app-link");
  EXPECT_TRUE(w.call("set_data_dir", {{"path", (w.root / "app-link").string()}}).ok);
  EXPECT_EQ(w.host.restarts(), 0);

  fs::path other = w.root / "elsewhere";
  EXPECT_TRUE(w.call("set_data_dir", {{"path", other.string()}}).ok);
  EXPECT_EQ(w.host.restarts(), 1);
  EXPECT_EQ(settings::load(w.app_dir).data_dir, fs::canonical(other).string());

  // Reset while the application folder is active: cleared, no restart.
  EXPECT_EQ(w.value("reset_data_dir")["usingCustomDataDir"], false);
  EXPECT_FALSE(settings::load(w.app_dir).data_dir);
  EXPECT_EQ(w.host.restarts(), 1);
  // Reset while another folder is active: cleared and restarted.
  w.state->data_dir = other;
  EXPECT_TRUE(w.call("reset_data_dir").ok);
  EXPECT_EQ(w.host.restarts(), 2);
}

// Another program's job or book folder is removed whole when it deletes or
// sweeps away that job or book, and this program's own folder likewise: a
// data folder in there would go with it.
TEST(SettingsCommands, AFolderInsideADataFoldersStoresIsRefused) {
  DispatchWorld w;
  const fs::path a = w.root / "A";
  testing_support::write_file(a / "jobs" / "job_j" / "job.json", "{}");
  fs::create_directories(a / "books");
  auto program_a = data_lock::DataDirLock::acquire(a).value();
  auto own = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1);
  const std::pair<fs::path, fs::path> refused[] = {
      {a / "jobs" / "job_j", a / "jobs"},
      {a / "jobs", a / "jobs"},
      {a / "books", a / "books"},
      {w.app_dir / "jobs" / own.id, w.app_dir / "jobs"},
      {w.app_dir / "books" / "mine", w.app_dir / "books"},
  };
  for (const auto& [folder, store] : refused) {
    EXPECT_EQ(w.error("set_data_dir", {{"path", folder.string()}}),
              "数据目录不能放在数据目录的任务仓库或书库里（删除任务或书时会被一并删除）：" + store.string())
        << folder;
  }
  EXPECT_EQ(w.host.restarts(), 0);
  EXPECT_FALSE(fs::exists(w.app_dir / "settings.json"));
  EXPECT_FALSE(fs::exists(a / "jobs" / "job_j" / "jobs"));
  EXPECT_FALSE(fs::exists(w.app_dir / "books" / "mine"));
}

// The page's layout lives in view.json, never in settings.json; a state the
// page sends is checked whole before anything is written.
TEST(SettingsCommands, ViewStateIsKeptInItsOwnFile) {
  DispatchWorld w;
  const json::Value defaults = {{"splits", {{"row", nullptr}, {"column", nullptr}}}, {"sidebarFolded", false}};
  EXPECT_EQ(w.value("get_view_state"), defaults);

  const json::Value moved = {{"splits", {{"row", 0.35}, {"column", nullptr}}}, {"sidebarFolded", true}};
  EXPECT_EQ(w.value("set_view_state", {{"state", {{"splits", {{"row", 0.35}}}, {"sidebarFolded", true}}}}), moved);
  EXPECT_EQ(w.value("get_view_state"), moved);
  const std::string saved = testing_support::read_file(w.app_dir / "view.json");

  const std::string share = "原图与文本的分隔比例必须是 0.2 到 0.8 之间的数";
  const std::string folded = "侧栏是否收起必须是 true 或 false";
  const std::pair<json::Value, std::string> refused[] = {
      {json::Value::object(),
       "invalid args `state` for command `set_view_state`: command set_view_state missing required key state"},
      {{{"state", true}},
       "invalid args `state` for command `set_view_state`: invalid type: boolean `true`, expected struct ViewState"},
      {{{"state", {{"splits", {{"row", 0.81}}}}}}, share},
      {{{"state", {{"splits", {{"column", 0.1}}}}}}, share},
      {{{"state", {{"splits", {{"row", "0.5"}}}}}}, share},
      {{{"state", {{"splits", json::Value::array({0.5, 0.5})}}}}, share},
      {{{"state", {{"sidebarFolded", "true"}}}}, folded},
      {{{"state", {{"splits", {{"row", 0.5}}}, {"sidebarFolded", nullptr}}}}, folded},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(w.error("set_view_state", args), text) << args.dump();
  EXPECT_EQ(testing_support::read_file(w.app_dir / "view.json"), saved);
  EXPECT_FALSE(fs::exists(w.app_dir / "settings.json"));
}

}  // namespace
