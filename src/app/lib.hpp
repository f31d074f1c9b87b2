// The program's entry: logging, the configuration, the window.
#pragma once

namespace kelsa {

// Installs logging, builds the configuration on a thread of its own, then
// runs the window until it closes. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace kelsa
