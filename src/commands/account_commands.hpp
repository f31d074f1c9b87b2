// The account commands: connecting the desktop program to a web account by
// key or by e-mail login, disconnecting it, and its status. After every change
// of the stored key the settings' account fingerprint follows it and the OCR
// worker is stopped, so that the next engine call starts one with the new key
// in its environment.
#pragma once

#include "commands/commands.hpp"

namespace commands {

host::CommandReply account_status(const Context& c, const Args& a);
host::CommandReply save_desktop_key(const Context& c, const Args& a);
host::CommandReply clear_desktop_key(const Context& c, const Args& a);
host::CommandReply login_desktop_account(const Context& c, const Args& a);

}  // namespace commands
