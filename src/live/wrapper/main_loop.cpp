#include "live/wrapper/main_loop.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "live/wrapper/cadence.hpp"
#include "live/wrapper/claude_run.hpp"
#include "live/wrapper/classify.hpp"
#include "live/wrapper/file_drop_arm.hpp"
#include "live/wrapper/fire_arm.hpp"
#include "live/wrapper/handoff.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/poll_child.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/handoff_target.hpp"
#include "registry/perch_files.hpp"
#include "transport/delivery.hpp"
#include "transport/event_line.hpp"
#include "transport/spool.hpp"

namespace kiv::wrapper {
namespace fs = std::filesystem;
namespace {

// Tries at once again for a row mark that failed (a busy spool), before it
// is left to the next pass.
constexpr int MARK_ATTEMPTS = 3;
constexpr std::chrono::milliseconds MARK_PAUSE{200};

void deliver_marker(const WrapperState& state, const PerchId& target, std::string_view content) {
  std::string why;
  try {
    const DeliveryResult result = deliver_to_perch(target, state.psyche_id, content);
    if (result.outcome != DeliveryOutcome::Failed) return;
    why = result.error;
  } catch (const std::exception& e) {
    why = e.what();
  }
  state.log.line(fmt::format("[MARKER] delivery to {} failed: {}", target, why));
}

enum class Pass {
  Next,        // the next pass
  Leave,       // the loop ends
  PollFailed,  // the loop ends: the poll could not be started
  Stop,        // a stop request: the loop ends, the message left pending
  HandedOver,  // a successor runs: this process ends without clean-up
};

class Loop {
 public:
  explicit Loop(WrapperState& state) : s_(state) {}

  int run();

 private:
  Pass pass();
  Pass handle(const PollResult& polled);
  // The handoff to `target`: true when a successor now runs.
  bool hand_over(const fs::path& target, std::string_view found_line, std::string_view failed_line);
  void refresh_if_due();
  // Marks the rows of a message this pass has dealt with; a mark that
  // fails is tried again before the next poll, and the row, should the poll
  // hand it over again, is not dealt with twice.
  void settle(const std::vector<std::int64_t>& rows);
  void retry_unsettled();

  WrapperState& s_;
  int blank_ = 0;
  std::set<std::int64_t> unsettled_;
};

int Loop::run() {
  s_.log.line(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", s_.gen,
                          printable(s_.session_name), s_.hydrated_from_handoff));
  if (s_.hydration_note) s_.log.line(*s_.hydration_note);
  // `live start` returns once the session is published, before the first run
  // ends: a signoff may reach this generation during that run. Only what was
  // stored before this start is stale (all of it when the spool is unreadable).
  const auto stored = last_row_id_at(s_.perch);
  const std::int64_t last_stale_row = stored ? *stored : std::numeric_limits<std::int64_t>::max();
  int status = 0;
  if (s_.hydrated_from_handoff) {
    s_.log.line("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
    // An init_signoff pending now was sent to this very session during the
    // handover: it is for this wrapper to act on, not stale.
  } else if (!init_session(s_, FreshSession::ColdStart)) {
    status = platform::stop_requested() ? 0 : 1;
  } else {
    drain_stale_init_signoffs(s_, last_stale_row);
  }
  while (status == 0 && !platform::stop_requested()) {
    const Pass result = pass();
    if (result == Pass::Next) continue;
    // The successor owns the perch, the pid file and the session now.
    if (result == Pass::HandedOver) {
      retry_unsettled();
      return 0;
    }
    if (result == Pass::PollFailed) status = 1;
    break;
  }
  if (platform::stop_requested()) {
    s_.log.line("stop requested: leaving the loop, the message in hand stays pending");
    status = 0;
  }
  retry_unsettled();
  cleanup(s_);
  return status;
}

void Loop::refresh_if_due() {
  const auto now = std::chrono::steady_clock::now();
  if (now - s_.last_fresh_launch <= DAILY_REFRESH_AGE || now < s_.refresh_not_before) return;
  s_.log.line("24h daily refresh: starting fresh session (re-injecting psyche.md)");
  if (init_session(s_, FreshSession::DailyRefresh)) {
    emit_inwrapper_boot(s_.self_id, s_.session_uuid);
  } else {
    s_.refresh_not_before = now + REFRESH_RETRY_PAUSE;
  }
}

Pass Loop::pass() {
  ++s_.iteration;
  s_.log.line(fmt::format(fmt::runtime(PASS_START_LINE), s_.iteration));
  if (check_orphan(s_)) {
    s_.log.line("orphan confirmed, breaking inner-poll loop");
    return Pass::Leave;
  }
  if (platform::stop_requested()) return Pass::Stop;
  fire_echo_commune_if_due(s_);
  if (auto target = handoff_available();
      target &&
      hand_over(*target, "HANDOFF wrapper: new target={}", "HANDOFF wrapper: spawn failed, continuing as self"))
    return Pass::HandedOver;
  const bool ready = s_.ready_file_exists();
  s_.log.line(fmt::format("ready file exists: {}", ready));
  if (!ready) {
    s_.log.line("ready file gone before poll, exiting");
    return Pass::Leave;
  }
  refresh_if_due();
  if (platform::stop_requested()) return Pass::Stop;

  retry_unsettled();
  const std::uint64_t interval = select_pulse_period(s_.next_pulse_override, s_.period);
  auto polled = run_poll(PollRequest{s_.program_for_children(), s_.psyche_id, s_.self_id, interval}, s_.log);
  if (!polled) return Pass::PollFailed;
  // Without a pulse period, a wake of the cadence gate's short poll only
  // re-runs the checks, as the maintenance wake does.
  if (s_.period == 0) polled->maintenance = true;
  if (polled->stopped) return Pass::Stop;
  for (std::int64_t row : polled->held_rows) {
    if (!unsettled_.contains(row)) continue;
    // Dealt with already; only its mark failed.
    s_.log.line(fmt::format("spool row {} was handled already; marking it again", row));
    settle(polled->held_rows);
    return Pass::Next;
  }
  const Pass result = handle(*polled);
  // A message whose turn a stop request cut short stays pending.
  if (result == Pass::Stop || platform::stop_requested()) return Pass::Stop;
  settle(polled->held_rows);
  return result;
}

Pass Loop::handle(const PollResult& polled) {
  const std::string& out = polled.out;
  if (polled.exit_code == HANDOFF_DEFER_EXIT_CODE && polled.err.find(HANDOFF_DEFER_TAG) != std::string::npos) {
    s_.log.line("poll signaled HANDOFF_DEFER (exit=2) \u2014 running wrapper handoff");
    if (auto target = handoff_available(); !target) {
      s_.log.line("HANDOFF wrapper (from defer): handoff_available now None \u2014 race? continuing");
    } else if (hand_over(*target, "HANDOFF wrapper (from defer): target={}",
                         "HANDOFF wrapper (from defer): spawn failed, continuing as self")) {
      return Pass::HandedOver;
    }
  }
  if (trim(out).empty()) {
    ++blank_;
    s_.log.line(fmt::format("poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file and re-arming)",
                            blank_, MAX_CONSECUTIVE_EMPTY_EXITS));
    if (blank_ >= MAX_CONSECUTIVE_EMPTY_EXITS) {
      s_.log.line("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
      return Pass::Leave;
    }
    if (!s_.ready_file_exists()) {
      s_.log.line("ready file gone after empty poll, exiting");
      return Pass::Leave;
    }
    return Pass::Next;
  }
  blank_ = 0;
  s_.log.line(fmt::format("poll returned {} bytes", out.size()));

  if (is_init_signoff_envelope(out)) {
    final_session(s_, out);
    return Pass::Leave;
  }
  if (handle_fire_echo_commune_arm(s_, out)) return Pass::Next;
  switch (handle_file_drop_arm(s_, out)) {
    case FileDropOutcome::Continue: return Pass::Next;
    case FileDropOutcome::BreakLoop:
      s_.log.line("file_drop signoff teardown \u2014 breaking inner-poll loop");
      return Pass::Leave;
    case FileDropOutcome::Miss: break;
  }
  switch (pulse_gate(out, polled.maintenance, !polled.held_rows.empty(), s_.pulse_psyche)) {
    case PulseGate::MaintenanceWake:
      s_.log.line("[PULSE] maintenance wake (no pulse period) \u2014 checks re-run, no resume");
      return Pass::Next;
    case PulseGate::PulsePsycheOff:
      s_.log.line("[PULSE] pulse-psyche=off \u2014 skipping resume; echo gate fires next iteration");
      return Pass::Next;
    case PulseGate::Resume: break;
  }
  const bool pulse_wake = is_pulse_wake(out);
  int exit_code = -1;
  const std::optional<std::string> answer = resume_session_checked(s_, out, exit_code);
  if (platform::stop_requested()) return Pass::Stop;
  if (pulse_wake && !answer) s_.log.line(fmt::format("[PULSE] no answer to PULSE_TRIGGER (exit={})", exit_code));
  if (answer) deliver_markers(s_, out, *answer);
  return s_.ready_file_exists() ? Pass::Next : Pass::Leave;
}

bool Loop::hand_over(const fs::path& target, std::string_view found_line, std::string_view failed_line) {
  s_.log.line(fmt::format(fmt::runtime(found_line), platform::utf8_of(target)));
  if (perform_wrapper_handoff(s_, target)) return true;
  s_.log.line(failed_line);
  return false;
}

void Loop::settle(const std::vector<std::int64_t>& rows) {
  if (rows.empty()) return;
  for (int attempt = 0; attempt < MARK_ATTEMPTS; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(MARK_PAUSE);
    if (auto marked = mark_delivered_at(s_.perch, rows)) {
      for (std::int64_t row : rows) unsettled_.erase(row);
      return;
    } else if (attempt + 1 == MARK_ATTEMPTS) {
      s_.log.line(fmt::format("could not mark spool rows delivered ({}); trying again before the next poll",
                              marked.error().message));
    }
  }
  unsettled_.insert(rows.begin(), rows.end());
}

void Loop::retry_unsettled() {
  if (unsettled_.empty()) return;
  const std::vector<std::int64_t> rows(unsettled_.begin(), unsettled_.end());
  if (mark_delivered_at(s_.perch, rows)) unsettled_.clear();
}

}  // namespace

PulseGate pulse_gate(std::string_view output, bool maintenance_poll, bool carried_message, bool pulse_psyche) {
  if (!is_pulse_wake(output)) return PulseGate::Resume;
  if (maintenance_poll && !carried_message) return PulseGate::MaintenanceWake;
  return pulse_psyche ? PulseGate::Resume : PulseGate::PulsePsycheOff;
}

PerchId reply_target(std::string_view output, const PerchId& self_id, const PerchId& psyche_id) {
  // The sender named in the frame's event line: a perch id, or the Self.
  auto from = parse_event_from_attr(output);
  if (from && *from != psyche_id)
    if (auto valid = validate_perch_id(*from)) return std::move(*valid);
  return self_id;
}

void deliver_markers(const WrapperState& state, std::string_view output, std::string_view answer) {
  const MarkerScan scan = parse_markers(answer);
  for (const std::string& type : scan.empty) state.log.line(fmt::format("[MARKER] empty {} skipped", type));
  for (const Marker& marker : scan.markers) {
    if (marker.type == "REPLY") {
      const PerchId target = reply_target(output, state.self_id, state.psyche_id);
      state.log.line(fmt::format("[MARKER] REPLY to {}: {} chars", target, marker.content.size()));
      deliver_marker(state, target, marker.content);
    } else if (marker.type == "NOTIFY") {
      state.log.line(fmt::format("[MARKER] NOTIFY to {}: {} chars", state.self_id, marker.content.size()));
      deliver_marker(state, state.self_id, marker.content);
    } else {
      state.log.line(fmt::format("[MARKER] unknown marker type: {}", marker.type));
    }
  }
}

void drain_stale_init_signoffs(const WrapperState& state, std::int64_t last_stale_row) {
  auto rows = peek_all_at(state.perch);
  if (!rows) return;
  std::vector<std::int64_t> stale;
  for (const SpooledMessage& row : *rows)
    if (row.id <= last_stale_row && is_init_signoff_envelope(row.body)) stale.push_back(row.id);
  if (stale.empty()) return;
  (void)mark_delivered_at(state.perch, stale);
  state.log.line(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", stale.size(), state.psyche_id));
}

void cleanup(const WrapperState& state) {
  if (auto reset = reset_perch_markers(state.perch, state.psyche_id); !reset)
    state.log.line(fmt::format("cleanup: {}", reset.error()));
  // A pid file that names another process belongs to a newer wrapper.
  if (read_wrapper_pid(state.self_id) == platform::current_pid()) {
    if (auto pid_file = wrapper_pid_path(state.self_id)) {
      std::error_code ec;
      fs::remove(*pid_file, ec);
    }
  }
  state.log.line("cleanup done, wrapper exiting");
}

int run(WrapperState& state) { return Loop(state).run(); }

ExitStatus run_psyche_wrapper(const cli::Commands::PsycheWrapper& command) {
  auto self_id = validate_agent_id(command.self_id);
  if (!self_id) {
    const std::string line = "kiv: " + self_id.error().display() + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  auto state = WrapperState::create(
      WrapperArgs{std::move(*self_id), command.period, command.gen, command.session_name, command.pulse_psyche == "1"});
  if (!state) return Err{state.error()};
  platform::install_stop_handlers();
  // Nobody reads a detached wrapper's error output: what it and the code it
  // calls write there goes to its log.
  (void)platform::redirect_standard_error_to_log(state->log.path());
  return run(*state);
}

}  // namespace kiv::wrapper
