#include "store/jobs/jobs.hpp"

#include <algorithm>

#include "store/jobs/jobs_internal.hpp"
#include "base/text.hpp"

namespace jobs {

// ---------------------------------------------------------------------------
// Record edits

namespace {

// `refused` names what the user asked for, for the refusal's text.
void refuse_running(const JobRecord& r, std::string_view refused) {
  if (r.state == JobState::Running) throw kelsa::Raised(errors::running(std::string(refused)));
}

size_t page_position(const std::vector<PageState>& pages, uint32_t index) {
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].index == index) return i;
  }
  throw kelsa::Raised(errors::not_found());
}

bool is_text_block(const json::Value& element, std::string_view block_id) {
  if (!element.is_object()) return false;
  auto it = element.find("id");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == block_id;
}

bool has_block(const std::vector<PageState>& pages, const JobContents& contents, uint32_t index,
               std::string_view block_id) {
  for (size_t i = 0; i < pages.size(); ++i) {
    const json::Value& lines = contents.pages[i]->lines;
    if (pages[i].index != index || !lines.is_array()) continue;
    for (const auto& element : lines) {
      if (is_text_block(element, block_id)) return true;
    }
  }
  return false;
}

// A text block whose "text" is a text that is not blank: one that the page's
// text shows.
bool is_filled_block(const json::Value& element) {
  if (!element.is_object()) return false;
  auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return false;
  auto t = element.find("text");
  return t != element.end() && t->is_string() && !text::is_blank(t->get_ref<const std::string&>());
}

// The "text" of each of a page's filled blocks, whole.
std::vector<std::string_view> block_texts(const json::Value& lines) {
  std::vector<std::string_view> texts;
  for (const auto& element : lines) {
    if (is_filled_block(element)) texts.emplace_back(element.at("text").get_ref<const std::string&>());
  }
  return texts;
}

std::string joined(const std::vector<std::string_view>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

constexpr std::string_view kLineBreak = "\n";
constexpr std::string_view kEmptyLine = "\n\n";

// How a page's text joins its blocks. The engine gives the lines of a
// woodblock page one to a line and the paragraphs of a book page apart by an
// empty line: the join the page's text shows is kept, else the one its kind
// of block takes (paragraphs carry a "tag", lines none).
std::string_view block_join(const json::Value& lines, std::string_view page_text) {
  std::vector<std::string_view> texts = block_texts(lines);
  if (texts.size() > 1) {
    for (std::string_view join : {kLineBreak, kEmptyLine}) {
      if (joined(texts, join) == page_text) return join;
    }
  }
  for (const auto& element : lines) {
    if (element.is_object() && element.contains("tag") && element.contains("id")) return kEmptyLine;
  }
  return kLineBreak;
}

std::vector<std::string_view> cut_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.push_back(text);
  return parts;
}

bool has_blank(const std::vector<std::string_view>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return text::is_blank(part); });
}

// A page's text saved whole gives its lines back to the page's blocks, one
// to each in order, where their counts agree: the blocks with text, or else
// all of them (a line the engine left blank, typed in), the saved text cut at
// the page's own join first, then at the other. Its blocks then make the
// saved text, and a line edited later changes its own line of it. Where the
// counts do not agree, the blocks keep what they had.
void give_lines_to_blocks(json::Value& lines, std::string_view page_text, std::string_view saved) {
  if (!lines.is_array()) return;
  std::vector<json::Value*> filled;
  std::vector<json::Value*> all;
  for (auto& element : lines) {
    if (is_filled_block(element)) filled.push_back(&element);
    if (element.is_object() && element.contains("id") && element["id"].is_string()) all.push_back(&element);
  }
  std::string_view own = block_join(lines, page_text);
  for (std::string_view join : {own, own == kLineBreak ? kEmptyLine : kLineBreak}) {
    std::vector<std::string_view> parts = cut_at(saved, join);
    if (has_blank(parts)) continue;
    for (const std::vector<json::Value*>* blocks : {&filled, &all}) {
      if (parts.size() != blocks->size()) continue;
      for (size_t i = 0; i < parts.size(); ++i) (*(*blocks)[i])["text"] = std::string(parts[i]);
      return;
    }
  }
}

// A corrected page whose text its blocks do not make was saved whole, in
// lines the blocks could not take: its text is the user's, and a line edit
// would make it again from the blocks.
bool was_saved_whole(const PageState& state, const PageContent& page) {
  if (!state.edited || !page.lines.is_array()) return false;
  std::vector<std::string_view> texts = block_texts(page.lines);
  return joined(texts, kLineBreak) != page.text && joined(texts, kEmptyLine) != page.text;
}

// The user's text is the page's reading: the page is done, whatever the
// engine made of it before (nothing yet, or a failure).
PageState corrected(const PageState& page) {
  return PageState{page.index, JobState::Done, std::nullopt, true, std::nullopt};
}

}  // namespace

JobStore::Parts JobStore::parts_of(const Entry& e) {
  return Parts{e.head, e.pages, e.contents, e.doc_bytes, e.version, e.delta_base, e.page_changes};
}

namespace {

// A head with what every change of a page or of the clock moves left out.
JobRecord unstamped(JobRecord head) {
  head.updated_at.clear();
  head.done_pages = 0;
  return head;
}

}  // namespace

void JobStore::take_back(Entry& e, const Edit& edit) {
  const Parts& before = edit.before;
  const Parts& after = edit.after;
  if (e.version == after.version) {
    e.head = before.head;
    e.pages = before.pages;
    e.contents = before.contents;
    e.doc_bytes = before.doc_bytes;
    e.version = before.version;
    e.delta_base = before.delta_base;
    e.page_changes = before.page_changes;
    return;
  }
  // Changed again since: what is no longer as this change left it stays.
  if (unstamped(e.head) == unstamped(after.head)) e.head = before.head;
  bool same_pages = e.pages.size() == after.pages.size() && before.pages.size() == after.pages.size();
  if (e.contents && same_pages) {
    auto contents = std::make_shared<JobContents>(*e.contents);
    for (size_t i = 0; i < e.pages.size(); ++i) {
      if (e.pages[i] == after.pages[i]) e.pages[i] = before.pages[i];
      if (contents->pages[i] == after.contents->pages[i]) contents->pages[i] = before.contents->pages[i];
    }
    if (contents->text == after.contents->text) contents->text = before.contents->text;
    e.contents = std::move(contents);
  }
  e.head.done_pages = done_count(e.pages);
  long long bytes = static_cast<long long>(e.doc_bytes) + static_cast<long long>(before.doc_bytes) -
                    static_cast<long long>(after.doc_bytes);
  e.doc_bytes = static_cast<size_t>(std::max(0LL, bytes));
  changed(e);
}

JobRecord JobStore::write_released(Lock& lock, const Entry& e, std::string_view id, Parts before) {
  JobSnapshot snapshot = snapshot_of(e);
  Edit edit{std::move(before), parts_of(e)};
  lock.unlock();
  write_now(id, snapshot.version(), &edit);
  return snapshot.record();
}

JobRecord JobStore::update(std::string_view id, const Change& change) {
  Lock lock(mutex_);
  Entry& e = with_contents(lock, id);
  JobRecord record = snapshot_of(e).record();
  change(record);
  record.updated_at = now_iso();
  split(std::move(record), e.head, e.pages, e.contents);
  // Anything may have changed: a poll sends the whole record.
  e.version = next_version_++;
  e.delta_base = e.version;
  e.page_changes.clear();
  // Kept when its write fails: the runner shows so an end it could not write.
  JobSnapshot kept = snapshot_of(e);
  lock.unlock();
  write_now(id, kept.version());
  return kept.record();
}

JobRecord JobStore::cancel(std::string_view id, std::string_view owner) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  if (e.head.state != JobState::Queued && e.head.state != JobState::Running) {
    JobSnapshot unchanged = snapshot_of(e);
    lock.unlock();
    return unchanged.record();
  }
  e.head.state = JobState::Cancelled;
  e.head.error.reset();
  e.head.error_kind.reset();
  e.claim = 0;
  changed_head(e);
  // Not taken back when its write fails: the run has let the job go by then.
  JobSnapshot cancelled = snapshot_of(e);
  lock.unlock();
  write_now(id, cancelled.version());
  return cancelled.record();
}

JobRecord JobStore::requeue(std::string_view id, std::string_view owner) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  refuse_running(e.head, kRefusedRetry);
  Parts before = parts_of(e);
  bool all_done = !e.pages.empty() && std::all_of(e.pages.begin(), e.pages.end(),
                                                  [](const PageState& p) { return p.state == JobState::Done; });
  e.head.state = JobState::Queued;
  e.head.error.reset();
  e.head.error_kind.reset();
  for (auto& p : e.pages) {
    // A corrected page is the user's work: only a retry of that page
    // replaces it. It is done (a correction made before that rule, on a
    // page the engine had not read, may still say otherwise).
    if (p.edited) {
      p.state = JobState::Done;
      p.error.reset();
      p.error_kind.reset();
      continue;
    }
    if (all_done || p.state != JobState::Done) {
      p.state = JobState::Queued;
      p.error.reset();
      p.error_kind.reset();
    }
  }
  e.head.done_pages = done_count(e.pages);
  changed(e);
  JobRecord written = write_released(lock, e, id, std::move(before));
  wake();
  return written;
}

JobRecord JobStore::requeue_page(std::string_view id, std::string_view owner, uint32_t index) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  refuse_running(e.head, kRefusedRetry);
  PageState& page = e.pages[page_position(e.pages, index)];
  Parts before = parts_of(e);
  e.head.state = JobState::Queued;
  e.head.error.reset();
  e.head.error_kind.reset();
  page.state = JobState::Queued;
  page.error.reset();
  page.error_kind.reset();
  // Asked for this page: its correction gives way to the engine's new reading.
  page.edited = false;
  e.head.done_pages = done_count(e.pages);
  changed(e);
  JobRecord written = write_released(lock, e, id, std::move(before));
  wake();
  return written;
}

JobSnapshot JobStore::replace_page(Lock& lock, Entry& e, size_t i, PageState state, std::shared_ptr<PageContent> page,
                                   const Meanwhile& meanwhile) {
  long long delta = page_change_bytes(*e.contents, i, e.pages[i], state, *page);
  refuse_past_limit(e.doc_bytes, delta);
  Edit edit{parts_of(e), {}};
  auto contents = std::make_shared<JobContents>(*e.contents);
  contents->pages[i] = std::move(page);
  contents->text.reset();
  e.contents = std::move(contents);
  e.pages[i] = std::move(state);
  e.head.done_pages = done_count(e.pages);
  e.doc_bytes = static_cast<size_t>(static_cast<long long>(e.doc_bytes) + delta);
  changed(e);
  JobSnapshot snapshot = snapshot_of(e);
  edit.after = parts_of(e);
  lock.unlock();
  write_now(snapshot, meanwhile, &edit);
  return snapshot;
}

JobSnapshot JobStore::edit_page_text(std::string_view id, std::string_view owner, uint32_t index, std::string new_text,
                                     const Meanwhile& meanwhile) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  refuse_running(e.head, kRefusedSave);
  size_t i = page_position(e.pages, index);
  auto page = std::make_shared<PageContent>(*e.contents->pages[i]);
  give_lines_to_blocks(page->lines, page->text, new_text);
  page->text = std::move(new_text);
  return replace_page(lock, e, i, corrected(e.pages[i]), std::move(page), meanwhile);
}

JobSnapshot JobStore::edit_block(std::string_view id, std::string_view owner, uint32_t index, std::string_view block_id,
                                 const std::string& new_text, const Meanwhile& meanwhile) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  refuse_running(e.head, kRefusedSave);
  if (e.head.state != JobState::Done) throw kelsa::Raised(errors::not_done());
  if (!has_block(e.pages, *e.contents, index, block_id)) throw kelsa::Raised(errors::not_found());
  size_t i = page_position(e.pages, index);
  if (was_saved_whole(e.pages[i], *e.contents->pages[i])) throw kelsa::Raised(errors::saved_whole());
  auto page = std::make_shared<PageContent>(*e.contents->pages[i]);
  if (page->lines.is_array()) {
    std::string_view join = block_join(page->lines, page->text);
    for (auto& element : page->lines) {
      if (is_text_block(element, block_id)) element["text"] = new_text;
    }
    page->text = joined(block_texts(page->lines), join);
  }
  return replace_page(lock, e, i, corrected(e.pages[i]), std::move(page), meanwhile);
}

JobRecord JobStore::set_text(std::string_view id, std::string new_text) {
  Lock lock(mutex_);
  Entry& e = with_contents(lock, id);
  // A run writes the text its pages make: a text saved while the job runs,
  // or while it waits for its run, would be answered as saved and then lost.
  refuse_running(e.head, kRefusedSave);
  if (e.head.state == JobState::Queued) throw kelsa::Raised(errors::not_done());
  long long delta = text_change_bytes(*e.contents, new_text);
  refuse_past_limit(e.doc_bytes, delta);
  Parts before = parts_of(e);
  auto contents = std::make_shared<JobContents>(*e.contents);
  contents->text = std::make_shared<const std::string>(std::move(new_text));
  e.contents = std::move(contents);
  e.doc_bytes = static_cast<size_t>(static_cast<long long>(e.doc_bytes) + delta);
  changed(e);
  return write_released(lock, e, id, std::move(before));
}

}  // namespace jobs
