#include "commands/update_commands.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/host.hpp"
#include "base/text.hpp"

namespace commands {

host::CommandReply check_update_with(const Context&, const update::InstallPlan& plan) {
  // The page checks at every start: the time to remove what an installation
  // that was killed left behind.
  update::clean_leftovers(plan);
  kelsa::Result<update::Manifest> manifest = update::load_manifest();
  if (!manifest) return fail(manifest.error().message());
  // Against the installed copy: another program of this install may have
  // updated it while this one still runs the old version.
  update::UpdateStatus status = update::status_from(*manifest, update::installed_version(plan));
  // A pending restart is said as it is: this program installed the new
  // version, which the installed copy now reports, and the new version's
  // number would only confuse.
  if (update::restart_pending()) return fail(std::string(update::kRestartPending));
  // A newer version that could not be installed here is said so now, not
  // after its download.
  if (status.available) {
    if (kelsa::Status installable = update::cannot_install(plan); !installable) {
      return fail(fmt::format("有新版本 {}，但无法在这里安装：{}", status.latest, installable.error().message()));
    }
  }
  return reply(update::to_json(status));
}

host::CommandReply check_update(const Context& c, const Args&) {
  return check_update_with(c, update::InstallPlan::system());
}

host::CommandReply install_update_with(const Context& c, const update::InstallPlan& plan) {
  kelsa::Result<update::Installed> outcome = update::download_verified(c.host, plan);
  if (!outcome) return fail(outcome.error().message());
  const update::Installed& installed = *outcome;
  if (installed.program != host::program_path()) host::set_restart_program(installed.program);
  // The new copy is in place and has started once. A moment later, so that
  // the page receives this answer first, the program restarts into it the
  // way a change of data folder does: the new program is started, and this
  // one ends at once, giving up the HTTP API's port to it.
  if (host::Host* h = c.host) h->restart_after(std::chrono::seconds(2));
  return reply(json::Value(text::lossy_utf8(installed.package.string())));
}

host::CommandReply install_update(const Context& c, const Args&) {
  return install_update_with(c, update::InstallPlan::system());
}

host::CommandReply cancel_update(const Context&, const Args&) {
  update::UPDATE_CANCEL.store(true);
  return reply(json::Value());
}

}  // namespace commands
