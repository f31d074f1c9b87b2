#include "commands/account_commands.hpp"

#include <fmt/format.h>

#include "store/account.hpp"
#include "net/net_client.hpp"
#include "store/settings.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"

namespace commands {

namespace {

// Runs one account operation; its message, or the settings store's.
template <typename F>
std::optional<std::string> attempt(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (const account::Error& e) {
    return e.what();
  } catch (const settings::Error& e) {
    return e.what();
  }
}

host::CommandReply status_after_sync(const AppState& s) {
  if (auto e = attempt([&] { account::sync_account_scope(s.app_dir, *s.account); })) return fail(*e);
  return reply(account::to_json(s.account->status()));
}

// After a change of the stored key: the settings follow it, and the worker
// is stopped so that the next engine call starts it with the new key.
host::CommandReply after_key_change(const AppState& s, bool sync_again) {
  if (auto e = attempt([&] { account::sync_account_scope(s.app_dir, *s.account); })) return fail(*e);
  if (s.sidecar) s.sidecar->abort_current();
  if (!sync_again) return reply(account::to_json(s.account->status()));
  return status_after_sync(s);
}

}  // namespace

host::CommandReply account_status(const Context& c, const Args&) { return status_after_sync(*c.state); }

host::CommandReply save_desktop_key(const Context& c, const Args& a) {
  std::string key = a.string("key");
  std::optional<std::string> api_url = a.opt_string("apiUrl");
  const AppState& s = *c.state;
  std::optional<std::string_view> url;
  if (api_url) url = *api_url;
  if (auto e = attempt([&] { s.account->save(key, url); })) return fail(*e);
  return after_key_change(s, true);
}

host::CommandReply clear_desktop_key(const Context& c, const Args&) {
  const AppState& s = *c.state;
  if (auto e = attempt([&] { s.account->clear(); })) return fail(*e);
  return after_key_change(s, false);
}

host::CommandReply login_desktop_account(const Context& c, const Args& a) {
  std::string email = a.string("email");
  std::string password = a.string("password");
  std::optional<std::string> api_url = a.opt_string("apiUrl");
  const AppState& s = *c.state;
  std::string base = account::login_base_url(api_url);
  std::string key;
  if (auto e = attempt([&] { key = account::request_desktop_key(base, email, password); })) return fail(*e);
  if (auto e = attempt([&] { s.account->save(key, base); })) return fail(*e);
  return after_key_change(s, true);
}

}  // namespace commands
