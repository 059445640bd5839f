/*
 * Builds the state of one Dazeza wrapper from its checked arguments and, when the process is a
 * handoff successor, from the wrapper-state record its predecessor left. create reads that record
 * once through load_and_delete, takes its session, gen, pulse flag and launch instant, then writes
 * the state straight back with publish_state so the file names the session again. write_state and
 * publish_state send the same record through write_wrapper_state_at, one handing back the failure
 * and the other logging it.
 */
#include "live/wrapper/state.hpp"

#include <fmt/format.h>

#include <system_error>

#include "context/wrapper_state.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "registry/handoff_target.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"

namespace kiv::wrapper {
namespace fs = std::filesystem;

PathResult wrapper_log_path(const AgentId& self_id) {
  return joined(joined(qor_home(), "logs_latest"), fmt::format("psyche-wrapper-{}.log", self_id));
}

Result<WrapperState, Stop> WrapperState::create(const WrapperArgs& args) {
  auto log_path = wrapper_log_path(args.self_id);
  if (!log_path) return Err{log_path.error()};
  std::error_code ec;
  // The error is ignored: a folder that cannot be made only loses the log, since
  // WrapperLog::line's append failures are ignored too.
  fs::create_directories(log_path->parent_path(), ec);

  WrapperState state(args.self_id);
  state.period = args.period;
  state.gen = args.gen;
  state.session_name = args.session_name;
  state.pulse_psyche = args.pulse_psyche;
  state.log = WrapperLog(std::move(*log_path));
  // The fallback applies only when current_executable gives no path.
  state.exe = platform::current_executable().value_or(fs::path("/proc/self/exe"));
  state.last_fresh_launch = std::chrono::steady_clock::now();
  state.gen_start = std::chrono::system_clock::now();
  // Set to the launch instant, so no pause holds back a daily refresh at the start.
  state.refresh_not_before = state.last_fresh_launch;
  auto perch = nested_perch_dir(state.self_id, state.psyche_id);
  if (!perch) return Err{perch.error()};
  state.perch = std::move(*perch);

  // Only the exact value "1" marks a successor; an unset or other value starts cold.
  const bool successor = platform::get_env(WRAPPER_HANDOFF_ENV) == "1";
  // Read once: the children of this wrapper are no successors.
  platform::unset_env(WRAPPER_HANDOFF_ENV);
  if (!successor) return state;
  // A successor continues its predecessor's session; the file is consumed
  // once, so that a damaged one cannot stop every later start.
  auto path = wrapper_state_path_resolved(state.self_id, state.psyche_id);
  // A path that cannot be resolved counts as a missing record. The file is deleted as it is read.
  std::optional<WrapperHandoffState> record = path ? load_and_delete(*path) : std::nullopt;
  // A record without a session has nothing to continue.
  if (!record || record->session_uuid.empty()) {
    state.hydration_note = "HANDOFF: wrapper-state.json missing or malformed, starting cold";
    return state;
  }
  state.session_uuid = record->session_uuid;
  state.gen = record->gen;
  state.pulse_psyche = record->pulse_psyche;
  // The stored epoch becomes an Instant again, so the refresh age keeps counting from the
  // predecessor's launch, not this start.
  state.last_fresh_launch = epoch_to_instant(record->last_fresh_launch_epoch);
  state.hydrated_from_handoff = true;
  // Written back at once because load_and_delete removed the file.
  state.publish_state();
  return state;
}

fs::path program_for_children(const fs::path& exe) {
  std::error_code ec;
  // An exists error sets ec and yields false, so it falls back as if the file were gone.
  if (fs::exists(exe, ec)) return exe;
  return "/proc/self/exe";
}

Result<void, std::error_code> WrapperState::write_state() const {
  const WrapperHandoffState record{session_uuid, gen, instant_to_epoch(last_fresh_launch), pulse_psyche};
  return write_wrapper_state_at(self_id, psyche_id, record);
}

void WrapperState::publish_state() const {
  if (auto written = write_state(); !written)
    log.line(fmt::format("wrapper-state.json write failed: {}", written.error().message()));
}

bool WrapperState::ready_file_exists() const {
  std::error_code ec;
  return fs::exists(ready_file_at(perch), ec);
}

}  // namespace kiv::wrapper
