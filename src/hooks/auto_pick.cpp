/*
 * Decides whether the SessionStart hook offers the agent picker, and formats the offer.
 * auto_pick_if_due captures the gate variables, reads the source and agent type from the hook
 * input, and asks whether the parent process already has a perch. Only when should_emit_auto_pick
 * passes does it build the picker spec with no argument and wrap it in the tagged block.
 */
#include "hooks/auto_pick.hpp"

#include <nlohmann/json.hpp>

#include "live/pick_spec.hpp"
#include "platform/env.hpp"

namespace kiv {

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  const auto set = [](std::string_view name) { return platform::get_env(name).has_value(); };
  // Positional: the order must match the struct's fields, or two gates would silently trade
  // variables.
  return AutoPickEnvSnapshot{set("KIV_HANDOFF_CHILD"), set("QOR_TRAMPOLINE_GUARD"), set("KIV_ECHO_COMMUNE"),
                             set("KIV_SKIP_RESUME"), set("CLAUDE_CODE_TEAM_NAME")};
}

AutoPickSourceInput parse_auto_pick_source_input(const HookInput& input) {
  auto fields = input.texts({"source", "agent_type"});
  // Input that cannot be read leaves the source absent, which the "startup" test then refuses.
  if (!fields) return {};
  return AutoPickSourceInput{std::move((*fields)[0]), std::move((*fields)[1])};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input,
                           bool parent_pid_has_active_perch) {
  // An absent source compares unequal to "startup", so no picker is offered.
  if (input.source != "startup") return false;
  // Presence alone blocks, so even an empty agent type counts as an agent's session.
  if (input.agent_type) return false;
  if (env.handoff_child || env.trampoline_guard) return false;
  if (env.echo_commune) return false;
  if (env.skip_resume || env.team_name) return false;
  return !parent_pid_has_active_perch;
}

std::string auto_pick_line(std::string_view picker_json) {
  std::string context = "<qor-live-auto-pick>\n";
  context.append(picker_json).append("\n</qor-live-auto-pick>");
  return hook_specific_output_line("SessionStart", context);
}

std::optional<std::string> auto_pick_if_due(const HookInput& input, HookPerches& perches) {
  const AutoPickEnvSnapshot env = AutoPickEnvSnapshot::capture();
  const AutoPickSourceInput source = parse_auto_pick_source_input(input);
  const bool attached = perches.find_by_parent_pid().has_value();
  if (!should_emit_auto_pick(env, source, attached)) return std::nullopt;
  return auto_pick_line(json::dump_compact(build_spec(std::nullopt)));
}

}  // namespace kiv
