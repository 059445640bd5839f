#include "store/tracked.hpp"

#include "base/id_validate.hpp"
#include "registry/home.hpp"
#include "store/sync.hpp"
#include "store/tracked_migrate.hpp"

namespace kiv {

namespace fs = std::filesystem;

Result<fs::path, TrackedError> ensure_seed() {
  auto seed = prepare_seed();
  if (!seed) return Err{seed.error()};
  // The migration makes worktrees itself, so it runs without the seed's lock.
  (void)migrate_legacy(!seed->fresh);
  return std::move(seed->path);
}

Result<fs::path, TrackedError> ensure_worktree(WorktreeKind kind, const IdName& name) {
  auto seed = ensure_seed();
  if (!seed) return Err{seed.error()};
  return make_worktree(*seed, kind, name);
}

Result<fs::path, TrackedError> ensure_agent_worktree(const AgentId& agent_id) {
  auto made = ensure_worktree(WorktreeKind::Agent, agent_id);
  if (made) sync::maybe_add_origin(*made);
  return made;
}

Result<fs::path, TrackedError> ensure_project_worktree(std::string_view project_name) {
  // Project names are text where they are made: checked here, where one
  // becomes a folder and a branch.
  auto name = validate_id_chars(project_name);
  if (!name) return Err{TrackedError::invalid_id(project_name)};
  auto made = ensure_worktree(WorktreeKind::Project, *name);
  if (made) sync::maybe_add_origin(*made);
  return made;
}

}  // namespace kiv
