/*
 * Stores or clears the account key and answers with the account's status as JSON. A key given
 * directly and a key fetched by login both end in the same save, and a changed key then goes
 * through one helper that brings the settings in line and stops the worker. A failure at any step
 * becomes the reply and ends the command there, so each step can rely on the ones before it.
 */
#include "commands/account_commands.hpp"

#include <fmt/format.h>

#include "base/result.hpp"
#include "store/account.hpp"
#include "net/net_client.hpp"
#include "store/settings.hpp"
#include "engine/sidecar.hpp"
#include "base/text.hpp"

namespace commands {

namespace {

// The settings follow the stored key, or the settings store's refusal.
kelsa::Status sync_scope(const AppState& s) { return account::sync_account_scope(s.app_dir, *s.account); }

host::CommandReply status_after_sync(const AppState& s) {
  kelsa::Status synced = sync_scope(s);
  if (!synced) return fail(synced.error().message());
  return reply(account::to_json(s.account->status()));
}

// After a change of the stored key: the settings follow it, and the worker
// is stopped so that the next engine call starts it with the new key.
host::CommandReply after_key_change(const AppState& s, bool sync_again) {
  kelsa::Status synced = sync_scope(s);
  if (!synced) return fail(synced.error().message());
  // The sidecar pointer may be empty, and then there is nothing to stop.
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
  // This is a view into `api_url`, which must therefore outlive the save; without an address it
  // stays empty.
  if (api_url) url = *api_url;
  kelsa::Result<account::AccountRecord> saved = s.account->save(key, url);
  if (!saved) return fail(saved.error().message());
  return after_key_change(s, true);
}

host::CommandReply clear_desktop_key(const Context& c, const Args&) {
  const AppState& s = *c.state;
  kelsa::Status cleared = s.account->clear();
  if (!cleared) return fail(cleared.error().message());
  // With false the reply takes the status straight after the one sync, without running a second.
  return after_key_change(s, false);
}

host::CommandReply login_desktop_account(const Context& c, const Args& a) {
  std::string email = a.string("email");
  std::string password = a.string("password");
  std::optional<std::string> api_url = a.opt_string("apiUrl");
  const AppState& s = *c.state;
  std::string base = account::login_base_url(api_url);
  kelsa::Result<std::string> key = account::request_desktop_key(base, email, password);
  if (!key) return fail(key.error().message());
  // The key is saved with the same base address that issued it; the e-mail and password go into
  // the request and are not passed to the store.
  kelsa::Result<account::AccountRecord> saved = s.account->save(*key, base);
  if (!saved) return fail(saved.error().message());
  return after_key_change(s, true);
}

}  // namespace commands
