#include <cstdio>
#include <cstdlib>

#include "app/lib.hpp"

int main(int argc, char** argv) {
  int status = kelsa::run(argc, argv);
  // Background threads (runner, commands, HTTP API) run to the very end:
  // leave without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
