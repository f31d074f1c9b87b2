#include "commands/engine_commands.hpp"

#include "startup/app_state.hpp"
#include "engine/sidecar.hpp"

namespace commands {

namespace {

host::CommandReply call_reply(const sidecar::CallResult& result) {
  if (!result) return host::CommandReply::error(result.error().message());
  return host::CommandReply::value(json::compact(result.value()));
}

}  // namespace

// Both answer at once while a page is being read (from what the bridge knows):
// the connection indicator and the settings must not wait behind a page.
host::CommandReply engine_ping(sidecar::Sidecar& sidecar) { return call_reply(sidecar.ping()); }

host::CommandReply engine_status(sidecar::Sidecar& sidecar) { return call_reply(sidecar.status()); }

host::CommandReply engine_call(sidecar::Sidecar& sidecar, std::string_view method, const json::Value& params) {
  return call_reply(sidecar.call(method, params));
}

host::CommandReply engine_ping(const AppState& state) { return engine_ping(*state.sidecar); }
host::CommandReply engine_status(const AppState& state) { return engine_status(*state.sidecar); }
host::CommandReply engine_call(const AppState& state, std::string_view method, const json::Value& params) {
  return engine_call(*state.sidecar, method, params);
}

}  // namespace commands
