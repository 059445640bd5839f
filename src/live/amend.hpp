#pragma once
// Two commands on a Self's stored context outside the Dazeza's own writes:
// `live amend-signoff` appends a stamped "Post-Signoff Amendment" section to
// live_context.md and commits it; `live suppress-drift` writes the marker
// that silences the drift directive for one Self and project.

#include <string>
#include <string_view>

#include "args/commands.hpp"
#include "base/result.hpp"
#include "base/stop.hpp"
#include "store/tracked_error.hpp"

namespace kiv {

struct AmendSignoffOutcome {
  bool amended = false;
};

// Appends "\n\n## Post-Signoff Amendment (<local time>)\n<front matter of a
// fresh stamp><message>\n" to the old text less its trailing white space,
// replacing the file atomically under the agent worktree's files lock, then
// moves the commune cursor, updates the tracked record and commits. Errors:
// "empty amendment body", "INVALID_ID:<id>", "NO-CONTEXT:<id> (nothing to
// amend — no stored context)", "failed to create worktree dir: …", "failed
// to read context file: …", "failed to write amended context: …". A failed
// commit only warns (once per process): the amendment stands.
Result<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id, std::string_view message);

// Writes the empty marker <home>/suppressions/<self id>__<project>.marker.
// Errors: "INVALID_ID:<name>" (either name; nothing is written), "failed to
// create suppression dir: …", "failed to write suppression marker: …".
Result<void, std::string> suppress_drift_result(std::string_view self_id, std::string_view project);

// "WARNING: tracked commit failed for <id>: <error> (payload still on disk;
// further failures silenced)", the first time in the process only.
void warn_tracked_commit_failed(std::string_view self_id, const TrackedError& error);

// `live amend-signoff SELF_ID MESSAGE...`: the words joined with one blank;
// "✔ AMENDED:<id>" on success.
ExitStatus run_live_amend_signoff(const cli::LiveCommands::AmendSignoff& command);
// `live suppress-drift SELF_ID PROJECT`: "✔ DRIFT-SUPPRESSED:<id> <project>".
ExitStatus run_live_suppress_drift(const cli::LiveCommands::SuppressDrift& command);

}  // namespace kiv
