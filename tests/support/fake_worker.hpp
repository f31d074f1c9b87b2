// Engine folders whose worker is one of the fake workers in tests/fixtures.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_paths.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// Places the fixture `worker` (e.g. "scripted_worker.py") as
// `engine_dir/worker.py`, with the protocol module it imports beside it: the
// interpreter finds that module through the script's own folder.
inline void install_fake_worker(const std::string& worker, const fs::path& engine_dir) {
  const fs::path fixtures = fixtures_dir();
  fs::create_directories(engine_dir);
  fs::copy_file(fixtures / worker, engine_dir / "worker.py", fs::copy_options::overwrite_existing);
  fs::copy_file(fixtures / "worker_protocol.py", engine_dir / "worker_protocol.py",
                fs::copy_options::overwrite_existing);
}

}  // namespace testing_support
