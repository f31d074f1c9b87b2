// Where this build was made from and into, the only text of the engine
// module that names the checkout: a unit of its own, compiled alone, so
// that interpreter.cpp and the units batched with it read the same in
// every checkout and ccache reuses their objects in another.
#include "build_paths.hpp"
#include "engine/interpreter.hpp"

namespace interpreter {

std::filesystem::path development_dir() { return std::filesystem::path(KELSA_SOURCE_DIR); }

std::filesystem::path build_folder() { return std::filesystem::path(KELSA_BINARY_DIR); }

}  // namespace interpreter
