/*
 * Carries a call for an export from its argument record to the exports module and back: the record
 * is read first, so a refused argument throws before any export starts, and the returned Result
 * passes through reply_of, which answers the JSON of its value or the text of its error.
 */
#include "commands/export_commands.hpp"

#include "base/result.hpp"
#include "store/books/books.hpp"
#include "export/export.hpp"

namespace commands {

namespace {

host::CommandReply reply_of(const kelsa::Result<exports::ExportResult>& exported) {
  // The error is tested first because a failed Result holds no value for to_json() to be called
  // on.
  if (!exported) return fail(exported.error().message());
  return reply(exported->to_json());
}

}  // namespace

host::CommandReply export_job(const Context& c, const Args& a) {
  ExportArgs args = a.record<ExportArgs>("args");
  return reply_of(exports::export_job(*c.state->jobs, *c.state->sidecar, {args.id, args.format, args.path}));
}

host::CommandReply export_book(const Context& c, const Args& a) {
  BookExportArgs args = a.record<BookExportArgs>("args");
  // A refusal the book store throws is answered by the dispatcher's run.
  return reply_of(exports::export_book(*c.state->books, *c.state->jobs, *c.state->sidecar,
                                       {args.id, args.format, args.path}, args.partial));
}

host::CommandReply export_job_ebook(const Context& c, const Args& a) {
  JobEbookArgs args = a.record<JobEbookArgs>("args");
  return reply_of(
      exports::export_job_ebook(*c.state->jobs, *c.state->sidecar, {args.id, args.format, args.path}, args.title));
}

}  // namespace commands
