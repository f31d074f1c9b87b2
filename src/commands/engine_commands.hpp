// The engine commands of the page: ping, status and any engine method, each
// one call through the bridge with its 600-second time-out. The reply is the
// engine's result as JSON text (objects with sorted keys), or the bridge
// error's display text.
#pragma once

#include <string_view>

#include "base/host.hpp"
#include "base/json.hpp"

struct AppState;
namespace sidecar {
class Sidecar;
}

namespace commands {

host::CommandReply engine_ping(sidecar::Sidecar& sidecar);
host::CommandReply engine_status(sidecar::Sidecar& sidecar);
// `params` null when the page sent none.
host::CommandReply engine_call(sidecar::Sidecar& sidecar, std::string_view method, const json::Value& params);

host::CommandReply engine_ping(const AppState& state);
host::CommandReply engine_status(const AppState& state);
host::CommandReply engine_call(const AppState& state, std::string_view method, const json::Value& params);

}  // namespace commands
