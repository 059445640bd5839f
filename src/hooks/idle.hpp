#pragma once
// `hook-idle`, Claude Code's Notification hook for an idle prompt: a live
// Self that has gone idle leaves the empty sentinel ".more-done" in its
// Dazeza's nested perch folder, the sign that the Self has done more since
// its context last reached the Dazeza. The Dazeza wrapper measures the
// sentinel's age from its creation and fires an echo commune when it is old
// enough, and removes it when a commune or signoff has delivered the context.

#include <string_view>

#include "base/id_validate.hpp"
#include "base/stop.hpp"

namespace kiv {

inline constexpr std::string_view MORE_DONE_FILE = ".more-done";

// Creates the sentinel for a live Self (state `live`, a session id) whose
// Dazeza is ready, unless this is an echo commune's own run
// (KIV_ECHO_COMMUNE non-empty). An existing sentinel is left as it is: its
// age is what the wrapper measures. Silent; every failure ends the call.
void write_more_done_sentinel(const PerchId& self_id);

// Acts on an idle-prompt notification (or one that names no type) of a
// session whose Self is found; prints nothing.
ExitStatus run_hook_idle();

}  // namespace kiv
