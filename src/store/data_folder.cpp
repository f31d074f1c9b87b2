#include "store/data_folder.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <deque>
#include <memory>
#include <string_view>

#include "store/data_lock.hpp"
#include "store/settings.hpp"

namespace data_folder {

namespace fs = std::filesystem;

namespace {

struct StoreKind {
  std::string_view folder;
  std::string_view record;
};
constexpr std::array<StoreKind, 2> kStores = {{{"jobs", "job.json"}, {"books", "book.json"}}};

// A store's entries looked at for a record: a store made by the program
// holds little else than record folders.
constexpr size_t kRecordProbeEntries = 16;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool has_type(const fs::path& path, mode_t type) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool is_dot(std::string_view name) { return name == "." || name == ".."; }

// A folder entry that is a folder itself; links are not followed, as a
// removal of the folder they are in does not follow them either.
bool is_folder_entry(const fs::path& dir, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  return entry.d_type == DT_UNKNOWN && has_type(dir / entry.d_name, S_IFDIR);
}

bool holds_record(const fs::path& store, std::string_view record) {
  DirHandle dir(::opendir(store.c_str()));
  if (!dir) return false;
  size_t seen = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_dot(entry->d_name)) continue;
    if (has_type(store / entry->d_name / record, S_IFREG)) return true;
    if (++seen == kRecordProbeEntries) break;
  }
  return false;
}

bool is_store_name(std::string_view name) {
  for (const auto& kind : kStores) {
    if (name == kind.folder) return true;
  }
  return false;
}

// Breadth first, so that the folders nearest the store (job and book
// folders, where the fault lies) are looked at before any budget runs out.
std::optional<fs::path> data_folder_below(const fs::path& store) {
  if (!has_type(store, S_IFDIR)) return std::nullopt;
  if (is_data_folder(store)) return store;
  struct Level {
    fs::path dir;
    size_t depth;
  };
  std::deque<Level> queue{{store, 0}};
  size_t entries_left = kSearchEntries;
  while (!queue.empty()) {
    Level level = std::move(queue.front());
    queue.pop_front();
    DirHandle dir(::opendir(level.dir.c_str()));
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (is_dot(entry->d_name)) continue;
      if (entries_left-- == 0) return std::nullopt;
      if (!is_folder_entry(level.dir, *entry)) continue;
      fs::path child = level.dir / entry->d_name;
      if (is_data_folder(child)) return child;
      if (level.depth + 1 < kSearchDepth) queue.push_back({std::move(child), level.depth + 1});
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_data_folder(const fs::path& dir) {
  if (has_type(dir / std::string(data_lock::kFileName), S_IFREG)) return true;
  bool has_store = false;
  for (const auto& kind : kStores) {
    fs::path store = dir / kind.folder;
    if (!has_type(store, S_IFDIR)) continue;
    if (holds_record(store, kind.record)) return true;
    has_store = true;
  }
  return has_store && has_type(dir / std::string(settings::kFileName), S_IFREG);
}

std::optional<fs::path> enclosing_store(const fs::path& folder) {
  fs::path path = folder.lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  for (; path.has_relative_path(); path = path.parent_path()) {
    if (is_store_name(path.filename().native()) && is_data_folder(path.parent_path())) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> data_folder_in_stores(const fs::path& dir) {
  for (const auto& kind : kStores) {
    if (auto found = data_folder_below(dir / kind.folder)) return found;
  }
  return std::nullopt;
}

}  // namespace data_folder
