#pragma once
// Upkeep of an agent's record in the tracked store (agents/<id>/info.json):
// when it was last started, the machines it ran on and the projects it
// worked in. The record is edited as generic JSON, so keys this code does
// not know survive a rewrite in place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"

namespace kiv {

struct TrackedAgentSummary {
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;

  bool operator==(const TrackedAgentSummary&) const = default;
};

// Brings the record up to date for the trigger ("boot" and "migrate" set
// last_started; "commune", "signoff" and "migrate" with names set the
// project keys; every trigger the machine keys). True exactly when the file
// was rewritten. A record that cannot be read for a passing reason is left
// alone rather than started afresh.
bool bump_tracked_agent_info(const AgentId& agent_id, std::string_view trigger, const std::vector<std::string>& names,
                             std::string_view branch);

// The tracked record's summary, else one made from the agent's flat perch
// record; absent when neither reads.
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(const IdName& agent_id);

}  // namespace kiv
