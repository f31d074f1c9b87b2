#include "startup/startup.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "store/account.hpp"
#include "store/books/books.hpp"
#include "store/data_lock.hpp"
#include "engine/interpreter.hpp"
#include "base/env.hpp"
#include "http/http.hpp"
#include "store/jobs/jobs.hpp"
#include "base/log.hpp"
#include "base/program_folder.hpp"
#include "engine/runner.hpp"
#include "store/settings.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"
#include "startup/app_threads.hpp"

extern char** environ;

namespace startup {

namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& p) { return text::lossy_utf8(p.string()); }

std::string_view settings_log_target() { return "kelsa_ocr_lib::settings"; }

std::string debug_option(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

}  // namespace

// Whether `folder` lies in the program's folder; in none when that is not
// known, as no update replaces an unknown folder.
bool in_program_folder(const fs::path& folder) {
  const std::optional<fs::path> program = program_folder::of_this_program();
  return program && program_folder::lies_in(folder, *program);
}

kelsa::Status refuse_program_folder(const fs::path& folder) {
  if (in_program_folder(folder)) return kelsa::Error(kelsa::ErrorKind::Refused, std::string(kDataInProgramFolder));
  return {};
}

fs::path fallback_app_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "kelsa-ocr";
}

fs::path app_dir(host::Host& host) {
  if (auto dir = host.app_data_dir()) return *dir;
  return fallback_app_dir();
}

kelsa::Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return kelsa::Error::from_errno(ec.value());
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return kelsa::Error::from_errno(errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return kelsa::Error::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return kelsa::Error::from_errno(ENOTDIR);  // a file, or a link to anything
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return kelsa::Error::from_errno(EACCES);
  return {};
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // An unlimited hard limit is refused by the kernel; the soft one then stays.
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// An action that failed on a system error: "{what}：{the system's text}".
kelsa::Error os_failure(std::string_view what, int errnum) {
  return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("{}：{}", what, text::os_error(errnum)), errnum);
}

// Makes the application folder: never in the program folder, and private to
// this user when it is the shared temporary fallback.
kelsa::Status make_app_dir(const fs::path& app_dir) {
  // An update replaces the program folder whole, and what lies in it with it.
  if (in_program_folder(app_dir)) {
    return kelsa::Error(kelsa::ErrorKind::Refused, fmt::format("{}：{}", kDataInProgramFolder, display(app_dir)));
  }
  if (app_dir == fallback_app_dir()) {
    if (kelsa::Status made = make_private_dir(app_dir); !made) {
      return os_failure("无法创建应用数据目录", made.error().os_error());
    }
    return {};
  }
  std::error_code ec;
  fs::create_directories(app_dir, ec);
  if (ec) return os_failure("无法创建应用数据目录", ec.value());
  return {};
}

// The desktop key's store, with the settings' account fingerprint aligned to
// it. The key is what the program uses; a fingerprint that cannot be saved
// (a folder where the settings file belongs) is told, and the start goes
// on: the next start or change of key aligns it again.
std::shared_ptr<account::AccountStore> open_account(const fs::path& app_dir, std::vector<std::string>& notices) {
  auto account = std::make_shared<account::AccountStore>(app_dir / account::kKeyFileName);
  if (kelsa::Status synced = account::sync_account_scope(app_dir, *account); !synced) {
    const std::string& why = synced.error().message();
    logging::warn(settings_log_target(), "无法记下桌面密钥的账户", {{"error", why}});
    notices.push_back(fmt::format("无法记下桌面密钥的账户：{}", why));
  }
  return account;
}

// The data folder this start uses, held locked for as long as the program runs.
struct LockedDataDir {
  fs::path dir;
  std::shared_ptr<data_lock::DataDirLock> lock;
};

// Chooses the data folder, makes it and locks it; what the start could not
// use is added to `notices`. Before any store opens: a second program on the
// folder ends the start here.
kelsa::Result<LockedDataDir> lock_data_dir(const fs::path& app_dir, std::vector<std::string>& notices) {
  // An update replaces the program folder whole, and the data in it with it.
  // A choice there is refused before it is made, as an invalid one is: this
  // start uses the next choice (the default folder in the end) and says why.
  settings::DataDirChoice choice = settings::choose_data_dir(app_dir, refuse_program_folder);
  notices.insert(notices.end(), choice.notices.begin(), choice.notices.end());
  std::error_code ec;
  fs::create_directories(choice.dir, ec);
  if (ec) return os_failure("无法创建账户数据目录", ec.value());
  auto chosen = data_lock::DataDirLock::acquire(choice.dir);
  if (chosen) return LockedDataDir{choice.dir, std::move(chosen).value()};
  const std::string& why = chosen.error().message();
  // A saved folder another program holds (or whose lock cannot be taken)
  // would end every start, and Settings, where the choice is undone, could
  // never be reached: this start uses the default folder and says why.
  if (choice.source != settings::DataDirChoice::Source::Saved) return kelsa::Error(kelsa::ErrorKind::Failed, why);
  logging::warn(settings_log_target(), "已保存的数据目录无法锁定，改用默认目录",
                {{"error", why}, {"saved", display(choice.dir)}});
  notices.push_back(settings::unused_folder_notice("已保存", display(choice.dir), why, app_dir));
  auto fallback = data_lock::DataDirLock::acquire(app_dir);
  if (!fallback) return kelsa::Error(kelsa::ErrorKind::Failed, fallback.error().message());
  return LockedDataDir{app_dir, std::move(fallback).value()};
}

// The engine's interpreter; sets what its worker inherits from this
// program's environment: the local models folder and the saved engine mode.
std::string prepare_engine(const fs::path& engine_dir, const fs::path& app_dir) {
  std::string python = interpreter::python_bin(engine_dir);
  logging::info(kLogTarget, "OCR Python", {{"python", python}});

  if (auto models = interpreter::resolve_models_dir(engine_dir)) {
    env::set("KELSA_OCR_MODELS", models->string());
    logging::info(kLogTarget, "OCR 本地模型目录", {{"models", display(*models)}});
  }

  if (settings::load(app_dir).engine == settings::EngineMode::Local) env::set("KELSA_OCR_ENGINE", "local");
  return python;
}

struct Stores {
  std::shared_ptr<jobs::JobStore> jobs;
  std::shared_ptr<books::BookStore> books;
};

// The job store and the book store of the data folder.
kelsa::Result<Stores> open_stores(const fs::path& data_dir) {
  Stores stores;
  try {
    stores.jobs = jobs::JobStore::open_for_owner(data_dir / "jobs", runner::kLocalOwner);
  } catch (const kelsa::Raised& e) {
    return kelsa::Error(kelsa::ErrorKind::Failed, fmt::format("无法打开任务仓库：{}", e.what()));
  }
  try {
    stores.books = books::BookStore::open(data_dir / "books");
  } catch (const kelsa::Raised& e) {
    return kelsa::Error(kelsa::ErrorKind::Failed, fmt::format("无法打开书库：{}", e.what()));
  }
  return stores;
}

// Starts the runner's and the local HTTP API's threads that `options` asks
// for; the state owns them.
void start_threads(AppState& state, const Options& options) {
  state.threads = std::make_shared<AppThreads>();
  if (options.start_runner) state.threads->start_runner(state.runner);
  if (options.start_http_api) {
    auto api = std::make_shared<http::ApiState>();
    api->jobs = state.jobs;
    api->sidecar = state.sidecar;
    api->owner = std::string(runner::kLocalOwner);
    api->uploads_dir = state.data_dir / "uploads";
    api->account = state.account;
    api->settings_dir = state.app_dir;
    state.threads->start_api(api, api_port());
  }
}

}  // namespace

Outcome setup(host::Host& host, const fs::path& app_dir, Options options) {
  raise_open_file_limit();
  fs::path engine_dir = interpreter::engine_dir(host);
  logging::info(kLogTarget, "OCR 引擎目录", {{"engine", display(engine_dir)}});
  if (kelsa::Status made = make_app_dir(app_dir); !made) return made.error();

  // Before anything saves the settings (the account alignment below does):
  // a damaged file is kept aside, and the window says what was not used.
  std::vector<std::string> notices;
  if (auto damage = settings::set_aside_damaged(app_dir)) notices.push_back(settings::damage_notice(app_dir, *damage));
  if (auto folder = settings::folder_in_place_notice(app_dir)) notices.push_back(std::move(*folder));

  std::shared_ptr<account::AccountStore> account = open_account(app_dir, notices);
  std::optional<std::string> fingerprint = account->key_fingerprint();

  auto data = lock_data_dir(app_dir, notices);
  if (!data) return data.error();
  logging::info(kLogTarget, "OCR 数据目录",
                {{"data", display(data->dir)}, {"active_fingerprint", debug_option(fingerprint)}});

  std::string python = prepare_engine(engine_dir, app_dir);
  auto sidecar = sidecar::Sidecar::with_account(engine_dir, python, account);
  auto stores = open_stores(data->dir);
  if (!stores) return stores.error();
  // A job or book missing from its list because its record was damaged is
  // told in the window, as a damaged settings file is, with where it now lies.
  for (const auto& told : {stores->jobs->damage_notices(), stores->books->damage_notices()}) {
    notices.insert(notices.end(), told.begin(), told.end());
  }
  auto job_runner = runner::Runner::new_with_settings(stores->jobs, sidecar, std::string(runner::kLocalOwner), app_dir,
                                                      account);
  job_runner->keep_book_members(stores->books);

  auto state = std::make_shared<AppState>();
  state->sidecar = sidecar;
  state->jobs = stores->jobs;
  state->books = stores->books;
  state->runner = job_runner;
  state->engine_dir = engine_dir;
  state->account = account;
  state->app_dir = app_dir;
  state->data_dir = data->dir;
  state->data_lock = data->lock;
  state->start_notices = std::move(notices);
  start_threads(*state, options);
  return std::shared_ptr<const AppState>(std::move(state));
}

void shutdown(const AppState& state) {
  if (state.threads && state.threads->stop_runner()) logging::info(kLogTarget, "任务运行器已停止");
  if (state.threads && state.threads->stop_api()) logging::info(kLogTarget, "HTTP API 已停止");
  if (state.sidecar) {
    state.sidecar->close();
    logging::info(kLogTarget, "OCR 引擎已停止");
  }
  if (state.jobs) state.jobs->flush();
}

int prepare_restart(const AppState& state) {
  // The runner first: the page its engine call was reading is then left
  // as it was, for the new program to read, rather than written as failed.
  if (state.threads) state.threads->stop_runner();
  // The engine call in progress is cut short: a data-folder change must not
  // wait for a page that may take minutes. Its job is read again after the
  // restart.
  if (state.sidecar) state.sidecar->abort_current();
  if (state.jobs) state.jobs->flush();
  return state.data_lock ? state.data_lock->fd() : -1;
}

std::vector<std::string> restart_environment(int lock_fd) {
  std::vector<std::string> env;
  const std::string variable = fmt::format("{}=", data_lock::kHandOverVariable);
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).rfind(variable, 0) != 0) env.emplace_back(*e);
  }
  if (lock_fd >= 0) env.push_back(variable + std::to_string(lock_fd));
  return env;
}

uint16_t api_port() {
  constexpr uint16_t kDefault = 1224;
  std::optional<std::string> v = env::get("KELSA_OCR_API_PORT");
  if (!v) return kDefault;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  uint32_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return kDefault;
    n = n * 10 + static_cast<uint32_t>(ch - '0');
    if (n > 65535) return kDefault;
  }
  return static_cast<uint16_t>(n);
}

void HeadlessHost::restart() {
  if (!on_restart) return;
  // One restart replaces this process; another asked meanwhile waits for it
  // rather than starting a second program.
  if (restarting_.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  on_restart();
}

void HeadlessHost::exit(int code) {
  if (on_exit) on_exit(code);
}

}  // namespace startup
