/*
 * Moves what the user added to the program folder into a new copy, and back when the update cannot
 * go on. An entry counts as the user's when the package list does not name it; the list is read
 * from the folder, built from the disk or written by the functions here. carry_over walks one tree
 * and renames into the other what is absent there, noting each path relative to both, which is
 * what put_back needs to reverse the moves. carry_user_files joins these steps and undoes them on
 * a clash.
 */
#include "net/update/user_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/program_folder.hpp"
#include "base/text.hpp"
#include "net/update/folders.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

// A real list names a few hundred files.
constexpr size_t kPackageListCap = 4 * 1024 * 1024;

const std::string& list_name() {
  static const std::string name(program_folder::kPackageListName);
  return name;
}

// A file of the user's where the new package brings one: the user must move
// it first, or it would be lost with the backup.
std::string clash_message(std::vector<std::string> clashes) {
  std::sort(clashes.begin(), clashes.end());
  // With 12 clashes the message names the first ten in sorted order and ends with the total, 12.
  constexpr size_t kNamed = 10;
  std::string names;
  for (size_t i = 0; i < clashes.size() && i < kNamed; ++i) names += (i ? "、" : "") + text::lossy_utf8(clashes[i]);
  if (clashes.size() > kNamed) names += fmt::format(" 等 {} 个", clashes.size());
  return fmt::format("新版本带有与你自己的文件同名的文件，请先把它们移出程序文件夹：{}", names);
}

// One folder's walk of carry_over: what `from` holds and the new copy `to`
// does not, moved; folders of both walked into later (`folders`).
struct Carrying {
  const fs::path& from;
  const fs::path& to;
  const PackageFiles& brought;
  std::vector<std::string>& moved;
  std::vector<std::string>& clashes;
  // Relative paths still to be walked, taken from the back; the empty one is the root of both
  // trees.
  std::vector<std::string> folders{""};

  void undo() {
    put_back(moved, to, from);
    // Emptied so that the caller cannot put the same paths back a second time.
    moved.clear();
  }

  // One entry of `from`: left, walked into later, named as a clash or moved.
  kelsa::Status carry(const std::string& path, const std::string& name) {
    struct stat st {};
    // An entry that is gone by now leaves nothing to move.
    if (::lstat((from / path).c_str(), &st) != 0) return {};
    // A folder the package brought is never moved whole, only searched for the user's files. lstat
    // does not follow links, so a link in its place is not walked.
    if (brought.folders.contains(path)) {
      if (S_ISDIR(st.st_mode)) folders.push_back(path);
      return {};
    }
    // The package's own files stay behind, and so does Python's bytecode cache, which Python makes
    // anew.
    if (brought.files.contains(path) || name == "__pycache__") return {};
    struct stat there {};
    if (::lstat((to / path).c_str(), &there) == 0) {
      // A folder of the user's where the new package brings one: the two
      // are merged, file by file.
      if (S_ISDIR(st.st_mode) && S_ISDIR(there.st_mode)) {
        folders.push_back(path);
      } else {
        // For example, the user's own notes.txt where the new package now brings a notes.txt. The
        // walk goes on, so that the message can name every clash.
        clashes.push_back(path);
      }
      return {};
    }
    std::error_code made;
    // The new package may have dropped the folder the user's file is in. A failure here is not
    // looked at, since the rename below then fails and reports it.
    fs::create_directories((to / path).parent_path(), made);
    if (int err = rename_new(from / path, to / path)) {
      return kelsa::Error(kelsa::ErrorKind::Os,
                          fmt::format("无法保留 {}：{}", text::lossy_utf8(path), text::os_error(err)), err);
    }
    // Noted only once the rename has worked, so undoing touches just what was moved. A folder that
    // is wholly the user's is one path here.
    moved.push_back(path);
    return {};
  }

  kelsa::Status walk(const std::string& rel) {
    std::error_code ec;
    fs::directory_iterator it(rel.empty() ? from : from / rel, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::string path = rel;
      if (!path.empty()) path += '/';
      path += name;
      if (kelsa::Status carried = carry(path, name); !carried) return carried;
    }
    if (ec) {
      return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法读取当前应用：{}", error_text(ec)), ec.value());
    }
    return {};
  }
};

}  // namespace

// "a/b/c.py" goes into `files`, and its parents "a" and "a/b" into `folders`, which is how carry
// knows to walk into them.
void PackageFiles::add(const std::string& file) {
  files.insert(file);
  for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    folders.insert(file.substr(0, slash));
  }
}

std::optional<PackageFiles> read_package_list(const fs::path& folder) {
  std::string text;
  // Reads up to one byte past the cap, to tell a list that is too long from one that just fits.
  if (files::read_file(folder / list_name(), text, {.limit = kPackageListCap + 1, .regular_only = true}) != 0 ||
      text.size() > kPackageListCap) {
    return std::nullopt;
  }
  PackageFiles out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.add(text.substr(at, end - at));
    at = end + 1;
  }
  // The list names itself, or it would be taken for a file of the user's.
  out.add(list_name());
  return out;
}

kelsa::Result<PackageFiles> list_files(const fs::path& folder) {
  PackageFiles out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Folders get in only as parents of files, so an empty one is not recorded.
    if (!it->is_directory(ec)) out.add(fs::relative(it->path(), folder, ec).generic_string());
  }
  if (ec) return kelsa::Error(kelsa::ErrorKind::Os, error_text(ec), ec.value());
  return out;
}

kelsa::Status write_package_list(const fs::path& folder, PackageFiles& brought) {
  // Before the text is built, so the written list holds its own name; the caller's `brought` gains
  // it too.
  brought.add(list_name());
  std::string text;
  for (const auto& file : brought.files) text += file + "\n";
  if (int err = files::write_file(folder / list_name(), text, 0644, O_EXCL | O_NOFOLLOW)) {
    // The package's own list, from the build: the updater's takes its place.
    if (err != EEXIST) return kelsa::Error::from_errno(err);
    if (int again = files::write_file(folder / list_name(), text, 0644, O_NOFOLLOW)) {
      return kelsa::Error::from_errno(again);
    }
  }
  return {};
}

// On an error every move is undone and `moved` is empty. A clash is not an error: the call
// succeeds with the other files already moved, so the caller must look at `clashes` and decide
// whether to put them back.
kelsa::Status carry_over(const fs::path& from, const fs::path& to, const PackageFiles& brought,
                         std::vector<std::string>& moved, std::vector<std::string>& clashes) {
  Carrying carrying{from, to, brought, moved, clashes};
  while (!carrying.folders.empty()) {
    // Taken out before the walk, which adds to `folders` and could leave a reference into it
    // dangling.
    const std::string rel = std::move(carrying.folders.back());
    carrying.folders.pop_back();
    if (kelsa::Status walked = carrying.walk(rel); !walked) {
      carrying.undo();
      return walked;
    }
  }
  return {};
}

// Needs no folders made in `target`: carry_over moves entries out of folders that themselves stay.
void put_back(const std::vector<std::string>& carried, const fs::path& fresh, const fs::path& target) {
  for (const auto& path : carried) ::rename((fresh / path).c_str(), (target / path).c_str());
}

kelsa::Result<std::vector<std::string>> carry_user_files(const fs::path& target, const fs::path& fresh,
                                                         const PackageFiles& fresh_files) {
  const std::optional<PackageFiles> old_files = read_package_list(target);
  std::vector<std::string> carried;
  std::vector<std::string> clashes;
  // Without a readable old list the new package's files stand in for it: a file that only the old
  // version brought then counts as the user's and is carried along.
  kelsa::Status kept = carry_over(target, fresh, old_files ? *old_files : fresh_files, carried, clashes);
  if (!kept) return kept.error();
  if (!clashes.empty()) {
    put_back(carried, fresh, target);
    return kelsa::Error(kelsa::ErrorKind::Refused, clash_message(std::move(clashes)));
  }
  return carried;
}

}  // namespace update
