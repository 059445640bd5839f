#pragma once
// `cleanup-session`: when a Claude Code session is over, the perches whose
// record names it stop claiming to be online. Their processes are asked to
// end; a working (worker) perch goes with its folder, every other one keeps
// its record and spool and loses its markers; a Dazeza perch is left to its
// wrapper.

#include <string>
#include <string_view>

#include "args/commands.hpp"
#include "base/stop.hpp"

namespace kiv::doctor {

// What became of the matching perches.
struct CleanupOutcome {
  std::size_t matched = 0;
  std::size_t removed = 0;
  std::size_t reset = 0;
  std::size_t signalled = 0;
};

// The perches of the session `id`. An empty id matches nothing (an empty
// `session_id` is what records of no session hold). The hooks' session cache
// is dropped either way.
Result<CleanupOutcome, Stop> cleanup_session(std::string_view id);

// The session given, else KIV_SESSION_ID, else an id no record holds.
ExitStatus run_cleanup_session(const cli::Commands::CleanupSession& command);

}  // namespace kiv::doctor
