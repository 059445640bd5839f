/*
 * Runs one poll child per pass of the wrapper and reads what it leaves. poll_arguments and
 * poll_wait_secs build its command line, run_poll starts it with a deadline and turns its output
 * into a PollResult, and parse_held_rows picks out of its standard error the spool rows it held.
 */
#include "live/wrapper/poll_child.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/captured_text.hpp"
#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "registry/handoff_target.hpp"
#include "transport/receiver.hpp"

namespace kiv::wrapper {
namespace {

// Far past any interval anyone sets, and far from overflowing a deadline.
constexpr std::uint64_t LONGEST_WAIT_SECS = 100ull * 365 * 24 * 3600;

}  // namespace

// Without an interval the poll would wait for a message for ever, and the
// checks of the loop would stop with it.
std::uint64_t poll_wait_secs(std::uint64_t interval) { return interval > 0 ? interval : MAINTENANCE_PULSE_SECS; }

// The override is taken by reference and cleared, so it holds for one pass only: with an override
// of 30 and a period of 600, this call gives 30 and the next one gives 600.
std::uint64_t select_pulse_period(std::optional<std::uint64_t>& next_pulse_override, std::uint64_t period) {
  if (!next_pulse_override) return period;
  const std::uint64_t interval = *next_pulse_override;
  next_pulse_override.reset();
  return interval;
}

std::vector<std::string> poll_arguments(const PerchId& psyche_id, const AgentId& self_id, std::uint64_t interval) {
  return {"poll",   psyche_id.str(),           "listen",       "--psyche", "--parent", self_id.str(),
          "--pulse-interval", std::to_string(poll_wait_secs(interval)), "--once"};
}

std::vector<std::int64_t> parse_held_rows(std::string_view err) {
  std::vector<std::int64_t> rows;
  for (std::string_view line : split_lines(err)) {
    if (!line.starts_with(HELD_ROW_TAG)) continue;
    // The bound passed is the largest int64_t, so an accepted id survives the cast below; a
    // HELD_ROW line whose number does not parse is skipped.
    auto id = parse_decimal(line.substr(HELD_ROW_TAG.size()),
                            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (id) rows.push_back(static_cast<std::int64_t>(*id));
  }
  return rows;
}

std::optional<PollResult> run_poll(const PollRequest& request, const WrapperLog& log) {
  const std::uint64_t seconds = poll_wait_secs(request.interval);
  platform::ChildSpec spec;
  spec.program = platform::utf8_of(request.program);
  spec.args = poll_arguments(request.psyche_id, request.self_id, request.interval);
  spec.env = {{std::string(UNDER_WRAPPER_ENV), "1"}};
  // A poll that outlives its interval by far is stuck; the pass counts blank.
  spec.timeout = std::chrono::seconds(std::min(seconds, LONGEST_WAIT_SECS)) + POLL_OVERRUN;
  spec.parent_death_signal = true;
  spec.stop_on_request = true;
  set_no_window(spec);

  auto run = platform::run_child(spec);
  if (!run) {
    log.line("poll spawn FAILED: " + spawn_error_detail(run.error()));
    return std::nullopt;
  }
  PollResult result;
  result.exit_code = run->exit_code;
  result.maintenance = request.interval == 0;
  result.stopped = run->stopped;
  result.err = std::string(trim(strip_ansi(lossy_utf8(run->err))));
  log.line(fmt::format("poll exited code={} stderr={}", result.exit_code, result.err));
  // A timed-out poll returns with out and held_rows left empty, so nothing it printed is acted on.
  if (run->timed_out) {
    log.line(fmt::format("poll ran past its {}s interval by {}s: stopped, counted blank", seconds,
                         POLL_OVERRUN.count()));
    return result;
  }
  result.out = lossy_utf8(run->out);
  result.held_rows = parse_held_rows(result.err);
  return result;
}

}  // namespace kiv::wrapper
