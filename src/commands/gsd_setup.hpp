#pragma once
// The `gsd-setup` command.

#include "base/stop.hpp"

namespace kiv {

// Makes sure the current project has the `.planning` folder that the GSD
// workflow keeps its files in, and shows the one setting of that folder that
// kiv reads (`route_guard_window_secs` of `.planning/config.json`) with the
// value in force. Writes no file. Exit 1 when the folder cannot be made.
ExitStatus run_gsd_setup();

}  // namespace kiv
