// The page's job commands: bodies for the command table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "commands/commands.hpp"

namespace commands {

// Longest texts accepted from the page, in bytes of UTF-8.
inline constexpr size_t kMaxPageTextBytes = 5'000'000;
inline constexpr size_t kMaxJobTextBytes = 5'000'000;
inline constexpr size_t kMaxBlockTextBytes = 200'000;

host::CommandReply submit_job(const Context& c, const Args& a);
host::CommandReply cancel_job(const Context& c, const Args& a);
host::CommandReply delete_job(const Context& c, const Args& a);
host::CommandReply list_jobs(const Context& c, const Args& a);
host::CommandReply get_job(const Context& c, const Args& a);
// The page's poll of an open job: {"version": n, "job": the whole record},
// or "job" null when the record is still at the version the page has.
host::CommandReply poll_job(const Context& c, const Args& a);
host::CommandReply page_image(const Context& c, const Args& a);
host::CommandReply page_path(const Context& c, const Args& a);
host::CommandReply retry_job(const Context& c, const Args& a);
host::CommandReply retry_page(const Context& c, const Args& a);
host::CommandReply save_page_text(const Context& c, const Args& a);
host::CommandReply save_job_text(const Context& c, const Args& a);
host::CommandReply save_block(const Context& c, const Args& a);

}  // namespace commands
