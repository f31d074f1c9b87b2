// The page's export commands: each reads its argument record, runs the
// export and answers its result or the failure's text.
#pragma once

#include "commands/commands.hpp"

namespace commands {

host::CommandReply export_job(const Context& c, const Args& a);
host::CommandReply export_book(const Context& c, const Args& a);
host::CommandReply export_job_ebook(const Context& c, const Args& a);

}  // namespace commands
