// The page's book commands: catalogue, membership, covers, review and
// preview. Each reads its arguments, asks the book store (with the runner's
// owner for every job read) and answers a book summary, a payload or one
// error text.
#pragma once

#include "commands/commands.hpp"

namespace commands {

host::CommandReply list_books(const Context& c, const Args& a);
host::CommandReply get_book(const Context& c, const Args& a);
host::CommandReply create_book(const Context& c, const Args& a);
host::CommandReply rename_book(const Context& c, const Args& a);
host::CommandReply update_book_catalog(const Context& c, const Args& a);
host::CommandReply save_book_toc(const Context& c, const Args& a);
host::CommandReply archive_book(const Context& c, const Args& a);
host::CommandReply delete_book(const Context& c, const Args& a);
host::CommandReply attach_jobs(const Context& c, const Args& a);
host::CommandReply detach_book_job(const Context& c, const Args& a);
host::CommandReply reorder_book(const Context& c, const Args& a);
host::CommandReply set_book_cover(const Context& c, const Args& a);
host::CommandReply clear_book_cover(const Context& c, const Args& a);
host::CommandReply book_cover(const Context& c, const Args& a);
host::CommandReply review_book(const Context& c, const Args& a);
host::CommandReply preview_book(const Context& c, const Args& a);

}  // namespace commands
