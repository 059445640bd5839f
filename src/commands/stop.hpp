#pragma once
// The `stop` and `reboot` commands.

#include "base/stop.hpp"
#include "cli/commands.hpp"

namespace kiv {

// `stop ID`: ends the perch's listener process (the numeric pid of its
// record) and clears its markers and inbox files, keeping its record and
// spool, so that it lists offline and messages wait in its spool. `stop
// --all`: the same for every online perch. One status line "STOPPED:<id>"
// each. Exit 1 for an invalid or unknown id, or for neither or both of an
// id and --all.
ExitStatus run_stop(const cli::Commands::Stop& command);

// `reboot ID`: ends the perch's listener process but keeps the perch
// registered (its `ready` stays, so messages wait in its spool meanwhile),
// and prints on standard output the command line that starts its listener
// again; a Dazeza's wrapper starts the next one itself. Exit 1 for a
// missing, invalid or unknown id.
ExitStatus run_reboot(const cli::Commands::Reboot& command);

}  // namespace kiv
