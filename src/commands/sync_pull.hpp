#pragma once
// The hidden `sync-pull-async` command, which a hook starts detached to bring
// an agent's (and a project's) context branches up to date with the private
// remote.

#include <optional>
#include <string>

#include "base/stop.hpp"

namespace kiv {

// Validates the ids (doing nothing for a bad one), pulls, and always answers
// exit status 0: the hook that started it must never see a failure.
ExitStatus run_sync_pull_async(const std::optional<std::string>& agent, const std::optional<std::string>& project);

}  // namespace kiv
