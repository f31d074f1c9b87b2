// Temporary folders and whole-file reads and writes for the tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with all it
// holds when the test ends.
struct TempDir {
  fs::path path;
  explicit TempDir(std::string_view prefix = "kelsa-test") {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A fresh folder the caller removes itself.
inline fs::path make_temp_dir(const std::string& prefix) {
  fs::path dir = fs::temp_directory_path() / (prefix + "-" + text::uuid_v4_hex().substr(0, 12));
  fs::create_directories(dir);
  return dir;
}

// Writes `bytes` to `path`, replacing it and creating its folders.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const fs::path& path) {
  std::string bytes;
  if (files::read_file(path, bytes) != 0) bytes.clear();
  return bytes;
}

}  // namespace testing_support
