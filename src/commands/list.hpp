#pragma once
// The printers of `list`, `live list` and `list-working`.
//
// One line per perch, "{TAG}:{id} {state} {online|offline}" and the row's
// suffix (" (stale->offline)"), where TAG is the perch's kind read from its
// id (SELF, PSYCHE, WORKER, SPINE, TOUCH) and state its record's state ("-"
// without a record). Nested perches follow their parent, indented by two
// blanks; a nested perch whose parent has no row comes last, unindented,
// marked " (parent <id> not listed)". With --all, online rows come before
// offline ones. --verbose adds under each row its pending message count and
// its info.json, and ends with the online and orphan counts.

#include "args/commands.hpp"
#include "base/stop.hpp"

namespace kiv {

// Every state.
ExitStatus run_list(const cli::Commands::List& command);
// The live agents: states live, psyche, spine and touch.
ExitStatus run_live_list(const cli::LiveCommands::List& command);
// The active working perches, "WORKER:<id>" one per line: records in state
// working whose `ready` exists (workers record no process, pid 0, so their
// `ready` is what marks them active, as for the hooks); only those of
// SELF_ID when given.
ExitStatus run_list_working(const cli::Commands::ListWorking& command);

}  // namespace kiv
