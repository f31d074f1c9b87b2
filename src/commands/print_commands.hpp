// The page's print commands: the engine's Tibetan font for the printable
// page, and saving that page for the system opener.
#pragma once

#include "commands/commands.hpp"

namespace commands {

// The font as a JSON string, or the failure's text.
host::CommandReply pecha_font(const Context& c, const Args& a);
// The saved file's path as a JSON string, or the failure's text.
host::CommandReply save_and_open_html(const Context& c, const Args& a);

}  // namespace commands
