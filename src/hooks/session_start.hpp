#pragma once
// `plugin-session-start`, what Claude Code runs at every SessionStart: the
// program exported into the session, the session id recorded, the session
// moved to the newest installed version and the program mirrored into
// Claude Code's settings, then the session's context printed: the re-orientation after a clear or compact,
// else the active-perch blocks, else the agent picker when it is due.

#include "base/stop.hpp"

namespace kiv {

// Exit status 0 whatever happens.
ExitStatus run_plugin_session_start();

}  // namespace kiv
