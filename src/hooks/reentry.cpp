/*
 * Handles a session start after a clear or compact. The prior session id is taken by parent pid
 * before any lookup could overwrite the record. inject_reorientation_if_needed then skips agent
 * sessions, team sessions and other sources, and finds the Self without writing records. It prints
 * the re-orientation line; for a live Self, it also asks the psyche perch for an echo commune and
 * delivers the sync prompt.
 */
#include "hooks/reentry.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "base/id_validate.hpp"
#include "context/control_messages.hpp"
#include "live/sync_offer.hpp"
#include "platform/env.hpp"
#include "registry/perch_path.hpp"
#include "transport/delivery.hpp"
#include "transport/hook_output.hpp"

namespace kiv {
namespace {

// KIV_SESSION_ID may still name the session before the clear: it is looked
// up without writing it into any record.
std::optional<PerchId> resolve_agent_id_for_reorientation(HookPerches& perches) {
  // A KIV_SESSION_ID that finds nothing falls back to the parent process.
  if (auto session = platform::get_env_nonempty("KIV_SESSION_ID"))
    if (auto id = perches.find_for_session(*session)) return id;
  return perches.find_by_parent_pid();
}

// A prior that is not UUID-shaped is reported on standard error, and nothing is sent. A Self with
// no psyche id also sends nothing.
void dispatch_fire_echo_commune(const PerchId& self_id, std::string_view prior, std::string_view source) {
  auto body = build_fire_echo_commune_body(prior, source);
  if (!body) {
    std::fputs("[FIRE-EC] malformed prior_session, skipping\n", stderr);
    return;
  }
  // Fire and forget: the wrapper runs the commune after this hook has ended.
  if (auto psyche = psyche_perch_id_of(self_id)) deliver_body(*psyche, self_id, *body);
}

}  // namespace

std::optional<std::string> snapshot_prior_session_id(const HookInput& input, HookPerches& perches) {
  // Without a session id in the input nothing is snapshotted, even when the parent process has a
  // Self.
  if (!input.session_id()) return std::nullopt;
  auto id = perches.find_by_parent_pid();
  if (!id) return std::nullopt;
  auto record = read_perch_record_of(*id);
  // An empty recorded session counts as none.
  if (!record || record->session_id.empty()) return std::nullopt;
  return record->session_id;
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior, std::string_view source) {
  if (!is_uuid_shape(prior)) return std::nullopt;
  // The body is the prefix followed directly by the UUID, then " forward_to_self=true
  // source=clear" for a clear.
  return fmt::format("{}{} forward_to_self=true source={}", FIRE_ECHO_COMMUNE_NOW_PREFIX, prior, source);
}

std::string reorientation_text(std::string_view id, bool live) {
  if (live)
    return fmt::format(
        "<qorvane-reorientation id=\"{0}\" live=\"true\">\n"
        "Your conversation was cleared or compacted. You are still the live agent \"{0}\".\n"
        "Your stored context follows as an echo_commune event from {0}-psyche; take it as your working memory.\n"
        "If your listener stopped, restart it with the Monitor tool: $KIV poll {0} listen --live\n"
        "</qorvane-reorientation>",
        id);
  return fmt::format(
      "<qorvane-reorientation id=\"{0}\" live=\"false\">\n"
      "Your conversation was cleared or compacted. You are still the kiv agent \"{0}\".\n"
      "Reply to messages with $KIV send --reply-to <sender> {0}.\n"
      "</qorvane-reorientation>",
      id);
}

bool inject_reorientation_if_needed(const HookInput& input, const std::optional<std::string>& prior,
                                    HookPerches& perches) {
  auto fields = input.texts({"source", "agent_type"});
  if (!fields) return false;
  const auto& [source, agent_type] = std::pair{(*fields)[0], (*fields)[1]};
  // Any agent_type ends here, as does a team name in the environment.
  if (agent_type) return false;
  if (platform::get_env("CLAUDE_CODE_TEAM_NAME")) return false;
  if (source != "clear" && source != "compact") return false;
  auto id = resolve_agent_id_for_reorientation(perches);
  if (!id) return false;
  auto record = read_perch_record_of(*id);
  // An unreadable record counts as not live: the listener text is printed, and no commune or sync
  // is sent.
  const bool live = record && record->state == PerchState::Live;

  (void)print_hook_output(hook_specific_output_line("SessionStart", reorientation_text(*id, live)));
  if (live) {
    if (prior) dispatch_fire_echo_commune(*id, *prior, *source);
    (void)deliver_sync_prompt_to_perch(*id);
  }
  return true;
}

}  // namespace kiv
