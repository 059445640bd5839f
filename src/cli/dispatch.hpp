#pragma once
// Runs a parsed command in the module that owns it and gives back the
// command's exit status unchanged.

#include "args/commands.hpp"
#include "base/stop.hpp"

namespace kiv::cli {

// The command's exit status, or the stop that ends it.
ExitStatus run_command(const Commands& command);

}  // namespace kiv::cli
