#pragma once
// The Dazeza's `claude` runs. The wrapper never keeps `claude` running: for
// every message it starts `claude -p --resume <session>` once, writes the
// prompt to its standard input, and takes its answer. A fresh session
// starts the same way with "--session-id" and the standing instructions.
// After a run that answered, the Dazeza's live_context.md is routed into its
// slices and the turn is booked in sessions.log.
//
// Each run is bounded: CLAUDE_TURN_TIMEOUT (KIV_CLAUDE_TIMEOUT_SECS replaces
// it), then SIGTERM and SIGKILL to its process group; output past its caps
// is read and dropped; the child ends with the wrapper should the wrapper
// be killed outright; a stop request of the wrapper stops it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

inline constexpr std::chrono::minutes CLAUDE_TURN_TIMEOUT{20};
inline constexpr std::size_t CLAUDE_OUTPUT_CAP = std::size_t{4} << 20;
inline constexpr std::size_t CLAUDE_ERROR_CAP = std::size_t{64} << 10;
inline constexpr std::string_view RESUME_FLAG = "--resume";
inline constexpr std::string_view NEW_SESSION_FLAG = "--session-id";

// The 13 arguments of a run: "-p", the session flag and uuid, the models,
// the effort, the permissions and the three tools.
std::vector<std::string> claude_session_args(std::string_view session_flag, std::string_view session_uuid);

// "[Current time: <local time with offset>]\n", the prompt, then the Self's
// passive context.
std::string compose_turn_input(const AgentId& self_id, std::string_view prompt);

// The first prompt of a fresh session: the standing instructions, a blank
// line and the Self's current context blocks.
std::string fresh_session_prompt(const AgentId& self_id);

// `[MSG] from=<first line, 40 characters>: "<the next lines, 100 characters>"`.
std::string message_preview_line(std::string_view message);

struct TurnResult {
  std::optional<std::string> answer;  // present when the run printed anything
  int exit_code = -1;                 // -1: not started, stopped, timed out or signalled
  // Printed nothing, ended non-zero, and said on standard error that the
  // session has no conversation.
  bool conversation_missing = false;
};

// One ordinary turn with the message (an envelope becomes its prompt).
TurnResult resume_session_with_exit(WrapperState& state, std::string_view message);

// The last turn, on an init_signoff; its answer goes nowhere. The wrapper is
// to end after it, whatever came of the run.
void final_session(WrapperState& state, std::string_view message);

enum class FreshSession { ColdStart, DailyRefresh, Recovery };

// Starts a fresh session (new uuid, published in wrapper-state.json before
// the run) with the standing instructions and routes its context. False
// when the run failed (did not start, was stopped, timed out, or ended
// non-zero without output): "init_session FAILED: <why>" is logged, and
// unless this was the cold start the earlier session is kept.
bool init_session(WrapperState& state, FreshSession why);

// The message path of the loop: one turn; when the session turns out to
// have no conversation, a fresh session, its boot, and the turn again. The
// answer; `exit_code` gets the last run's.
std::optional<std::string> resume_session_checked(WrapperState& state, std::string_view message, int& exit_code);

// Books a fresh session started by the wrapper itself: seals sessions.log
// under the status record's generation (1 without one), adds the "boot" row
// and bumps the tracked agent record. Failures are ignored.
void emit_inwrapper_boot(const AgentId& self_id, std::string_view session_uuid);

}  // namespace kiv::wrapper
