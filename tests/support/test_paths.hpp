// Where a test program finds the build it belongs to and the checkout's
// fixtures: worked out when it runs, not compiled in, so that no test unit
// names this checkout and ccache reuses the objects in another
// (tests/CMakeLists.txt makes the link to the fixtures).
#pragma once

#include <filesystem>

namespace testing_support {

// The build folder: every test program lies in its tests/ folder.
inline std::filesystem::path build_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// The checkout's tests/fixtures, through the link beside the test programs.
inline std::filesystem::path fixtures_dir() { return build_dir() / "tests" / "fixtures"; }

// The checkout's root, as the build names it: where that link points, two
// folders up.
inline std::filesystem::path checkout_dir() {
  return std::filesystem::read_symlink(fixtures_dir()).parent_path().parent_path();
}

}  // namespace testing_support
