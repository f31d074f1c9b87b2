#include "base/version.hpp"

namespace version {

// KELSA_VERSION is given to this file only, so that a build can link another
// version (the update tests' newer program) from the same core library.
std::string_view current() { return KELSA_VERSION; }

}  // namespace version
