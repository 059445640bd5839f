#include "commands/sync_pull.hpp"

#include "base/id_validate.hpp"
#include "store/sync.hpp"

namespace kiv {

ExitStatus run_sync_pull_async(const std::optional<std::string>& agent, const std::optional<std::string>& project) {
  try {
    // The ids become folders and branch names: a bad one means a confused
    // caller, and nothing is pulled for it.
    auto agent_name = agent ? validate_id_chars(*agent) : std::nullopt;
    if (!agent_name) return 0;
    if (project && !validate_id_chars(*project)) return 0;
    sync::async_pull(*agent_name, project);
  } catch (...) {
    // A detached helper: whatever went wrong, the hook that started it
    // must not see a failure.
  }
  return 0;
}

}  // namespace kiv
