#pragma once
// The tracked store: one bare seed repository under the home folder with a
// fixed root commit on "main", and one linked worktree per agent
// (agents/<id>, branch "a-<id>") and per project (projects/<name>, branch
// "p-<name>"). Every ensure looks at the disk afresh and repairs what a user
// or a crash left behind: a deleted worktree folder, a stale lock file, a
// folder filled before it became a worktree, a bootstrap that stopped half
// way.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "store/tracked_error.hpp"
#include "store/worktree.hpp"

namespace kiv {

// The seed folder, bootstrapped when its HEAD or its "main" is missing; the
// legacy flat layout is migrated on the way.
Result<std::filesystem::path, TrackedError> ensure_seed();

// agents/<id> on "a-<id>" (registering "origin" when sync is enabled).
Result<std::filesystem::path, TrackedError> ensure_agent_worktree(const AgentId& agent_id);
// projects/<name> on "p-<name>" (registering "origin" when sync is enabled);
// a name that is not made of ASCII letters, digits, '_' and '-' is refused.
Result<std::filesystem::path, TrackedError> ensure_project_worktree(std::string_view project_name);
// The common core of the two, without the remote.
Result<std::filesystem::path, TrackedError> ensure_worktree(WorktreeKind kind, const IdName& name);

}  // namespace kiv
