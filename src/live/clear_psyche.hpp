#pragma once
// `live clear-psyche`: a Self's Dazeza starts over without its stored
// context. Its live context and memory format leave the agent worktree in
// one commit, so the old text stays in the branch's history and can be
// checked out again; what would hand that context back goes too (the psyche
// status record, a leftover wrapper-state.json naming the old `claude`
// session, the drop files the Dazeza never took). The Self's project slices
// are shared with the other agents of their projects and stay.

#include <string_view>

#include "args/commands.hpp"
#include "base/stop.hpp"

namespace kiv {

// `live clear-psyche [SELF_ID]`: the Self given, or the one live perch of
// the session (KIV_SESSION_ID). Refuses an id that is no Self's
// ("INVALID_ID:<id>") and a Self whose wrapper runs (naming `live stop`),
// touching nothing. "✔ CLEARED:<id>", or "✔ CLEARED:<id> (nothing was
// stored)" when there was nothing to clear; a failure is "kiv live
// clear-psyche: could not clear <id>: …" and 1.
ExitStatus run_live_clear_psyche(const cli::LiveCommands::ClearPsyche& command);

}  // namespace kiv
