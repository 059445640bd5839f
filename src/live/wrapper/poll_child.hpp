#pragma once
// The wrapper's inner poll: once per pass it runs the program's own
// `poll <psyche> listen --psyche --parent <self> --pulse-interval <s> --once`
// with KIV_UNDER_WRAPPER=1 and waits for it. The child ends after the first
// message (printed on its standard output, its spool row left pending and
// named on standard error as "HELD_ROW:<id>") or when the interval has
// passed without one (the bare line PULSE_TRIGGER).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"
#include "live/wrapper/wrapper_log.hpp"

namespace kiv::wrapper {

// The interval of a poll when no pulse period is set: the pass that it
// ends re-checks the Self, the handoff, the `ready` file and the daily
// refresh, and resumes nobody.
inline constexpr std::uint64_t MAINTENANCE_PULSE_SECS = 300;
// How long past its interval a poll may run before it is stopped and its
// pass counted blank.
inline constexpr std::chrono::seconds POLL_OVERRUN{60};

// The seconds a poll with `interval` waits: the interval, or
// MAINTENANCE_PULSE_SECS for 0.
std::uint64_t poll_wait_secs(std::uint64_t interval);

// The one-shot override when set (and cleared), else the period.
std::uint64_t select_pulse_period(std::optional<std::uint64_t>& next_pulse_override, std::uint64_t period);

// The poll's arguments (nine): an interval of 0 polls for
// MAINTENANCE_PULSE_SECS.
std::vector<std::string> poll_arguments(const PerchId& psyche_id, const AgentId& self_id, std::uint64_t interval);

// The row ids of the "HELD_ROW:<id>" lines of a poll's standard error.
std::vector<std::int64_t> parse_held_rows(std::string_view err);

struct PollResult {
  int exit_code = -1;  // -1: ended by a signal, or stopped past its time
  std::string out;     // decoded as UTF-8, invalid sequences replaced
  std::string err;     // the same, colour sequences removed, trimmed
  std::vector<std::int64_t> held_rows;
  // The interval was the maintenance one: a PULSE_TRIGGER of the poll's own
  // wakes nobody.
  bool maintenance = false;
  bool stopped = false;  // this process was asked to stop meanwhile
};

struct PollRequest {
  std::filesystem::path program;
  PerchId psyche_id;
  AgentId self_id;
  std::uint64_t interval = 0;
};

// Runs one poll to its end; logs "poll exited code={} stderr={}". Absent,
// with "poll spawn FAILED: {}" logged, when the child did not start.
std::optional<PollResult> run_poll(const PollRequest& request, const WrapperLog& log);

}  // namespace kiv::wrapper
