// The process environment as the program sees it.
//
// setenv() is unsafe while other threads read the environment, and the
// program changes variables at run time (engine mode, models folder) while
// the runner and commands run. So every KELSA_OCR_* read and every write goes
// through this overlay: a snapshot of environ taken once, plus the sets and
// removals made since, under one mutex. Child processes get their environment
// from here too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace env {

std::optional<std::string> get(std::string_view name);
void set(std::string_view name, std::string_view value);
void remove(std::string_view name);
// Every variable as "NAME=value", for a child's environment.
std::vector<std::string> entries();

}  // namespace env
