// The page's update commands: checking the manifest, installing the verified
// package and cancelling a download.
#pragma once

#include "commands/commands.hpp"
#include "net/update.hpp"

namespace commands {

// check_update: the manifest's status, or why an available version cannot
// be installed here. install_update: the saved package's
// path, and the program ends two seconds later. cancel_update: sets the
// cancel flag, answered at once.
host::CommandReply check_update(const Context& c, const Args& a);
host::CommandReply install_update(const Context& c, const Args& a);
host::CommandReply cancel_update(const Context& c, const Args& a);
// check_update and install_update with the given plan, for tests.
host::CommandReply check_update_with(const Context& c, const update::InstallPlan& plan);
host::CommandReply install_update_with(const Context& c, const update::InstallPlan& plan);

}  // namespace commands
