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

Result<fs::path, TrackedError> ensure_worktree(WorktreeKind kind, std::string_view name) {
  if (!validate_id_chars(name)) return Err{TrackedError::invalid_id(name)};
  auto seed = ensure_seed();
  if (!seed) return Err{seed.error()};
  return make_worktree(*seed, kind, name);
}

Result<fs::path, TrackedError> ensure_agent_worktree(std::string_view agent_id) {
  auto made = ensure_worktree(WorktreeKind::Agent, agent_id);
  if (made) sync::maybe_add_origin(*made);
  return made;
}

Result<fs::path, TrackedError> ensure_project_worktree(std::string_view project_name) {
  auto made = ensure_worktree(WorktreeKind::Project, project_name);
  if (made) sync::maybe_add_origin(*made);
  return made;
}

}  // namespace kiv
