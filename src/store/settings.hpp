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
#include <stdexcept>
#include <string>
#include <string_view>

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

// A refusal whose what() is the text the page shows.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kProbeName = ".kelsa-ocr-write-test";

// The file's written form: absent members left out, locale and engine always
// present, two-space indentation, no final line feed.
std::string to_json(const AppSettings& record);
// The file's read form; none when the text is unusable as a whole.
std::optional<AppSettings> parse(std::string_view text);

// settings.json in `dir`, or the defaults when it is missing or unusable.
// Never fails.
AppSettings load(const std::filesystem::path& dir);
// Writes settings.json in `dir` atomically, creating `dir` first. Throws
// settings::Error ("页数上限必须大于 0，留空表示不限页数", "无法保存设置：{}").
void save(const std::filesystem::path& dir, const AppSettings& record);
// Load, change, save under the process-wide settings mutex; returns the saved
// record. An exception from `change` or from saving leaves the file as it was.
// `change` must not call save or update itself (the mutex is not recursive).
AppSettings update(const std::filesystem::path& dir, const std::function<void(AppSettings&)>& change);

// Checks a folder offered as the data directory, creates it, proves it can be
// written and returns its canonical path. Throws settings::Error with the
// text the page shows.
std::filesystem::path validate_data_dir(std::string_view candidate);
// The data directory of this process: KELSA_OCR_DATA_DIR, else the saved
// dataDir, else `app_dir` unchanged. Never fails; invalid choices log a warning.
std::filesystem::path resolve_data_dir(const std::filesystem::path& app_dir);

}  // namespace settings
