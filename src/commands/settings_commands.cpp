// The application information and the settings commands. Each change is one
// load-modify-save of settings.json in the application directory; the data
// directory of a running process never changes, so choosing another one
// saves the choice and restarts the program. The page's layout (the proofing screen's
// split, the folded sidebar) is kept apart, in view.json.
#include "commands/settings_commands.hpp"

#include <fmt/format.h>

#include "store/account.hpp"
#include "store/data_lock.hpp"
#include "engine/interpreter.hpp"
#include "base/env.hpp"
#include "base/host.hpp"
#include "base/result.hpp"
#include "store/jobs/jobs.hpp"
#include "store/settings.hpp"
#include "store/view_state.hpp"
#include "engine/sidecar.hpp"
#include "net/update.hpp"
#include "startup/startup.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& p) { return text::lossy_utf8(p.string()); }

// Equal path components: repeated separators, a trailing separator and "."
// components do not count, ".." does (no resolution on disk).
bool same_components(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
      std::string s = part.string();
      if (s.empty() || (s == "." && !first)) {
        first = false;
        continue;
      }
      out.push_back(std::move(s));
      first = false;
    }
    return out;
  };
  return parts(a) == parts(b);
}

// The same folder on disk, however it is spelled (the default folder is kept
// as given, a chosen one canonical).
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

host::CommandReply info_reply(const AppState& state) { return reply(app_info_record(state)); }

// Runs one settings change; a refused save is the settings store's text.
kelsa::Status change_settings(const AppState& state, const std::function<void(settings::AppSettings&)>& change) {
  kelsa::Result<settings::AppSettings> saved = settings::update(state.app_dir, change);
  if (!saved) return saved.error();
  return {};
}

// The `state` argument: an object, whose members view_state checks.
json::Value read_view_state(json::Reader& r) {
  if (r.peek() != json::Token::Object) r.fail_type("struct ViewState");
  return r.read_any();
}

}  // namespace

json::Ordered app_info_record(const AppState& state) {
  settings::AppSettings s = settings::load(state.app_dir);
  std::optional<std::string> fingerprint = state.account ? state.account->key_fingerprint() : std::nullopt;
  std::optional<fs::path> models = interpreter::resolve_models_dir(state.engine_dir);
  json::Ordered info;
  info["version"] = std::string(version::current());
  info["engineDir"] = display(state.engine_dir);
  info["jobsDir"] = display(state.jobs ? state.jobs->root() : state.data_dir / "jobs");
  info["booksDir"] = display(state.data_dir / "books");
  info["dataDir"] = display(state.data_dir);
  info["defaultDataDir"] = display(state.app_dir);
  info["settingsPath"] = display(state.app_dir / settings::kFileName);
  info["usingCustomDataDir"] = !same_components(state.data_dir, state.app_dir);
  info["maxPages"] = s.max_pages ? json::Ordered(*s.max_pages) : json::Ordered();
  info["locale"] = settings::to_string(s.locale);
  info["accountFingerprint"] = fingerprint ? json::Ordered(*fingerprint) : json::Ordered();
  info["python"] = interpreter::python_bin(state.engine_dir);
  info["modelsDir"] = models ? json::Ordered(display(*models)) : json::Ordered();
  info["engineMode"] = settings::to_string(s.engine);
  json::Ordered notices = json::Ordered::array();
  for (const auto& notice : state.start_notices) notices.push_back(notice);
  info["startNotices"] = std::move(notices);
  return info;
}

host::CommandReply app_info(const Context& c, const Args&) { return info_reply(*c.state); }

host::CommandReply set_locale(const Context& c, const Args& a) {
  settings::AppLocale locale = *settings::parse_locale(a.word("locale", {"zh", "bo"}));
  kelsa::Status changed = change_settings(*c.state, [&](settings::AppSettings& s) { s.locale = locale; });
  if (!changed) return fail(changed.error().message());
  return info_reply(*c.state);
}

host::CommandReply set_max_pages(const Context& c, const Args& a) {
  std::optional<uint64_t> max_pages = a.opt_u64("maxPages");
  kelsa::Status changed = change_settings(*c.state, [&](settings::AppSettings& s) { s.max_pages = max_pages; });
  if (!changed) return fail(changed.error().message());
  return info_reply(*c.state);
}

host::CommandReply set_engine_mode(const Context& c, const Args& a) {
  settings::EngineMode mode = *settings::parse_engine_mode(a.word("mode", {"auto", "local"}));
  if (settings::load(c.state->app_dir).engine != mode) {
    kelsa::Status changed = change_settings(*c.state, [&](settings::AppSettings& s) { s.engine = mode; });
    if (!changed) return fail(changed.error().message());
  }
  // The worker runs in this mode already: stopping it would cost a page in
  // progress, or the model's loading, for nothing.
  std::optional<std::string> variable = env::get("KELSA_OCR_ENGINE");
  if (mode == settings::EngineMode::Local ? variable == "local" : !variable) return info_reply(*c.state);
  if (mode == settings::EngineMode::Local) {
    env::set("KELSA_OCR_ENGINE", "local");
  } else {
    env::remove("KELSA_OCR_ENGINE");
  }
  // The next worker inherits the changed environment. A page being read is
  // not waited for: its worker finishes it and serves no further call.
  if (c.state->sidecar) c.state->sidecar->retire();
  return info_reply(*c.state);
}

host::CommandReply set_data_dir(const Context& c, const Args& a) {
  std::string path = a.string("path");
  if (update::restart_pending()) return fail(std::string(update::kRestartPending));
  // An update replaces the program folder whole: data there would go with
  // it. Refused before the folder is made.
  kelsa::Result<fs::path> valid = settings::validate_data_dir(path, startup::refuse_program_folder);
  if (!valid) return fail(valid.error().message());
  const fs::path& canonical = *valid;
  if (same_components(canonical, c.state->data_dir) || same_folder(canonical, c.state->data_dir)) {
    return info_reply(*c.state);
  }
  // A folder the program cannot lock is one it cannot start on: refused
  // before it is saved, with the text the start would give.
  if (kelsa::Status lockable = data_lock::DataDirLock::check_free(canonical); !lockable)
    return fail(lockable.error().message());
  std::string saved = display(canonical);
  kelsa::Status changed = change_settings(*c.state, [&](settings::AppSettings& s) { s.data_dir = saved; });
  if (!changed) return fail(changed.error().message());
  // The new data directory takes effect through a fresh start; nothing is moved.
  c.host->restart();
  return host::CommandReply::value("null");
}

host::CommandReply reset_data_dir(const Context& c, const Args&) {
  if (update::restart_pending()) return fail(std::string(update::kRestartPending));
  kelsa::Status changed = change_settings(*c.state, [](settings::AppSettings& s) { s.data_dir.reset(); });
  if (!changed) return fail(changed.error().message());
  if (same_components(c.state->data_dir, c.state->app_dir)) return info_reply(*c.state);
  c.host->restart();
  return host::CommandReply::value("null");
}

host::CommandReply get_view_state(const Context& c, const Args&) {
  return reply(view_state::to_record(view_state::load(c.state->app_dir)));
}

host::CommandReply set_view_state(const Context& c, const Args& a) {
  json::Value record = a.read("state", read_view_state);
  kelsa::Result<view_state::ViewState> state = view_state::from_record(record);
  if (!state) return fail(state.error().message());
  if (kelsa::Status saved = view_state::save(c.state->app_dir, *state); !saved) return fail(saved.error().message());
  return reply(view_state::to_record(*state));
}

}  // namespace commands
