#pragma once
// How a command tells its caller that it refuses or failed.

#include <string_view>

#include "base/stop.hpp"

namespace kiv {

// The line "kiv <command>: <text>" on standard error; returns 1.
int command_error(std::string_view command, std::string_view text);

// The text alone on one line of standard error, control characters shown as
// '?'; returns 1. The live commands report their cores' errors so, since
// callers match the token the text begins with ("INVALID_ID:", "NO_PERCH:").
int error_line(std::string_view text);

// A failure of the home folder: the command ends with the home's stop.
inline ExitStatus stop_with(Stop stop) { return Err{std::move(stop)}; }

}  // namespace kiv
