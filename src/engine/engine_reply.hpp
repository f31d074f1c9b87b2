// What the program reads from the worker's standard output: which lines are
// replies, and what a reply line says. Everything here is read from another
// process and trusted in nothing; the engine bridge (sidecar) owns the pipe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sidecar.hpp"

namespace sidecar {

// A reply line as read: the call it answers and what it says, the reply's
// `result` (null when absent) or the engine's own error (Rpc).
struct EngineReply {
  uint64_t id = 0;
  CallResult outcome;
};

// One reply line: unknown members ignored, a member given twice, a missing
// required member or a wrong type refused (BadResponse), nothing but white
// space after it.
kelsa::Result<EngineReply> read_reply(std::string_view line);

// Every reply of the protocol is one JSON object on its line. A line that
// does not even begin like one was printed by something else in the worker
// (a library's warning, a print left in): it is no reply, and the reply
// still follows it. A blank line is not stray: it is skipped as such.
bool is_stray(std::string_view line);

// The line as it can be shown in a log entry or an error text: whole when
// short, else its start (cut between characters) and its length; a stray
// line can be megabytes long.
std::string excerpt(std::string_view line);

}  // namespace sidecar
