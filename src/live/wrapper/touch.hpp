#pragma once
// `_touch-wrapper <self>-spine <self>-touch`: the touch of a live agent, run
// by its spine. It serves the touch perch and watches the Self's Dazeza
// wrapper, the process the wrapper's pid file names while that is this
// program's `_psyche-wrapper <self>`, woken by the wrapper's end. When a
// wrapper it watched (or one the pid file names that no longer runs) ended,
// it judges the end by what the wrapper left (judge_wrapper_end), and for a
// death sends its spine one ordinary message, "PSYCHE_DEAD: <self>-psyche":
// one per wrapper that died. It ends on a stop request, or when its spine is
// gone.

#include <chrono>
#include <cstdint>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/stop.hpp"

namespace kiv::wrapper {

enum class WrapperEnd {
  Successor,  // the pid file names another process: a handoff's successor, a new start
  NotADeath,  // the pid file or the Dazeza's `ready` is gone: a signoff, a stop, a clean end
  Death,      // both still name the ended wrapper: it ended unasked
};

// How long the judgement waits for a last change after the end it judges.
inline constexpr std::chrono::milliseconds END_SETTLE{50};

// What the end of the Self's wrapper `ended` was, by its pid file and the
// Dazeza's `ready`, read once and again after END_SETTLE: a wrapper's own
// ends (its clean-up, a handoff) leave them changed before the process is
// gone; only a wrapper killed or crashed leaves them as they were.
WrapperEnd judge_wrapper_end(const AgentId& self_id, std::uint32_t ended);

ExitStatus run_touch_wrapper(const cli::Commands::TouchWrapper& command);

}  // namespace kiv::wrapper
