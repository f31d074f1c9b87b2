// The command table: one line per command. A body reads its arguments through
// Args in declaration order before it does anything.
#include "commands.hpp"

namespace commands {

namespace {

const Command kTable[] = {
    {"__placeholder__", nullptr},
};

}  // namespace

std::span<const Command> table() { return std::span<const Command>(kTable).subspan(1); }

}  // namespace commands
