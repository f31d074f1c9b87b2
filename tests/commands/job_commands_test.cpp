// The job commands through the dispatcher, as the page calls them: submitting,
// the queries and page images, the poll by version, the text limits, retries
// and edits, and deletion.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/books/books.hpp"
#include "commands/job_commands.hpp"
#include "support/command_world.hpp"
#include "support/runner_support.hpp"
#include "base/text.hpp"

namespace {

using jobs::JobState;
using testing_support::DispatchWorld;
using testing_support::member_names;
namespace fs = std::filesystem;

// The first table holds submissions that are accepted and what they become, the second those
// refused and their texts. The job count taken between the two shows that a refusal leaves nothing
// in the store.
TEST(JobCommands, SubmitChoosesNameKindAndMode) {
  DispatchWorld w;
  // The capital extension checks that the kind is found whatever the case: this file counts as a
  // pdf.
  fs::path scan = w.script_file({{"pages", 2}}, "scan.PDF");
  fs::path photo = w.script_file({{"pages", 1}}, "photo.jpg");
  // The name is the one given, spaces included, or the file's own when it is absent or blank. The
  // kind follows that name, not the path: photo.jpg named "x.pdf" is a pdf, while " Book.Pdf "
  // ends in a space, so it does not count as one and gives an image. The mode is trimmed: " books
  // " is books, a blank one becomes tibetan, and "paddle" is taken as books.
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
    // Stops here on a refusal, whose plain text could not be parsed as JSON below.
    ASSERT_TRUE(r.ok) << r.body;
    // The names are compared as a list, so their order in the reply counts too. This short form of
    // a job begins with `id`; the full record that get_job gives is sorted by name.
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
  // Counted after the accepted submissions, so any job added by a refused one would show.
  size_t jobs_before = w.jobs->size();
  std::string missing = (w.root / "nope.pdf").string();
  const std::string fifo = (w.root / "scan.pdf").string();
  // A FIFO exists but is no regular file. Opening one for reading normally blocks until a writer
  // comes, so a submission that opened the path before checking what it is would hang here. Should
  // mkfifo fail, the row below would meet a missing file and the wrong text.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A name of 300 bytes is over the usual limit of 255, so the lookup fails with ENAMETOOLONG.
  // That is an error in reading, and must not be told as a file that is not there.
  const std::string too_long = (w.root / std::string(300, 'n')).string();
  // The first row has two faults, a missing file and an unknown mode, and the file is the one
  // told. " Books " is trimmed before it is quoted, but its case is kept and so it is not "books".
  // The NUL rows give the length 6 outright, since a plain literal would end at the NUL and lose
  // the rest.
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
  // An empty store answers with an empty array, not null.
  EXPECT_EQ(w.call("list_jobs").body, "[]");
  auto job = w.make_job({{"pages", 2}}, "2024-01-01T00:00:00Z", 2);
  auto r = w.call("get_job", {{"id", job.id}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(member_names(r.body), (std::vector<std::string>{"accountFingerprint", "createdAt", "donePages", "error",
                                                            "expiresAt", "id", "kind", "mode", "name", "owner", "pages",
                                                            "state", "text", "totalPages", "updatedAt"}));
  // The job is known but its pages are not rendered yet. The image and the path have texts of
  // their own for this, unlike an unknown job further down.
  EXPECT_EQ(w.error("page_image", {{"id", job.id}, {"index", 1}}), "页面图片不存在");
  EXPECT_EQ(w.error("page_path", {{"id", job.id}, {"index", 1}}), "页面不存在");
  // Runs the queued job, which leaves the page images on disk for the queries below.
  w.runner->process_one();

  auto page = json::parse(w.call("get_job", {{"id", job.id}}).body)["pages"][0];
  std::vector<std::string> page_members;
  for (auto& [k, v] : page.items()) page_members.push_back(k);
  EXPECT_EQ(page_members,
            (std::vector<std::string>{"dimensions", "error", "index", "lines", "segmentation", "state", "text"}));

  // Page files are named by their number, counted from 1 and padded to three digits.
  fs::path pages = w.jobs->job_dir(job.id) / "pages";
  std::string bytes = testing_support::read_file(pages / "page-001.jpg");
  // The data URL has to hold the very bytes of the file.
  EXPECT_EQ(w.value("page_image", {{"id", job.id}, {"index", 1}}),
            "data:image/jpeg;base64," + text::base64_encode(bytes));
  EXPECT_EQ(w.value("page_path", {{"id", job.id}, {"index", 2}}), (pages / "page-002.jpg").string());
  // The number simply grows past three digits. The job has two pages, yet page 1000 is found, so
  // the file on disk decides and not the page count. An empty file gives a URL with nothing after
  // the comma.
  testing_support::write_file(pages / "page-1000.jpg", "");
  EXPECT_EQ(w.value("page_image", {{"id", job.id}, {"index", 1000}}), "data:image/jpeg;base64,");
  // A folder under a page's name exists but is no image, so mere existence is not enough for
  // either command.
  fs::create_directories(pages / "page-007.jpg");
  EXPECT_EQ(w.error("page_image", {{"id", job.id}, {"index", 7}}), "页面图片不存在");
  EXPECT_EQ(w.error("page_path", {{"id", job.id}, {"index", 7}}), "页面不存在");
  // 0 is a good u32 and so passes the argument check; it is refused because there is no such page.
  EXPECT_EQ(w.error("page_image", {{"id", job.id}, {"index", 0}}), "页面图片不存在");
  // An id the store does not hold is refused before the disk is looked at.
  fs::create_directories(w.jobs->root() / "job_x" / "pages");
  // The image is really there under the unknown id, so the refusal can come only from asking the
  // store first.
  testing_support::write_file(w.jobs->root() / "job_x" / "pages" / "page-001.jpg", "x");
  // Those that take only an id ignore the extra `index`, so one argument object serves all six.
  for (const char* name : {"get_job", "page_image", "page_path", "cancel_job", "retry_job", "delete_job"}) {
    EXPECT_EQ(w.error(name, {{"id", "job_x"}, {"index", 1}}), "任务不存在") << name;
  }
  // Two bytes fill three characters, and one `=` makes up the group of four.
  EXPECT_EQ(text::base64_encode("ab"), "YWI=");
}

// The record a page holds, brought up to date by a poll's delta as the page
// does it: the head replaced, the pages named replaced by their index, the
// job text made again from the pages when any came.
json::Value apply_delta(json::Value held, const json::Value& delta) {
  for (const auto& [key, value] : delta.items()) {
    // Pages are left out here because the delta holds just some of them; assigning the array would
    // lose the others.
    if (key != "pages") held[key] = value;
  }
  // Pages count from 1 and the array from 0, so page 2 goes to slot 1. The record held must
  // already have a slot for the page.
  for (const auto& page : delta["pages"]) held["pages"][page["index"].get<size_t>() - 1] = page;
  // The delta brings no job text, so it has to be made again whenever a page changes, and stays as
  // it is when none did.
  if (!delta["pages"].empty()) {
    std::vector<jobs::PageResult> pages;
    // Goes through all pages held, not just those that came, since the job text is made of the
    // whole. Only the text of each is filled in.
    for (const auto& page : held["pages"]) pages.emplace_back().text = page["text"].get<std::string>();
    held["text"] = jobs::job_text(pages);
  }
  return held;
}

// Plays the page's side of the poll: it keeps a record and a version, merges what each poll
// brings, and checks after every step that the merged record equals what get_job gives in full.
TEST(JobCommands, APollByVersionMovesOnlyWhatChanged) {
  DispatchWorld w;
  auto job = w.make_job({{"pages", 3}}, "2024-01-01T00:00:00Z", 3);
  auto first = w.value("poll_job", {{"id", job.id}});
  ASSERT_TRUE(first["version"].is_number_unsigned());
  // Without a version, or with another one, the whole record as get_job gives it.
  EXPECT_EQ(first["job"], w.value("get_job", {{"id", job.id}}));
  // A null version counts as none given.
  EXPECT_EQ(w.value("poll_job", {{"id", job.id}, {"version", nullptr}})["job"], first["job"]);
  // Nothing changed: the version alone.
  auto same = w.call("poll_job", {{"id", job.id}, {"version", first["version"]}});
  // Compared as raw text, so the order of the two members and the explicit null are fixed as well.
  // The doubled braces are how fmt writes a single one.
  EXPECT_EQ(same.body, fmt::format(R"({{"version":{},"job":null}})", first["version"].get<uint64_t>()));

  // While the job runs, a poll moves the head and the pages done since the
  // version held, never the others nor the job text.
  auto claim = w.jobs->claim_next();
  // The token of this claim is used for every page stored below, so there is no going on without
  // it.
  ASSERT_TRUE(claim);
  // Stores a finished page as a worker holding the claim would.
  auto done = [&](uint32_t index, std::string text) {
    jobs::PageResult page;
    page.index = index;
    page.state = jobs::JobState::Done;
    page.text = std::move(text);
    page.lines = json::Value::array({{{"id", "l1"}, {"text", page.text}}});
    page.dimensions = jobs::PageDimensions{100, 50};
    // An ASSERT in a lambda leaves the lambda and not the test, so a failure here is followed by
    // failures in the poll after it.
    ASSERT_TRUE(w.jobs->store_page(job.id, claim->token, page));
  };
  // The two things a page has to keep between polls. They move together: a delta fits only the
  // record of the version it was asked with.
  json::Value held = first["job"];
  uint64_t version = first["version"].get<uint64_t>();
  // Takes the page numbers expected in the delta, in rising order, and carries the record and
  // version on to the next call.
  auto poll = [&](std::vector<uint32_t> pages_moved) {
    auto answer = w.value("poll_job", {{"id", job.id}, {"version", version}});
    ASSERT_TRUE(answer.contains("delta")) << answer.dump().substr(0, 300);
    EXPECT_FALSE(answer.contains("job"));
    // The answer repeats the version it starts from, so the holder can tell that the delta fits
    // its record.
    EXPECT_EQ(answer["since"], version);
    EXPECT_FALSE(answer["delta"].contains("text"));
    std::vector<uint32_t> moved;
    for (const auto& page : answer["delta"]["pages"]) moved.push_back(page["index"].get<uint32_t>());
    EXPECT_EQ(moved, pages_moved);
    held = apply_delta(held, answer["delta"]);
    // The point of the whole test: a delta merged into the old record gives the same as fetching
    // everything.
    EXPECT_EQ(held, w.value("get_job", {{"id", job.id}}));
    // Moved on last, so that the next poll asks for what changed after this answer.
    version = answer["version"].get<uint64_t>();
  };
  poll({});  // claimed: the state alone
  EXPECT_EQ(held["state"], "running");
  // The spaces and the line end are there for the job text, which is checked below without them.
  done(2, "  ཀ་ཁ་ \n");
  poll({2});
  done(1, "ག་ང་");
  done(3, " ");
  // Page 1 is stored twice between two polls. It comes once in the delta, with the later text.
  done(1, "ཅ་ཆ་");
  poll({1, 3});
  // Page 2 is trimmed, the blank page 3 adds nothing, and what is left is joined by an empty line
  // in page order.
  EXPECT_EQ(held["text"], "ཅ་ཆ་\n\nཀ་ཁ་");
  // Four pages were stored but one of them twice, so three are done.
  EXPECT_EQ(held["donePages"], 3);
  // Ending the claim changes the state and no page, so the next delta names none.
  ASSERT_TRUE(w.jobs->finish_claim(job.id, claim->token, jobs::JobState::Done, std::nullopt));
  poll({});
  EXPECT_EQ(held["state"], "done");

  // Any other change (an edit) moves the whole record again, also to a
  // holder of a version before it.
  auto edited = w.value("save_page_text", {{"id", job.id}, {"page", 2}, {"text", "ཇ་"}});
  // One holder was up to date just before the edit, the other dates from before the claim. Both
  // get the whole record, though the older one was served deltas while the job ran.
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
  // The job has to be done first, since a block of an unfinished job cannot be edited and the
  // accepted rows would fail.
  w.runner->process_one();
  // The limits are inclusive: 5,000,000 bytes pass for a page or a job and 200,000 for a block,
  // and one byte more is refused. The rows with an unknown id get the length text and not the one
  // for a missing job, which shows that the length is checked first.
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
    // "job" in a row stands for the real id, which is known only once the job is made.
    std::string id = std::string(c.id) == "job" ? job.id : c.id;
    // One object serves the three commands, as keys a command does not read are ignored.
    json::Value args = {{"id", id}, {"page", 1}, {"block", "b1"}, {"text", std::string(c.bytes, 'a')}};
    auto r = w.call(c.command, args);
    if (c.error) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body, c.error) << c.command << " " << c.bytes;
    } else {
      // The body of an accepted save can carry megabytes of text, so a failure prints just its
      // start.
      EXPECT_TRUE(r.ok) << c.command << " " << c.bytes << ": " << r.body.substr(0, 200);
    }
  }
  // Tibetan letters take three bytes each.
  std::string letter = "\xE0\xBD\x80";  // U+0F40
  std::string over, under;
  // 1,666,667 letters make 5,000,001 bytes, one over the limit. Counted in letters it would be far
  // below, so this row shows that bytes are counted.
  for (int i = 0; i < 1'666'667; ++i) over += letter;
  // Drops one whole letter, which keeps the text valid UTF-8 and leaves 4,999,998 bytes.
  under = over.substr(3);
  EXPECT_EQ(w.error("save_page_text", {{"id", job.id}, {"page", 1}, {"text", over}}), "文本超出长度限制");
  auto saved = w.call("save_page_text", {{"id", job.id}, {"page", 1}, {"text", under}});
  ASSERT_TRUE(saved.ok);
  // A save answers with the full record, which begins with this member, and not with the short
  // form.
  EXPECT_EQ(member_names(saved.body).front(), "accountFingerprint");
}

TEST(JobCommands, RetriesEditsAndRunningJobs) {
  DispatchWorld w;
  auto job = w.make_job({{"pages", 2}}, "2024-01-01T00:00:00Z", 2);
  w.runner->process_one();
  auto retried = w.call("retry_job", {{"id", job.id}});
  ASSERT_TRUE(retried.ok);
  // A retry answers in the short form that submit_job gives, which begins with `id`.
  EXPECT_EQ(member_names(retried.body).front(), "id");
  auto v = json::parse(retried.body);
  EXPECT_EQ(v["state"], "queued");
  // The page that was done before is no longer counted: a retried job starts over.
  EXPECT_EQ(v["donePages"], 0);
  EXPECT_EQ(v["progress"], 0);
  // The job has pages 1 and 2. A number on either side of them gets the same text as an unknown
  // job.
  EXPECT_EQ(w.error("retry_page", {{"id", job.id}, {"index", 0}}), "任务不存在");
  EXPECT_EQ(w.error("retry_page", {{"id", job.id}, {"index", 3}}), "任务不存在");
  EXPECT_EQ(w.error("save_page_text", {{"id", job.id}, {"page", 3}, {"text", "x"}}), "任务不存在");
  auto before = w.get(job.id);

  EXPECT_EQ(w.get(job.id), before);
  // Claiming is enough to make the job running; no page needs to be read for the refusals below.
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
  // Compared with the record taken after the claim, so none of the six refused commands has
  // changed anything.
  EXPECT_EQ(w.get(job.id), running);

  // Sets the state directly, to have a job that is neither running nor done.
  w.jobs->update(job.id, [](jobs::JobRecord& r) { r.state = JobState::Failed; });
  // The text of a failed job can be corrected, and doing so does not make the job look done.
  EXPECT_EQ(w.value("save_job_text", {{"id", job.id}, {"text", "corrected"}})["state"], "failed");
  EXPECT_EQ(w.get(job.id).text, "corrected");
  // A block can be edited only in a job that is done, so this is refused where the job text was
  // accepted. The text also carries the prefix of a storage error, unlike the refusals of a
  // running job.
  EXPECT_EQ(w.error("save_block", {{"id", job.id}, {"page", 1}, {"block", "b1"}, {"text", "x"}}),
            "存储错误：任务尚未完成，无法编辑");
}

// Deletion touches two stores, first the jobs and then the books that hold the job. The second
// half makes the book step fail, to show what stays done.
TEST(JobCommands, DeleteRemovesTheJobThenDetachesItFromBooks) {
  DispatchWorld w;
  auto job = w.make_job({{"pages", 1}}, "2024-01-01T00:00:00Z", 1);
  auto other = w.make_job({{"pages", 1}}, "2024-01-01T00:00:01Z", 1);
  auto kept = w.make_job({{"pages", 1}}, "2024-01-01T00:00:02Z", 1);
  std::string book = w.books->create("Book", jobs::OcrMode::Tibetan).id;
  std::string second = w.books->create("Second", jobs::OcrMode::Tibetan).id;
  // Two jobs in one book, so that the deletion has to take out one and leave the other.
  w.books->attach(book, {job.id, kept.id}, *w.jobs, "local");
  w.books->attach(second, {other.id}, *w.jobs, "local");
  // Read after the attaching, which may have moved the version itself.
  uint32_t version = w.books->record(book)->version;

  EXPECT_EQ(w.call("delete_job", {{"id", job.id}}).body, "null");
  EXPECT_EQ(w.books->record(book)->job_ids, std::vector<std::string>{kept.id});
  // One step exactly: the book is rewritten once for the deletion.
  EXPECT_EQ(w.books->record(book)->version, version + 1);
  EXPECT_FALSE(fs::exists(w.jobs->job_dir(job.id)));
  EXPECT_EQ(w.error("get_job", {{"id", job.id}}), "任务不存在");

  // A book that cannot be rewritten: its text; the job stays deleted.
  fs::remove_all(w.books->book_dir(second));
  // With a plain file in the place of its folder, nothing can be written below it and the system
  // answers ENOTDIR.
  testing_support::write_file(w.books->book_dir(second), "a file where the book folder belongs");
  EXPECT_EQ(w.error("delete_job", {{"id", other.id}}), "存储错误：" + text::os_error(ENOTDIR));
  // Only `kept` is left, so the job went although the command answered with an error.
  EXPECT_EQ(w.jobs->size(), 1u);
  // An unknown id touches no book.
  version = w.books->record(book)->version;
  // The failed call above had already removed this job, so asking again finds no such id.
  EXPECT_EQ(w.error("delete_job", {{"id", other.id}}), "任务不存在");
  EXPECT_EQ(w.books->record(book)->version, version);
}

}  // namespace
