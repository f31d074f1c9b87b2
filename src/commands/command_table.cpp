// The command table: one line per command. A body reads its arguments through
// Args in declaration order before it does anything.
#include "commands/account_commands.hpp"
#include "commands/book_commands.hpp"
#include "commands/commands.hpp"
#include "commands/engine_commands.hpp"
#include "commands/export_commands.hpp"
#include "http/http.hpp"
#include "commands/job_commands.hpp"
#include "commands/print_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/update_commands.hpp"

namespace commands {

namespace {

// Names must be unique, because the lookup walks the table from the top and takes the first match;
// a second entry of the same name would never run. `cancel_update` alone sets the third member, so
// its body runs directly on the thread that dispatched it. It therefore needs no free pool thread
// and can get through while other commands occupy the pool. Bodies without that flag run on the
// pool, possibly several at once.
const Command kTable[] = {
    {"app_info", app_info},
    {"set_locale", set_locale},
    {"set_max_pages", set_max_pages},
    {"set_engine_mode", set_engine_mode},
    {"set_data_dir", set_data_dir},
    {"reset_data_dir", reset_data_dir},
    {"get_view_state", get_view_state},
    {"set_view_state", set_view_state},
    // The state the account web page must hand back with the key to the
    // local HTTP API's pairing callback.
    {"begin_web_pairing",
     [](const Context&, const Args&) {
       // A state is issued on each call and goes out as an object with the single key `state`.
       return reply(json::Value{{"state", http::pairing::issue_state()}});
     }},
    {"engine_ping", [](const Context& c, const Args&) { return engine_ping(*c.state); }},
    {"engine_status", [](const Context& c, const Args&) { return engine_status(*c.state); }},
    {"engine_call",
     [](const Context& c, const Args& a) {
       // A missing or mistyped `method` is refused here, before the engine is called. `params` may
       // be left out, and the engine call then receives null.
       std::string method = a.string("method");
       return engine_call(*c.state, method, a.value_or_null("params"));
     }},
    {"submit_job", submit_job},
    {"list_jobs", list_jobs},
    {"get_job", get_job},
    {"poll_job", poll_job},
    {"cancel_job", cancel_job},
    {"retry_job", retry_job},
    {"retry_page", retry_page},
    {"delete_job", delete_job},
    {"save_page_text", save_page_text},
    {"save_job_text", save_job_text},
    {"save_block", save_block},
    {"page_image", page_image},
    {"page_path", page_path},
    {"list_books", list_books},
    {"get_book", get_book},
    {"create_book", create_book},
    {"rename_book", rename_book},
    {"update_book_catalog", update_book_catalog},
    {"save_book_toc", save_book_toc},
    {"archive_book", archive_book},
    {"delete_book", delete_book},
    {"attach_jobs", attach_jobs},
    {"detach_book_job", detach_book_job},
    {"reorder_book", reorder_book},
    {"set_book_cover", set_book_cover},
    {"clear_book_cover", clear_book_cover},
    {"book_cover", book_cover},
    {"review_book", review_book},
    {"preview_book", preview_book},
    {"export_job", export_job},
    {"export_book", export_book},
    {"export_job_ebook", export_job_ebook},
    {"pecha_font", pecha_font},
    {"save_and_open_html", save_and_open_html},
    {"account_status", account_status},
    {"save_desktop_key", save_desktop_key},
    {"clear_desktop_key", clear_desktop_key},
    {"login_desktop_account", login_desktop_account},
    {"check_update", check_update},
    {"install_update", install_update},
    {"cancel_update", cancel_update, true},
};

}  // namespace

// Command pointers taken from this span may be kept by queued tasks, as the array behind it lasts
// for the whole run.
std::span<const Command> table() { return kTable; }

}  // namespace commands
