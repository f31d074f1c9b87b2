#include "store/settings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json_fields.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "store/data_folder.hpp"

namespace fs = std::filesystem;

namespace settings {

namespace {

constexpr std::string_view kTarget = "kelsa_ocr_lib::settings";

// Serialises every load-modify-save of settings.json in the process.
std::mutex g_settings_mutex;

}  // namespace

std::string_view to_string(AppLocale locale) { return locale == AppLocale::Zh ? "zh" : "bo"; }
std::string_view to_string(EngineMode mode) { return mode == EngineMode::Auto ? "auto" : "local"; }

std::optional<AppLocale> parse_locale(std::string_view text) {
  if (text == "zh") return AppLocale::Zh;
  if (text == "bo") return AppLocale::Bo;
  return std::nullopt;
}

std::optional<EngineMode> parse_engine_mode(std::string_view text) {
  if (text == "auto") return EngineMode::Auto;
  if (text == "local") return EngineMode::Local;
  return std::nullopt;
}

std::string to_json(const AppSettings& record) {
  json::Ordered o = json::Ordered::object();
  if (record.data_dir) o["dataDir"] = *record.data_dir;
  if (record.max_pages) o["maxPages"] = *record.max_pages;
  o["locale"] = std::string(to_string(record.locale));
  if (record.account_fingerprint) o["accountFingerprint"] = *record.account_fingerprint;
  o["engine"] = std::string(to_string(record.engine));
  return json::pretty(o);
}

namespace {

using json::Reader;

// An enumeration's word: a string that `parse` knows, else the refusal
// naming the words it knows (`expected`).
template <class Word>
Word read_word(Reader& r, std::optional<Word> (*parse)(std::string_view), std::string_view expected) {
  if (r.peek() != json::Token::String) r.fail_type(expected);
  std::string word = r.read_string();
  auto v = parse(word);
  if (!v) r.fail(fmt::format("unknown variant `{}`, expected {}", word, expected));
  return *v;
}

// Every member may be absent; absent ones keep their defaults.
constexpr json::Field<AppSettings> kFields[] = {
    {"dataDir", false, [](Reader& r, AppSettings& s) { s.data_dir = json::read_optional_string(r); }},
    {"maxPages", false,
     [](Reader& r, AppSettings& s) {
       if (r.peek() == json::Token::Null) {
         r.read_null();
         s.max_pages.reset();
       } else {
         s.max_pages = r.read_u64();
       }
     }},
    {"locale", false, [](Reader& r, AppSettings& s) { s.locale = read_word(r, parse_locale, "`zh` or `bo`"); }},
    {"accountFingerprint", false,
     [](Reader& r, AppSettings& s) { s.account_fingerprint = json::read_optional_string(r); }},
    {"engine", false,
     [](Reader& r, AppSettings& s) { s.engine = read_word(r, parse_engine_mode, "`auto` or `local`"); }},
};

// The read form, throwing json::Error with what makes the text unusable.
AppSettings parse_or_throw(std::string_view text) {
  Reader r(text);
  AppSettings s;
  json::read_fields(r, s, kFields);
  r.finish();
  return s;
}

// The file's bytes, or the system's error. Only a regular file is read
// (opened without waiting), and only up to one byte past the cap: a FIFO
// there held the start until something wrote to it, and a link to
// /dev/zero was read until memory ran out.
int read_settings_file(const fs::path& file, std::string& content) {
  return files::read_file(file, content, {.limit = kMaxFileBytes + 1, .regular_only = true});
}

// Whether `content` reads as settings; the reader's text of what keeps it from it.
kelsa::Status readable_as_settings(std::string_view content) {
  auto unusable = [](std::string why) { return kelsa::Error(kelsa::ErrorKind::Invalid, std::move(why)); };
  if (content.size() > kMaxFileBytes) return unusable(fmt::format("larger than {} bytes", kMaxFileBytes));
  if (!text::is_valid_utf8(content)) return unusable("stream did not contain valid UTF-8");
  try {
    parse_or_throw(content);
    return {};
  } catch (const json::Error& e) {
    return unusable(e.what());
  }
}

}  // namespace

std::optional<AppSettings> parse(std::string_view text) {
  try {
    return parse_or_throw(text);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

AppSettings load(const fs::path& dir) {
  std::string content;
  if (read_settings_file(dir / std::string(kFileName), content) != 0) return {};
  if (content.size() > kMaxFileBytes || !text::is_valid_utf8(content)) return {};
  auto parsed = parse(content);
  if (!parsed) return {};
  if (parsed->max_pages == 0u) parsed->max_pages.reset();
  return *parsed;
}

namespace {

kelsa::Error save_failed(int errnum) {
  return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法保存设置：{}", text::os_error(errnum)), errnum);
}

// Writes through a temporary file in the same folder and renames it into
// place, so that neither a crash nor a concurrent load ever sees a short file.
kelsa::Status save_unlocked(const fs::path& dir, const AppSettings& record) {
  if (record.max_pages == 0u) return kelsa::Error(kelsa::ErrorKind::Invalid, "页数上限必须大于 0，留空表示不限页数");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return save_failed(ec.value());
  std::string bytes = to_json(record);
  fs::path target = dir / std::string(kFileName);
  fs::path tmp = dir / ".settings.json.tmp";
  if (int err = files::replace_atomically(target, tmp, bytes)) return save_failed(err);
  return {};
}

// The name a damaged settings file is kept under: the job store's rule for
// a damaged record (the extension becomes "corrupt"), numbered when an older
// damaged file already holds that name.
fs::path aside_name(const fs::path& dir) {
  fs::path first = dir / "settings.corrupt";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(first, ec))) return first;
  for (int n = 2;; ++n) {
    fs::path next = dir / fmt::format("settings-{}.corrupt", n);
    if (!fs::exists(fs::symlink_status(next, ec))) return next;
  }
}

std::optional<Damage> set_aside_unlocked(const fs::path& dir) {
  fs::path file = dir / std::string(kFileName);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  if (read_settings_file(file, content) != 0) return std::nullopt;
  kelsa::Status readable = readable_as_settings(content);
  if (readable) return std::nullopt;
  Damage damage{readable.error().message(), aside_name(dir)};
  if (::rename(file.c_str(), damage.kept_as.c_str()) != 0) damage.kept_as.clear();
  logging::warn(kTarget, "设置文件已损坏，已另存并改用默认设置",
                {{"error", damage.reason}, {"kept", text::lossy_utf8(damage.kept_as.string())}});
  return damage;
}

}  // namespace

std::optional<Damage> set_aside_damaged(const fs::path& dir) {
  std::lock_guard lock(g_settings_mutex);
  return set_aside_unlocked(dir);
}

std::string damage_notice(const fs::path& dir, const Damage& damage) {
  std::string file = text::lossy_utf8((dir / std::string(kFileName)).string());
  if (damage.kept_as.empty()) {
    return fmt::format("设置文件 {} 已损坏（{}），其中的设置均未使用，现用默认设置", file, damage.reason);
  }
  return fmt::format("设置文件 {} 已损坏（{}），其中的设置均未使用，现用默认设置；原文件已另存为 {}", file,
                     damage.reason, text::lossy_utf8(damage.kept_as.string()));
}

std::optional<std::string> folder_in_place_notice(const fs::path& dir) {
  fs::path file = dir / std::string(kFileName);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::string shown = text::lossy_utf8(file.string());
  logging::warn(kTarget, "设置文件是一个文件夹，设置无法保存", {{"file", shown}});
  return fmt::format(
      "设置文件 {} 是一个文件夹：其中没有可用的设置，现用默认设置；移走这个文件夹之前，任何设置都无法保存", shown);
}

kelsa::Status save(const fs::path& dir, const AppSettings& record) {
  std::lock_guard lock(g_settings_mutex);
  return save_unlocked(dir, record);
}

kelsa::Result<AppSettings> update(const fs::path& dir, const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(g_settings_mutex);
  // A damaged file is kept, not overwritten by a record that lost what it held.
  set_aside_unlocked(dir);
  AppSettings record = load(dir);
  change(record);
  if (kelsa::Status saved = save_unlocked(dir, record); !saved) return saved.error();
  return record;
}

// ---------------------------------------------------------------------------
// The data directory

namespace {

// Folders that must never hold the program's data. The first ten are the
// macOS system folders; the rest are their Linux counterparts.
constexpr std::array<std::string_view, 16> kSystemFolders = {
    "System",  "bin",   "sbin", "usr", "etc",  "dev", "private", "Applications",
    "Library", "cores", "proc", "sys", "boot", "lib", "lib64",   "run"};

// The components of an absolute path as typed, without empty and "." parts.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = slash + 1;
  }
  return out;
}

kelsa::Error invalid(std::string message) { return kelsa::Error(kelsa::ErrorKind::Invalid, std::move(message)); }
kelsa::Error refused(std::string message) { return kelsa::Error(kelsa::ErrorKind::Refused, std::move(message)); }

bool in_system_folder(std::string_view path) {
  auto parts = components(path);
  return !parts.empty() &&
         std::find(kSystemFolders.begin(), kSystemFolders.end(), parts.front()) != kSystemFolders.end();
}

// Whether a store can open on `folder` (it is made when missing and must be
// listable); the system's error when it cannot.
kelsa::Status store_folder_opens(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return kelsa::Error::from_errno(ec.value());
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return kelsa::Error::from_errno(errno);
  ::closedir(dir);
  return {};
}

// A job or book folder is removed whole with its job or book: a data folder
// inside a store, or holding another's inside its own, would lose its data
// to a deletion or the expiry sweep. Judged where the path leads (through
// links) and as written, before anything is created.
kelsa::Status refuse_nested_data_folder(const fs::path& typed) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(typed, ec);
  for (const fs::path& form : {typed.lexically_normal(), ec ? fs::path() : resolved}) {
    if (form.empty()) continue;
    if (auto store = data_folder::enclosing_store(form)) {
      return refused(fmt::format("数据目录不能放在数据目录的任务仓库或书库里（删除任务或书时会被一并删除）：{}",
                                 text::lossy_utf8(store->string())));
    }
  }
  if (auto nested = data_folder::data_folder_in_stores(ec ? typed : resolved)) {
    return refused(fmt::format("所选文件夹的任务仓库或书库里有数据目录（删除任务或书时会被一并删除）：{}",
                               text::lossy_utf8(nested->string())));
  }
  return {};
}

kelsa::Error not_writable(int errnum) {
  return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("数据目录不可写：{}", text::os_error(errnum)), errnum);
}

// Writes and removes a probe file in `dir`; the refusal when it cannot.
kelsa::Status prove_writable(const fs::path& dir) {
  // O_NOFOLLOW: a link planted under the probe's name must not make every
  // start-up truncate the file it points to.
  fs::path probe = dir / std::string(kProbeName);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return not_writable(errno);
  bool written = ::write(fd, "ok", 2) == 2;
  int err = written ? 0 : (errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) return not_writable(err);
  (void)::unlink(probe.c_str());
  return {};
}

// The refusals of a folder by its path and what is there, before anything
// is made: empty, relative, the root, a system folder, a file, a NUL in it.
kelsa::Status refuse_by_path(std::string_view trimmed) {
  if (trimmed.empty()) return invalid("请选择一个文件夹");
  if (trimmed.front() != '/') return invalid("数据目录必须是绝对路径");
  // The folder the path names, not its spelling: "/home/../usr/x" is in
  // /usr, and so is a path through a link that leads there. Both are looked
  // at before anything is created, as the canonical path saved afterwards
  // would be refused at the next start.
  const fs::path typed{std::string(trimmed)};
  std::string normal = typed.lexically_normal().string();
  if (components(normal).empty()) return refused("不能使用系统根目录作为数据目录");
  if (in_system_folder(trimmed) || in_system_folder(normal)) return refused("不能把系统目录当作数据目录");
  const bool has_nul = trimmed.find('\0') != std::string_view::npos;
  if (!has_nul) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(typed, ec);
    if (!ec && components(resolved.string()).empty()) return refused("不能使用系统根目录作为数据目录");
    if (!ec && in_system_folder(resolved.string())) return refused("不能把系统目录当作数据目录");
  }
  struct stat st;
  if (::stat(typed.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return invalid("所选路径是文件，请选择文件夹");
  // A NUL would cut the path short in every system call, so that a folder
  // other than the one checked above would be created and used.
  if (has_nul) return invalid("无法创建数据目录：file name contained an unexpected NUL byte");
  return {};
}

// The stores are opened in `dir` at the next start, and a folder they cannot
// open would end every start: refused now, with the text that start would give.
kelsa::Status stores_open(const fs::path& dir) {
  if (kelsa::Status jobs = store_folder_opens(dir / "jobs"); !jobs) {
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法打开任务仓库：存储错误：{}", jobs.error().message()),
                        jobs.error().os_error());
  }
  if (kelsa::Status books = store_folder_opens(dir / "books"); !books) {
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法打开书库：存储错误：{}", books.error().message()),
                        books.error().os_error());
  }
  return {};
}

}  // namespace

kelsa::Result<fs::path> validate_data_dir(std::string_view candidate, const FolderRefusal& refuse) {
  std::string_view trimmed = text::trim(candidate);
  if (kelsa::Status path_allowed = refuse_by_path(trimmed); !path_allowed) return path_allowed.error();
  const fs::path dir{std::string(trimmed)};
  if (kelsa::Status apart = refuse_nested_data_folder(dir); !apart) return apart.error();
  if (refuse) {
    if (kelsa::Status allowed = refuse(dir); !allowed) return allowed.error();
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法创建数据目录：{}", text::os_error(ec.value())),
                        ec.value());
  }
  if (kelsa::Status writable = prove_writable(dir); !writable) return writable.error();
  if (kelsa::Status opens = stores_open(dir); !opens) return opens.error();

  char resolved[PATH_MAX];
  if (!::realpath(dir.c_str(), resolved)) {
    int errnum = errno;
    return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法解析数据目录：{}", text::os_error(errnum)), errnum);
  }
  return fs::path(resolved);
}

std::string unused_folder_notice(std::string_view source, std::string_view folder, std::string_view reason,
                                 const fs::path& used) {
  return fmt::format("未使用{}的数据目录 {}：{}。本次使用数据目录 {}", source, folder, reason,
                     text::lossy_utf8(used.string()));
}

DataDirChoice choose_data_dir(const fs::path& app_dir, const FolderRefusal& refuse) {
  DataDirChoice choice{app_dir, DataDirChoice::Source::Default, {}};
  std::optional<std::pair<std::string, std::string>> refused_override;  // the folder and why
  if (auto value = env::get("KELSA_OCR_DATA_DIR"); value && text::is_valid_utf8(*value)) {
    std::string_view trimmed = text::trim(*value);
    if (!trimmed.empty()) {
      kelsa::Result<fs::path> valid = validate_data_dir(trimmed, refuse);
      if (valid) {
        choice.dir = std::move(valid).value();
        choice.source = DataDirChoice::Source::Override;
        return choice;
      }
      logging::warn(kTarget, "KELSA_OCR_DATA_DIR 无效，改用设置或默认目录", {{"dir", trimmed}});
      refused_override.emplace(std::string(trimmed), valid.error().message());
    }
  }
  AppSettings saved = load(app_dir);
  std::optional<std::pair<std::string, std::string>> refused_saved;
  if (saved.data_dir) {
    kelsa::Result<fs::path> valid = validate_data_dir(*saved.data_dir, refuse);
    if (valid) {
      choice.dir = std::move(valid).value();
      choice.source = DataDirChoice::Source::Saved;
    } else {
      const std::string& why = valid.error().message();
      logging::warn(kTarget, "已保存的数据目录无效，改用默认目录", {{"error", why}, {"saved", *saved.data_dir}});
      refused_saved.emplace(*saved.data_dir, why);
    }
  }
  // Told in the window too: the user would otherwise find an empty program
  // and no word of where the work went.
  if (refused_override) {
    choice.notices.push_back(unused_folder_notice("环境变量 KELSA_OCR_DATA_DIR 指定", refused_override->first,
                                                  refused_override->second, choice.dir));
  }
  if (refused_saved) {
    choice.notices.push_back(unused_folder_notice("已保存", refused_saved->first, refused_saved->second, choice.dir));
  }
  return choice;
}


}  // namespace settings
