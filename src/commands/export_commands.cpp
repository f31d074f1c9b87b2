#include "commands/export_commands.hpp"

#include "store/books/books.hpp"
#include "export/export.hpp"

namespace commands {

host::CommandReply export_job(const Context& c, const Args& a) {
  ExportArgs args = a.record<ExportArgs>("args");
  try {
    return reply(exports::export_job(*c.state->jobs, *c.state->sidecar, {args.id, args.format, args.path}).to_json());
  } catch (const exports::ExportError& e) {
    return fail(e.what());
  }
}

host::CommandReply export_book(const Context& c, const Args& a) {
  BookExportArgs args = a.record<BookExportArgs>("args");
  try {
    return reply(exports::export_book(*c.state->books, *c.state->jobs, *c.state->sidecar,
                                      {args.id, args.format, args.path}, args.partial)
                     .to_json());
  } catch (const exports::ExportError& e) {
    return fail(e.what());
  } catch (const kelsa::Raised& e) {
    return fail(e.what());
  }
}

host::CommandReply export_job_ebook(const Context& c, const Args& a) {
  JobEbookArgs args = a.record<JobEbookArgs>("args");
  try {
    return reply(
        exports::export_job_ebook(*c.state->jobs, *c.state->sidecar, {args.id, args.format, args.path}, args.title)
            .to_json());
  } catch (const exports::ExportError& e) {
    return fail(e.what());
  }
}

}  // namespace commands
