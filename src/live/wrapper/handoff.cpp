#include "live/wrapper/handoff.hpp"

#include <fmt/format.h>

#include "args/commands.hpp"
#include "platform/atomic_write.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "registry/handoff_target.hpp"
#include "registry/perch_files.hpp"

namespace kiv::wrapper {

std::vector<std::string> successor_args(const WrapperState& state) {
  return cli::psyche_wrapper_args(state.self_id, state.period, state.gen, state.session_name, state.pulse_psyche);
}

bool perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target) {
  // Before anything of the new program runs, so that it finds the session.
  if (auto written = state.write_state(); !written)
    state.log.line(fmt::format("HANDOFF wrapper: state write failed: {}", written.error().message()));

  platform::ChildSpec spec;
  spec.program = platform::utf8_of(target);
  spec.args = successor_args(state);
  // Our environment, the marker set on top (replacing one already there).
  spec.env = {{std::string(WRAPPER_HANDOFF_ENV), "1"}};
  set_no_window(spec);
  auto pid = platform::spawn_detached(spec, std::nullopt);
  if (!pid) {
    state.log.line("HANDOFF wrapper: spawn_detached returned err: " + spawn_error_detail(pid.error()));
    return false;
  }
  // Health checks tell a wrapper between two polls from a dead one by this
  // file: it must name the successor before this process is gone.
  auto pid_file = wrapper_pid_path(state.self_id);
  if (!pid_file) {
    state.log.line(fmt::format("HANDOFF wrapper: failed to update pid file: {}", pid_file.error().message));
  } else if (auto written = atomic_write_string(*pid_file, std::to_string(*pid)); !written) {
    state.log.line(fmt::format("HANDOFF wrapper: failed to update pid file {}: {}", platform::utf8_of(*pid_file),
                               written.error().message()));
  }
  state.log.line(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
  return true;
}

}  // namespace kiv::wrapper
