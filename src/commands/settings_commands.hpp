// The application information and the settings commands: bodies for the
// command table.
#pragma once

#include "commands/commands.hpp"

namespace commands {

// The application information record, as every settings command answers it.
json::Ordered app_info_record(const AppState& state);
host::CommandReply app_info(const Context& c, const Args& a);
host::CommandReply set_locale(const Context& c, const Args& a);
host::CommandReply set_max_pages(const Context& c, const Args& a);
host::CommandReply set_engine_mode(const Context& c, const Args& a);
// These two restart the program through the shell when the active data
// directory changes.
host::CommandReply set_data_dir(const Context& c, const Args& a);
host::CommandReply reset_data_dir(const Context& c, const Args& a);
// How the page was last laid out (view.json beside settings.json): the
// stored state, and a state the page sends to replace it.
host::CommandReply get_view_state(const Context& c, const Args& a);
host::CommandReply set_view_state(const Context& c, const Args& a);

}  // namespace commands
