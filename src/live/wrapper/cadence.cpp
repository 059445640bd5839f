/*
 * Implements the echo-commune gate. It locates the `.more-done` sentinel copies of the wrapper's
 * Dazeza, picks the one to judge and ages it. It then does nothing, shortens the next poll through
 * state.next_pulse_override, or spawns a detached `_echo-commune` child and deletes both copies.
 * The only state shared with the rest of the wrapper is the WrapperState passed in: its paths and
 * ids to find files, its log, and the override it writes.
 */
#include "live/wrapper/cadence.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "args/commands.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/poll_child.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "registry/perch_files.hpp"

namespace kiv::wrapper {
namespace fs = std::filesystem;
namespace {

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

struct SentinelPaths {
  fs::path nested;
  fs::path flat;
};

// The flat folder is the Dazeza id's own; without a home only the nested
// copy (of the folder the state already holds) is looked at.
SentinelPaths sentinel_paths(const WrapperState& state) {
  // The flat path stays empty when perch_dir fails; pick_fresher_more_done and
  // remove_both_more_done both treat an empty path as no file.
  SentinelPaths paths{state.perch / MORE_DONE_SENTINEL, {}};
  if (auto flat = perch_dir(state.psyche_id)) paths.flat = *flat / MORE_DONE_SENTINEL;
  return paths;
}

}  // namespace

std::optional<Age> sentinel_age(const fs::path& path) {
  auto times = platform::file_times(path);
  if (!times) return std::nullopt;
  const auto since = times->born.value_or(times->modified);
  const auto now = std::chrono::system_clock::now();
  // A time stamp in the future makes the sentinel count as due rather than waiting on a negative
  // age.
  if (since > now) return Age::max();
  return std::chrono::duration_cast<Age>(now - since);
}

EchoFireDecision fire_decision(const fs::path& path, Age window) {
  if (!file_exists(path)) return EchoFireDecision::skip_no_sentinel();
  auto age = sentinel_age(path);
  // Example with the 15-minute window: an age of 16 min fires, and an age of 10 min gives
  // SkipSentinelFresh with 5 min remaining. Unreadable times fire too, so a sentinel of unknown
  // age is never held back.
  if (!age || *age >= window) return EchoFireDecision::fire();
  return EchoFireDecision::skip_fresh(window - *age);
}

bool should_fire(const fs::path& path, Age window) {
  return fire_decision(path, window).kind == EchoFireDecision::Kind::Fire;
}

std::optional<fs::path> pick_fresher_more_done(const fs::path& nested, const fs::path& flat) {
  const bool has_nested = file_exists(nested), has_flat = !flat.empty() && file_exists(flat);
  if (!has_nested && !has_flat) return std::nullopt;
  if (!has_flat) return nested;
  if (!has_nested) return flat;
  auto nested_times = platform::file_times(nested);
  auto flat_times = platform::file_times(flat);
  // When either file's times cannot be read, the nested copy is chosen.
  if (nested_times && flat_times && flat_times->modified > nested_times->modified) return flat;
  return nested;
}

void remove_both_more_done(const fs::path& first, const fs::path& second) {
  std::error_code ec;
  if (!first.empty()) fs::remove(first, ec);
  if (!second.empty()) fs::remove(second, ec);
}

void delete_more_done_sentinel(const WrapperState& state) {
  const SentinelPaths paths = sentinel_paths(state);
  remove_both_more_done(paths.nested, paths.flat);
}

std::uint64_t short_pulse_secs(Age remaining, std::uint64_t period) {
  // Example: 30.2 s left rounds up to 31, is raised to the 60 s floor, then capped by
  // poll_wait_secs(period); 400.5 s gives 401 before the cap.
  const auto whole = std::chrono::ceil<std::chrono::seconds>(remaining).count();
  // A zero or negative count becomes 0, which the floor then raises to 60.
  const std::uint64_t secs = whole > 0 ? static_cast<std::uint64_t>(whole) : 0;
  return std::min(std::max(secs, SHORT_PULSE_FLOOR_SECS), poll_wait_secs(period));
}

std::vector<std::string> build_inner_argv(std::string_view session_uuid, const AgentId& self_id,
                                          const PerchId& psyche_id, bool force, bool forward_to_self,
                                          const std::optional<std::string>& source) {
  return cli::echo_commune_args(session_uuid, self_id, psyche_id, force, forward_to_self, source);
}

bool fire_echo_commune_inner(const WrapperState& state, std::string_view session_uuid, bool force,
                             bool forward_to_self, const std::optional<std::string>& source) {
  platform::ChildSpec spec;
  spec.program = platform::utf8_of(state.program_for_children());
  spec.args = build_inner_argv(session_uuid, state.self_id, state.psyche_id, force, forward_to_self, source);
  set_no_window(spec);
  // The pid comes back without waiting for the child, so the pass continues while it runs.
  auto pid = platform::spawn_detached(spec, std::nullopt);
  if (!pid) {
    state.log.line(fmt::format("[ECHO-FIRE] spawn FAILED: {} argv={}", spawn_error_detail(pid.error()),
                               fmt::join(spec.args, " ")));
    return false;
  }
  state.log.line(fmt::format("[ECHO-FIRE] spawned pid={} argv={}", *pid, fmt::join(spec.args, " ")));
  return true;
}

void fire_echo_commune_if_due(WrapperState& state) {
  const SentinelPaths paths = sentinel_paths(state);
  auto chosen = pick_fresher_more_done(paths.nested, paths.flat);
  if (!chosen) return;
  const EchoFireDecision decision = fire_decision(*chosen, ECHO_COMMUNE_WINDOW);
  switch (decision.kind) {
    // Reached when the chosen copy vanished between the choice and the decision.
    case EchoFireDecision::Kind::SkipNoSentinel: return;
    case EchoFireDecision::Kind::SkipSentinelFresh:
      // No removal here: the sentinel must stay so that the next pass can age it again.
      state.next_pulse_override = short_pulse_secs(decision.remaining, state.period);
      return;
    case EchoFireDecision::Kind::Fire: break;
  }
  // The Self's session uuid is read only once the sentinel is due. The spawned child gets force,
  // forward_to_self and source all off.
  auto uuid = read_self_session_uuid_from_info(state.self_id);
  if (!uuid) {
    // Nothing could ever be summarised: a sentinel kept would be judged due
    // on every pass.
    state.log.line("[ECHO-FIRE] cadence: no Self session_id; sentinel removed");
    remove_both_more_done(paths.nested, paths.flat);
    return;
  }
  // A child that did not start leaves the sentinel for the next pass.
  if (fire_echo_commune_inner(state, *uuid, false, false, std::nullopt))
    remove_both_more_done(paths.nested, paths.flat);
}

}  // namespace kiv::wrapper
