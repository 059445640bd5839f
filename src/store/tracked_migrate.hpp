#pragma once
// Migration of the older flat layout of the tracked root (an agent's files
// named after it, directly in the root, and a stray ".git" there) into the
// agent worktrees, run at the end of every ensure of the seed.

#include <cstddef>
#include <string_view>

#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "store/tracked_error.hpp"

namespace kiv {

// Moves <id>.log, <id>.md and <id>-memformat.xml of every agent into
// agents/<id>/ as daemon.log, live_context.md and memformat.xml, writes the
// tracked agent record when there is none, and commits each agent's files.
// Returns the number of agents committed. Fails only when the tracked root
// cannot be listed or, with legacy files present, the seed not prepared.
Result<std::size_t, TrackedError> migrate_legacy(bool orphan_recovery);

// Writes agents/<id>/info.json from the perch's record when it is missing;
// true when it wrote one.
bool synthesize_tracked_info(const IdName& agent_id);

}  // namespace kiv
