#pragma once
// `_psyche-wrapper <self_id> <period> <gen> <session_name> <0|1>`: the
// long-running process that keeps a Self's Dazeza fed. Each pass of its
// loop checks the Self, the echo-commune cadence, a pending handoff, the
// Dazeza's `ready` file and the session's age, runs one inner poll, and
// deals with what came: the init_signoff that ends the Dazeza, control
// messages, file drops, pulse wakes, and every other message as a turn of
// the Dazeza's `claude` session, whose REPLY and NOTIFY markers it then
// delivers.
//
// A message the poll hands over stays pending in the Dazeza's spool until
// the pass that took it is done, so that a wrapper killed mid-turn gets it
// again when it is started again. A stop request (SIGTERM, SIGINT, SIGHUP)
// stops the running child, leaves that message pending and ends the
// wrapper with status 0.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "args/commands.hpp"
#include "base/stop.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

// Blank poll results in a row after which the loop ends.
inline constexpr int MAX_CONSECUTIVE_EMPTY_EXITS = 3;

// The log line with which each pass begins ("poll iteration <n> starting"),
// and that of the first: a wrapper whose log holds it has come up.
inline constexpr std::string_view PASS_START_LINE = "poll iteration {} starting";
inline constexpr std::string_view FIRST_PASS_LINE = "poll iteration 1 starting";

enum class PulseGate {
  Resume,            // the text goes to the Dazeza
  MaintenanceWake,   // the poll's own wake without a pulse period: nobody is resumed
  PulsePsycheOff,    // a pulse wake while the pulse gate is off
};

// What becomes of a poll's output at the pulse gate. `maintenance_poll`:
// the poll ran with the maintenance interval; `carried_message`: it handed
// over a message (a sender's text that merely looks like a wake).
PulseGate pulse_gate(std::string_view output, bool maintenance_poll, bool carried_message, bool pulse_psyche);

// Where a REPLY to the poll output goes: the sender of its first envelope
// when that is a perch id other than the Dazeza's own, else the Self.
PerchId reply_target(std::string_view output, const PerchId& self_id, const PerchId& psyche_id);

// Delivers the REPLY and NOTIFY markers of the answer, from the Dazeza; a
// failed delivery is logged and the next marker goes on.
void deliver_markers(const WrapperState& state, std::string_view output, std::string_view answer);

// Marks delivered the init_signoff envelopes left pending in the Dazeza's
// spool up to row `last_stale_row` (the last row stored before this wrapper
// started), so that an earlier generation's signoff cannot end this one while
// a signoff sent to this one is kept.
void drain_stale_init_signoffs(const WrapperState& state, std::int64_t last_stale_row);

// Clears the Dazeza perch's online markers and removes the pid file when it
// names this process; the wrapper-state file stays.
void cleanup(const WrapperState& state);

// The loop, from the first log line to cleanup; the process's exit status:
// 0, or 1 when the poll could not be started or the first session failed.
int run(WrapperState& state);

ExitStatus run_psyche_wrapper(const cli::Commands::PsycheWrapper& command);

}  // namespace kiv::wrapper
