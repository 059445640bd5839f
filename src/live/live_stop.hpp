#pragma once
// `live stop`: a live agent taken down without a signoff (no envelope, no
// save): its spine and touch ended, then its Dazeza wrapper, their pid files
// gone, the Dazeza's markers and the Self's cleared, the Self's listener
// ended.

#include <string_view>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/stop.hpp"

namespace kiv {

// Takes the Self's live agent down; "✖ STOPPED:<id>" once the markers are
// gone, else "kiv <command>: could not stop <id>: …" and 1.
int stop_live_agent(std::string_view command, const AgentId& self_id);

// `live stop ID`: the Self's live agent ("INVALID_ID:<id>" for an id that is
// no Self's; "no perch '<id>'" for one with neither perch, Dazeza nor
// wrapper pid file). `live stop --all`: every Self in state `live` or with
// a wrapper pid file. Exit 1 when any could not be stopped, or for neither
// or both of an id and --all.
ExitStatus run_live_stop(const cli::LiveCommands::Stop& command);

}  // namespace kiv
