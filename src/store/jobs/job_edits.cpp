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

// The non-blank "text" of each of a page's text blocks, whole.
std::vector<std::string_view> block_texts(const json::Value& lines) {
  std::vector<std::string_view> texts;
  for (const auto& element : lines) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    auto t = element.find("text");
    if (t == element.end() || !t->is_string()) continue;
    const std::string& s = t->get_ref<const std::string&>();
    if (!text::is_blank(s)) texts.emplace_back(s);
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

// The user's text is the page's reading: the page is done, whatever the
// engine made of it before (nothing yet, or a failure).
PageState corrected(const PageState& page) {
  return PageState{page.index, JobState::Done, std::nullopt, true, std::nullopt};
}

}  // namespace

JobRecord JobStore::write_released(Lock& lock, const Entry& e, std::string_view id) {
  JobSnapshot snapshot = snapshot_of(e);
  lock.unlock();
  write_now(id, snapshot.version());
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
  return write_released(lock, e, id);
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
  return write_released(lock, e, id);
}

JobRecord JobStore::requeue(std::string_view id, std::string_view owner) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  refuse_running(e.head, kRefusedRetry);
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
  JobRecord written = write_released(lock, e, id);
  wake();
  return written;
}

JobRecord JobStore::requeue_page(std::string_view id, std::string_view owner, uint32_t index) {
  Lock lock(mutex_);
  find_owned(id, owner);
  Entry& e = with_contents(lock, id);
  refuse_running(e.head, kRefusedRetry);
  PageState& page = e.pages[page_position(e.pages, index)];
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
  JobRecord written = write_released(lock, e, id);
  wake();
  return written;
}

JobSnapshot JobStore::replace_page(Lock& lock, Entry& e, size_t i, PageState state, std::shared_ptr<PageContent> page,
                                   const Meanwhile& meanwhile) {
  long long delta = page_change_bytes(*e.contents, i, e.pages[i], state, *page);
  refuse_past_limit(e.doc_bytes, delta);
  auto contents = std::make_shared<JobContents>(*e.contents);
  contents->pages[i] = std::move(page);
  contents->text.reset();
  e.contents = std::move(contents);
  e.pages[i] = std::move(state);
  e.head.done_pages = done_count(e.pages);
  e.doc_bytes = static_cast<size_t>(static_cast<long long>(e.doc_bytes) + delta);
  changed(e);
  JobSnapshot snapshot = snapshot_of(e);
  lock.unlock();
  write_now(snapshot, meanwhile);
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
  auto contents = std::make_shared<JobContents>(*e.contents);
  contents->text = std::make_shared<const std::string>(std::move(new_text));
  e.contents = std::move(contents);
  e.doc_bytes = static_cast<size_t>(static_cast<long long>(e.doc_bytes) + delta);
  changed(e);
  return write_released(lock, e, id);
}

}  // namespace jobs
