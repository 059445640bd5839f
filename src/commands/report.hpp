#pragma once
// How a command tells its caller that it refuses or failed.

#include <string_view>

#include "base/stop.hpp"

namespace kiv {

// The line "kiv <command>: <text>" on standard error; returns 1.
int command_error(std::string_view command, std::string_view text);

// A failure of the home folder: the command ends with the home's stop.
inline ExitStatus stop_with(Stop stop) { return Err{std::move(stop)}; }

}  // namespace kiv
