#include <cstdio>
#include <cstdlib>

#include "app/lib.hpp"

int main(int argc, char** argv) {
  int status = kelsa::run(argc, argv);
  // The window's end has stopped and joined the core's threads; the window
  // itself (and a command still waiting on the network) is left to the
  // process's end: leave without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
