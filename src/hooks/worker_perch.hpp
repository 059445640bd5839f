#pragma once
// The worker perches of a Self's subagents. When a Self's session starts a
// subagent (`hook-subagent-start`, SubagentStart), the subagent gets the
// perch "<self>-w<N>" with the next number of the Self's ".working-counter",
// nested under the Self, ready and offline (pid 0, state `working`); when
// the subagent ends (`hook-subagent-stop`), its perch goes offline and the
// orphan-worker sweep collects it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/id_validate.hpp"
#include "base/stop.hpp"

namespace kiv {

inline constexpr std::string_view WORKING_COUNTER_FILE = ".working-counter";

// The last number handed out, as the counter file holds it: white space at
// both ends and one leading "+" allowed; 0 for anything that is no 32-bit
// decimal number.
std::uint32_t parse_working_counter(std::string_view text);

// A new worker perch of the Self `parent_id`: its number taken under the
// counter's lock and its folder created exclusively, so that two subagents
// started at once never share a perch and no folder is reused. Absent when
// the parent is no Self, the worker's id would be no perch id, the lock is
// not had within a second, the counter is at its maximum, or a folder or the
// record cannot be written.
std::optional<PerchId> spawn_worker_perch(const PerchId& parent_id, const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& agent_id);

// The notice a subagent gets of its perch.
std::string working_perch_notice(std::string_view worker_id, std::string_view parent_id);

// The worker perch for the subagent of the session's Self, and its notice as
// the SubagentStart line.
ExitStatus run_hook_subagent_start();
// The worker of the session's Self recording the subagent's agent id goes
// offline. Prints nothing: any SubagentStop output could keep the subagent
// running.
ExitStatus run_hook_subagent_stop();

}  // namespace kiv
