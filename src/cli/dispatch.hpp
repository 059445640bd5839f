#pragma once
// Runs a parsed command in the module that owns it and gives back the
// command's exit status unchanged.

#include <string_view>

#include "args/commands.hpp"
#include "base/stop.hpp"

namespace kiv::cli {

// The command's exit status, or the stop that ends it.
ExitStatus run_command(const Commands& command);

// The stand-in for a command whose module is not part of this build: the
// line "kiv: '<command>' is not available in this build" on standard error,
// status 1.
int not_available(std::string_view command);

}  // namespace kiv::cli
