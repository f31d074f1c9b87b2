// The user's settings (settings.json in the application directory) and the
// choice of the data directory.
//
// Every load-modify-save in the process goes through settings::update, which
// holds one process-wide mutex, so two writers never lose each other's
// change; the file itself is replaced atomically, so a reader never sees a
// half-written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace settings {

enum class AppLocale { Zh, Bo };
enum class EngineMode { Auto, Local };

std::string_view to_string(AppLocale locale);
std::string_view to_string(EngineMode mode);
std::optional<AppLocale> parse_locale(std::string_view text);
std::optional<EngineMode> parse_engine_mode(std::string_view text);

struct AppSettings {
  // Absolute canonical data directory; none means the application directory.
  std::optional<std::string> data_dir;
  // Pages per job handed to rendering; none means no limit, never 0.
  std::optional<uint64_t> max_pages;
  AppLocale locale = AppLocale::Zh;
  // Fingerprint of the connected desktop key (32 lower-case hex digits).
  std::optional<std::string> account_fingerprint;
  EngineMode engine = EngineMode::Auto;
  bool operator==(const AppSettings&) const = default;
};

inline constexpr std::string_view kFileName = "settings.json";
// The most of settings.json that is read. The file holds a folder's path and
// a few words; a larger one is unusable and set aside like a damaged one.
inline constexpr size_t kMaxFileBytes = 64 * 1024;
inline constexpr std::string_view kProbeName = ".kelsa-ocr-write-test";

// The file's written form: absent members left out, locale and engine always
// present, two-space indentation, no final line feed.
std::string to_json(const AppSettings& record);
// The file's read form; none when the text is unusable as a whole.
std::optional<AppSettings> parse(std::string_view text);

// settings.json in `dir`, or the defaults when it is missing or unusable:
// not a regular file (a FIFO, a link to a device), larger than
// kMaxFileBytes, or not settings. Never fails.
AppSettings load(const std::filesystem::path& dir);

// A settings.json that is there but unusable: why (the reader's text), and
// where it was kept (empty when it could not be moved).
struct Damage {
  std::string reason;
  std::filesystem::path kept_as;
};
// Moves an unusable settings.json aside, as the job store does with a damaged
// record ("settings.corrupt", numbered when taken), so that the next save does
// not overwrite what the user had there; logs a warning. None when the file
// is missing or usable.
std::optional<Damage> set_aside_damaged(const std::filesystem::path& dir);
// The window's notice of a damaged settings file.
std::string damage_notice(const std::filesystem::path& dir, const Damage& damage);
// A folder where settings.json belongs: it reads as no file, and no setting
// can be saved while it is there. The window's notice of it, logged as a
// warning; none when there is no such folder. The folder is left as it is.
std::optional<std::string> folder_in_place_notice(const std::filesystem::path& dir);
// Writes settings.json in `dir` atomically, creating `dir` first. Fails with
// the text the page shows: "页数上限必须大于 0，留空表示不限页数" (Invalid),
// "无法保存设置：{}" (Os).
kelsa::Status save(const std::filesystem::path& dir, const AppSettings& record);
// Load, change, save under the process-wide settings mutex; returns the saved
// record, or save's failure. A damaged file is first set aside
// (set_aside_damaged). A failed save, or an exception from `change`, leaves
// the file as it was. `change` must not call save or update itself (the
// mutex is not recursive).
kelsa::Result<AppSettings> update(const std::filesystem::path& dir, const std::function<void(AppSettings&)>& change);

// A caller's own refusal of a data folder, by its absolute path as typed (a
// folder the program lives in, which an update replaces): an error whose
// message is the text the page shows, or success when the folder may be used.
using FolderRefusal = std::function<kelsa::Status(const std::filesystem::path&)>;
// Checks a folder offered as the data directory, creates it, proves it can be
// written and returns its canonical path; or the refusal whose message is the
// text the page shows (Invalid for a path that names no usable folder,
// Refused for one not allowed, Os for a folder that cannot be made, written
// or opened, and `refuse`'s own). `refuse` is asked before anything is created.
kelsa::Result<std::filesystem::path> validate_data_dir(std::string_view candidate, const FolderRefusal& refuse = {});
// The data directory of this process: KELSA_OCR_DATA_DIR, else the saved
// dataDir, else `app_dir` unchanged. Never fails; an invalid choice (or one
// `refuse` refuses) logs a warning and adds a notice for the window.
struct DataDirChoice {
  enum class Source { Override, Saved, Default };
  std::filesystem::path dir;
  Source source = Source::Default;
  std::vector<std::string> notices;
};
DataDirChoice choose_data_dir(const std::filesystem::path& app_dir, const FolderRefusal& refuse = {});
// "未使用{source}的数据目录 {folder}：{reason}。本次使用数据目录 {used}".
std::string unused_folder_notice(std::string_view source, std::string_view folder, std::string_view reason,
                                 const std::filesystem::path& used);

}  // namespace settings
