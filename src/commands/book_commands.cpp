/*
 * Answers the page's book commands by passing their arguments to the book store. Commands that
 * change an existing book run the store operation and then read the book again, so the reply shows
 * the stored state and not an echo of the arguments; deletion is the exception, as no book is left
 * to read. The store refuses by throwing kelsa::Raised, which becomes the text of an error reply.
 * Calls that need job data also hand over the job store and the runner's owner.
 */
#include "commands/book_commands.hpp"

#include <fmt/format.h>

#include "store/books/books.hpp"
#include "store/jobs/jobs.hpp"
#include "engine/runner.hpp"

namespace commands {

namespace {

books::BookStore& store(const Context& c) { return *c.state->books; }
const jobs::JobStore& job_store(const Context& c) { return *c.state->jobs; }
const std::string& owner(const Context& c) { return c.state->runner->owner(); }

// The `toc` argument: a list of nodes, each an object or a three-element array.
std::vector<books::TocNode> read_toc(json::Reader& r) {
  // An empty array gives an empty list, and the nodes keep the order in which they were sent.
  std::vector<books::TocNode> nodes;
  r.begin_array();
  while (r.has_next_item()) nodes.push_back(books::read_toc_node(r));
  return nodes;
}

// The book's summary read afresh, as every changing command answers.
host::CommandReply book_reply(const Context& c, const std::string& id) {
  // The store answers an unknown id with an empty optional and not an exception, so that case gets
  // its text here.
  std::optional<books::PublicBook> book = store(c).get(id, job_store(c), owner(c));
  if (!book) return fail(std::string(books::kNotFoundText));
  return host::CommandReply::value(books::to_json(*book));
}

// Runs a store operation, then answers the book; a refusal becomes its text.
template <class Operation>
host::CommandReply change_then_reply(const Context& c, const std::string& id, Operation&& operation) {
  // Just the store's refusals are caught here; another exception passes on to the command runner,
  // which logs it before replying.
  try {
    operation();
  } catch (const kelsa::Raised& e) {
    return fail(e.what());
  }
  // Reached only when the operation did not throw, so a refused change never answers with a book
  // summary.
  return book_reply(c, id);
}

}  // namespace

host::CommandReply list_books(const Context& c, const Args& a) {
  // Archived books are left out unless the caller asks for them.
  bool include_archived = a.opt_boolean("includeArchived").value_or(false);
  return host::CommandReply::value(books::to_json(store(c).list(include_archived, job_store(c), owner(c))));
}

host::CommandReply get_book(const Context& c, const Args& a) {
  std::string id = a.string("id");
  return book_reply(c, id);
}

host::CommandReply create_book(const Context& c, const Args& a) {
  std::string title = a.string("title");
  std::string mode_text = a.string("mode");
  // The mode is checked before the store is called, so an unknown word creates no book and is
  // quoted back in the error.
  std::optional<jobs::OcrMode> mode = jobs::parse_ocr_mode(mode_text);
  if (!mode) return fail(fmt::format("未知的识别入口：{}", mode_text));
  try {
    return host::CommandReply::value(books::to_json(store(c).create(title, *mode)));
  } catch (const kelsa::Raised& e) {
    return fail(e.what());
  }
}

host::CommandReply rename_book(const Context& c, const Args& a) {
  std::string id = a.string("id");
  std::string title = a.string("title");
  return change_then_reply(c, id, [&] { store(c).rename(id, title); });
}

host::CommandReply update_book_catalog(const Context& c, const Args& a) {
  // The fields sit together in one record under the key `args`, unlike the other book commands,
  // which read theirs as separate keys.
  BookCatalogArgs args = a.record<BookCatalogArgs>("args");
  // The values are matched by position, so this order must follow the member order of
  // books::Catalog.
  books::Catalog catalog{args.author, args.publisher, args.published_at, args.language};
  return change_then_reply(c, args.id, [&] { store(c).update_catalog(args.id, catalog); });
}

host::CommandReply save_book_toc(const Context& c, const Args& a) {
  std::string id = a.string("id");
  // A missing `toc` and an empty one differ: `[]` reaches the store as a list with no nodes, a
  // missing one as no list at all.
  std::optional<std::vector<books::TocNode>> toc = a.opt_read("toc", read_toc);
  return change_then_reply(c, id, [&] { store(c).save_toc(id, toc); });
}

host::CommandReply archive_book(const Context& c, const Args& a) {
  std::string id = a.string("id");
  bool archived = a.boolean("archived");
  return change_then_reply(c, id, [&] { store(c).set_archived(id, archived); });
}

host::CommandReply delete_book(const Context& c, const Args& a) {
  std::string id = a.string("id");
  try {
    store(c).remove(id);
  } catch (const kelsa::Raised& e) {
    return fail(e.what());
  }
  // The literal is JSON text already, so it goes out without being serialised.
  return host::CommandReply::value("null");
}

host::CommandReply attach_jobs(const Context& c, const Args& a) {
  std::string id = a.string("id");
  std::vector<std::string> job_ids = a.strings("jobIds");
  // Attaching needs the job store and the owner besides the ids; detaching and reordering work
  // from the ids alone.
  return change_then_reply(c, id, [&] { store(c).attach(id, job_ids, job_store(c), owner(c)); });
}

host::CommandReply detach_book_job(const Context& c, const Args& a) {
  std::string id = a.string("id");
  std::string job_id = a.string("jobId");
  return change_then_reply(c, id, [&] { store(c).detach(id, job_id); });
}

host::CommandReply reorder_book(const Context& c, const Args& a) {
  std::string id = a.string("id");
  std::vector<std::string> job_ids = a.strings("jobIds");
  return change_then_reply(c, id, [&] { store(c).reorder(id, job_ids); });
}

host::CommandReply set_book_cover(const Context& c, const Args& a) {
  std::string id = a.string("id");
  std::string path = a.string("path");
  return change_then_reply(c, id, [&] { store(c).set_cover(id, path); });
}

host::CommandReply clear_book_cover(const Context& c, const Args& a) {
  std::string id = a.string("id");
  return change_then_reply(c, id, [&] { store(c).clear_cover(id); });
}

host::CommandReply book_cover(const Context& c, const Args& a) {
  std::string id = a.string("id");
  try {
    std::optional<std::string> url = store(c).cover_data_url(id);
    // A cover goes out as a JSON string holding the data URL. A book without one answers null,
    // which is a normal reply and not an error.
    return url ? reply(json::Value(*url)) : host::CommandReply::value("null");
  } catch (const kelsa::Raised& e) {
    return fail(e.what());
  }
}

host::CommandReply review_book(const Context& c, const Args& a) {
  std::string id = a.string("id");
  try {
    // The review is built as JSON by the store and is sent as it stands, without a book summary
    // around it.
    return reply(store(c).review(id, job_store(c), owner(c)));
  } catch (const kelsa::Raised& e) {
    return fail(e.what());
  }
}

host::CommandReply preview_book(const Context& c, const Args& a) {
  std::string id = a.string("id");
  try {
    return reply(store(c).preview(id, job_store(c), owner(c)));
  } catch (const kelsa::Raised& e) {
    return fail(e.what());
  }
}

}  // namespace commands
