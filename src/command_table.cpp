// The command table: one line per command. A body reads its arguments through
// Args in declaration order before it does anything.
#include "commands.hpp"
#include "engine_commands.hpp"
#include "job_commands.hpp"
#include "preview.hpp"

namespace commands {

namespace {

// Each entry pairs the name a caller asks for with the function that answers it. The lambdas adapt
// functions of another shape: engine_ping and engine_status take just the application state, and
// pecha_font_reply just the engine directory.
const Command kTable[] = {
    {"app_info", app_info},
    {"set_locale", set_locale},
    {"set_max_pages", set_max_pages},
    {"set_engine_mode", set_engine_mode},
    {"set_data_dir", set_data_dir},
    {"reset_data_dir", reset_data_dir},
    {"engine_ping", [](const Context& c, const Args&) { return engine_ping(*c.state); }},
    {"engine_status", [](const Context& c, const Args&) { return engine_status(*c.state); }},
    {"engine_call",
     [](const Context& c, const Args& a) {
       // `method` gets a statement of its own because C++ leaves open the order in which call
       // arguments are evaluated; read inside the call, it could come after `params`.
       std::string method = a.string("method");
       return engine_call(*c.state, method, a.value_or_null("params"));
     }},
    {"submit_job", submit_job},
    {"list_jobs", list_jobs},
    {"get_job", get_job},
    {"cancel_job", cancel_job},
    {"retry_job", retry_job},
    {"retry_page", retry_page},
    {"delete_job", delete_job},
    {"save_page_text", save_page_text},
    {"save_job_text", save_job_text},
    {"save_block", save_block},
    {"page_image", page_image},
    {"page_path", page_path},
    {"pecha_font", [](const Context& c, const Args&) { return preview::pecha_font_reply(c.state->engine_dir); }},
    {"save_and_open_html",
     [](const Context&, const Args& a) {
       // Read ahead of the call for the same reason, so that `path` comes before `html`.
       std::string path = a.string("path");
       return preview::save_and_open_html_reply(path, a.string("html"));
     }},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const Command> table() { return kTable; }

}  // namespace commands
