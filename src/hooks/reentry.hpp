#pragma once
// The re-entry after a clear or compact: a session that Claude Code starts
// again under a new id for a Self's conversation is re-oriented, and a live
// Self's Dazeza is asked for an echo commune over the conversation just
// cleared (the control message FIRE_ECHO_COMMUNE_NOW), then the sync offer
// is made when due.

#include <optional>
#include <string>
#include <string_view>

#include "hooks/perch_lookup.hpp"
#include "transport/hook_output.hpp"

namespace kiv {

// The session id the Self's record held before this start wrote the new
// one; looked up by the parent process only, since the session lookup would
// write the new id first.
std::optional<std::string> snapshot_prior_session_id(const HookInput& input, HookPerches& perches);

// "FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=true
// source=<source>"; absent unless `prior` has the UUID shape.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior, std::string_view source);

// The `<qorvane-reorientation>` block for the perch.
std::string reorientation_text(std::string_view perch_id, bool live);

// For a user's own session that starts again after "clear" or "compact"
// and whose Self is found: prints the re-orientation line and, for a live
// Self, sends the control message (with a prior id) and the sync offer.
// True when it did so, and the session start ends.
bool inject_reorientation_if_needed(const HookInput& input, const std::optional<std::string>& prior,
                                    HookPerches& perches);

}  // namespace kiv
