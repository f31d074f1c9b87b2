// The page's job commands: submit, cancel, delete, list, inspect, page
// images, retry and text edits. Each reads its arguments, asks the runner or
// the job store (always for the runner's owner) and answers a summary, a whole
// record or one error text.
#include "commands/job_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "store/books/books.hpp"
#include "base/files.hpp"
#include "store/jobs/job_paths.hpp"
#include "store/jobs/jobs.hpp"
#include "engine/runner.hpp"
#include "base/text.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

jobs::JobStore& store(const Context& c) { return *c.state->jobs; }
runner::Runner& job_runner(const Context& c) { return *c.state->runner; }
const std::string& owner(const Context& c) { return c.state->runner->owner(); }

host::CommandReply summary_reply(const jobs::JobRecord& record) {
  return host::CommandReply::value(jobs::summary_json(jobs::JobSummary::from(record)));
}

// The whole record as the page receives it; written straight from the
// store's snapshot, without a copy of the record.
host::CommandReply record_reply(const jobs::JobSnapshot& snapshot) {
  return host::CommandReply::value(snapshot.value_text());
}

fs::path page_file(const Context& c, const std::string& id, uint32_t index) {
  return job_paths::page_file(store(c).root() / id, index);
}

// The page's image file, after proof that the job exists and is the owner's
// (the store's refusal otherwise), so that no file is touched for another's job.
fs::path owned_page_file(const Context& c, const std::string& id, uint32_t index) {
  store(c).summary(id, owner(c));
  return page_file(c, id, index);
}

// Answers what `call` answers, or the store's failure as the error text.
template <class Call>
host::CommandReply store_reply(Call&& call) {
  try {
    return call();
  } catch (const kelsa::Raised& e) {
    return fail(e.what());
  }
}

bool ends_with_pdf(std::string_view s) {
  std::string lower = text::ascii_lower(s);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".pdf") == 0;
}

// Why the path given to submit_job names no file to recognise, in the
// user's words; none when it names a regular file (links followed).
std::optional<std::string> refuse_source(const std::string& path) {
  // A NUL would cut the path short at the file system and submit another file.
  if (path.find('\0') != std::string::npos) return fmt::format("文件不存在：{}", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fmt::format("文件不存在：{}", path);
    return fmt::format("无法读取文件：{}：{}", path, text::os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return fmt::format("所选路径是文件夹，请选择文件：{}", path);
  if (!S_ISREG(st.st_mode)) return fmt::format("所选路径不是普通文件：{}", path);
  return std::nullopt;
}

}  // namespace

host::CommandReply submit_job(const Context& c, const Args& a) {
  SubmitArgs args = a.record<SubmitArgs>("args");
  const fs::path path(args.path);
  if (std::optional<std::string> refused = refuse_source(args.path)) return fail(*refused);

  std::string name;
  if (args.name && !text::is_blank(*args.name)) {
    name = *args.name;
  } else {
    std::string last = path.filename().string();
    name = (last.empty() || last == "." || last == "..") ? "未命名" : text::lossy_utf8(last);
  }
  jobs::JobKind kind = (ends_with_pdf(name) || ends_with_pdf(args.path)) ? jobs::JobKind::Pdf : jobs::JobKind::Image;

  jobs::OcrMode mode = jobs::OcrMode::Tibetan;
  std::string_view mode_text = args.mode ? text::trim(*args.mode) : std::string_view();
  if (mode_text.empty() || mode_text == "tibetan") {
    mode = jobs::OcrMode::Tibetan;
  } else if (mode_text == "books" || mode_text == "paddle") {
    mode = jobs::OcrMode::Books;
  } else {
    return fail(fmt::format("未知的识别入口：{}", mode_text));
  }

  kelsa::Result<jobs::JobRecord> submitted = job_runner(c).submit(path, std::move(name), kind, mode);
  if (!submitted) return fail(submitted.error().message());
  return summary_reply(*submitted);
}

host::CommandReply cancel_job(const Context& c, const Args& a) {
  std::string id = a.string("id");
  return store_reply([&] { return summary_reply(job_runner(c).cancel(id)); });
}

host::CommandReply delete_job(const Context& c, const Args& a) {
  std::string id = a.string("id");
  try {
    store(c).remove(id, owner(c));
  } catch (const kelsa::Raised& e) {
    return fail(e.what());
  }
  // Only once the job is gone: the books lock is never taken while the job
  // store's lock is held.
  if (c.state->books) {
    if (kelsa::Status detached = c.state->books->detach_everywhere(id); !detached) {
      return fail(detached.error().message());
    }
  }
  return host::CommandReply::value("null");
}

host::CommandReply list_jobs(const Context& c, const Args&) {
  return host::CommandReply::value(jobs::summary_json(store(c).list(owner(c))));
}

host::CommandReply get_job(const Context& c, const Args& a) {
  std::string id = a.string("id");
  return store_reply([&] { return record_reply(store(c).snapshot(id, owner(c))); });
}

host::CommandReply poll_job(const Context& c, const Args& a) {
  std::string id = a.string("id");
  std::optional<uint64_t> known = a.opt_u64("version");
  return store_reply([&] {
    // A poll of a job nothing changed moves a few bytes, and one of a running
    // job the pages done since the version held, not the record.
    jobs::JobPoll poll = store(c).poll(id, owner(c), known);
    switch (poll.kind) {
      case jobs::JobPoll::Unchanged:
        return host::CommandReply::value(fmt::format(R"({{"version":{},"job":null}})", poll.version));
      case jobs::JobPoll::Delta:
        return host::CommandReply::value(fmt::format(R"({{"version":{},"since":{},"delta":{}}})", poll.version, *known,
                                                     poll.snapshot.delta_text(poll.changed_pages)));
      case jobs::JobPoll::Whole: break;
    }
    return host::CommandReply::value(
        fmt::format(R"({{"version":{},"job":{}}})", poll.version, poll.snapshot.value_text()));
  });
}

host::CommandReply page_image(const Context& c, const Args& a) {
  std::string id = a.string("id");
  uint32_t index = a.u32("index");
  return store_reply([&] {
    const fs::path file = owned_page_file(c, id, index);
    std::error_code ec;
    if (fs::is_directory(file, ec)) return fail("页面图片不存在");
    std::string bytes;
    if (files::read_file(file, bytes) != 0) return fail("页面图片不存在");
    return reply(json::Value("data:image/jpeg;base64," + text::base64_encode(bytes)));
  });
}

host::CommandReply page_path(const Context& c, const Args& a) {
  std::string id = a.string("id");
  uint32_t index = a.u32("index");
  return store_reply([&] {
    const fs::path file = owned_page_file(c, id, index);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return fail("页面不存在");
    return reply(json::Value(text::lossy_utf8(file.string())));
  });
}

host::CommandReply retry_job(const Context& c, const Args& a) {
  std::string id = a.string("id");
  return store_reply([&] { return summary_reply(store(c).requeue(id, owner(c))); });
}

host::CommandReply retry_page(const Context& c, const Args& a) {
  std::string id = a.string("id");
  uint32_t index = a.u32("index");
  return store_reply([&] { return summary_reply(store(c).requeue_page(id, owner(c), index)); });
}

host::CommandReply save_page_text(const Context& c, const Args& a) {
  std::string id = a.string("id");
  uint32_t page = a.u32("page");
  std::string text = a.string("text");
  if (text.size() > kMaxPageTextBytes) return fail("文本超出长度限制");
  return store_reply([&] {
    std::string answer;
    store(c).edit_page_text(id, owner(c), page, std::move(text),
                            [&](const jobs::JobSnapshot& saved) { answer = saved.value_text(); });
    return host::CommandReply::value(std::move(answer));
  });
}

host::CommandReply save_job_text(const Context& c, const Args& a) {
  std::string id = a.string("id");
  std::string text = a.string("text");
  if (text.size() > kMaxJobTextBytes) return fail("文本超出长度限制");
  return store_reply([&] { return summary_reply(store(c).set_text(id, std::move(text))); });
}

host::CommandReply save_block(const Context& c, const Args& a) {
  std::string id = a.string("id");
  uint32_t page = a.u32("page");
  std::string block = a.string("block");
  std::string text = a.string("text");
  if (text.size() > kMaxBlockTextBytes) return fail("文本块超出长度限制");
  return store_reply([&] {
    std::string answer;
    store(c).edit_block(id, owner(c), page, block, text,
                        [&](const jobs::JobSnapshot& saved) { answer = saved.value_text(); });
    return host::CommandReply::value(std::move(answer));
  });
}

}  // namespace commands
