#pragma once
// Fork: a new agent id starts where an existing agent stands. Its file part
// copies the source's stored context (live_context.md, and memformat.xml
// when there is one) into the new agent's worktree and commits it there;
// `live fork` then starts the new agent as `live start` does.

#include <string>
#include <string_view>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "base/stop.hpp"

namespace kiv {

// Checks, in order, each failure a text beginning with its token:
// "INVALID_SRC:<src> (<why>)", "INVALID_NEW_ID:<new id> (<why>)" (also for
// an id that names no Self), "INVALID_FORK:<src> src and new_id must differ",
// "COLLISION:<new id> already has a perch (use a different new_id)",
// "NO_CONTEXT:<src> (no agents/<src>/live_context.md — nothing to fork)",
// "COPY_FAILED:<from> -> <to> (<why>)". Each copy replaces its target
// atomically. A failed memformat copy or commit only warns. Gives the new
// id, checked.
Result<AgentId, std::string> fork_files_only(std::string_view src_text, std::string_view new_id_text);

// `live fork SRC NEW_ID [--period S] [--pulse-psyche]`: a refusal of the
// file part alone on standard error, exit 1; else "✔ FORKED:<src>-><new id>"
// and the start path for the new id.
ExitStatus run_live_fork(const cli::LiveCommands::Fork& command);

}  // namespace kiv
