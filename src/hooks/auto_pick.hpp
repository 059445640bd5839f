#pragma once
// The agent picker offered at the fresh start of a user's own session that
// has no agent attached yet: one `hookSpecificOutput` line carrying the
// picker specification in a `<qor-live-auto-pick>` block. Every other
// session (a clear or compact, an agent's, a handoff's or trampoline's
// successor, the summarizer's run, a scripted or team session, an attached
// Self) gets nothing at all.

#include <optional>
#include <string>
#include <string_view>

#include "hooks/perch_lookup.hpp"
#include "transport/hook_output.hpp"

namespace kiv {

// Which of the gate variables are set (an empty value counts as set).
struct AutoPickEnvSnapshot {
  bool handoff_child = false;     // KIV_HANDOFF_CHILD
  bool trampoline_guard = false;  // QOR_TRAMPOLINE_GUARD
  bool echo_commune = false;      // KIV_ECHO_COMMUNE
  bool skip_resume = false;       // KIV_SKIP_RESUME
  bool team_name = false;         // CLAUDE_CODE_TEAM_NAME

  static AutoPickEnvSnapshot capture();
};

struct AutoPickSourceInput {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
};

// Both absent for input whose read fails.
AutoPickSourceInput parse_auto_pick_source_input(const HookInput& input);

// The six gates: source "startup", no agent type, no handoff or trampoline,
// no echo commune, no scripted or team session, no attached perch.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input,
                           bool parent_pid_has_active_perch);

// The line that offers the picker for `picker_json`.
std::string auto_pick_line(std::string_view picker_json);

// The picker line when every gate passes.
std::optional<std::string> auto_pick_if_due(const HookInput& input, HookPerches& perches);

}  // namespace kiv
