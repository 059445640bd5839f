#include "live/wrapper/orphan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>


#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/claude_run.hpp"
#include "live/wrapper/classify.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "store/stamp.hpp"
#include "transport/delivery.hpp"
#include "transport/spool.hpp"

namespace kiv::wrapper {
namespace fs = std::filesystem;
namespace {

// The echo commune's outputs are only counted; past this they are read and
// dropped (and no longer counted).
constexpr std::size_t ORPHAN_OUTPUT_CAP = std::size_t{1} << 20;

// A recorded pid that names one process; 0 and the values that address
// groups name none.
std::optional<platform::Pid> single_process(std::optional<std::uint32_t> pid) {
  if (!pid || !platform::is_single_process_pid(*pid)) return std::nullopt;
  return *pid;
}

bool self_gone(const WrapperState& state) {
  auto folder = perch_dir(state.self_id);
  // Without a home the Self cannot be looked at; it is not taken for gone.
  return folder && !self_alive(*folder);
}

// The Self's own init_signoff, spooled while a turn ran: it came before the
// Self went, and is acted on as the loop would have.
bool run_pending_init_signoff(WrapperState& state) {
  auto rows = peek_all_at(state.perch);
  if (!rows) return false;
  for (const SpooledMessage& row : *rows) {
    if (!is_init_signoff_envelope(row.body)) continue;
    state.log.line("orphan check: INIT_SIGNOFF pending in spool, running final session");
    final_session(state, row.body);
    if (auto marked = mark_delivered_at(state.perch, {row.id}); !marked)
      state.log.line(fmt::format("orphan check: could not mark spool row {} delivered: {}", row.id,
                                 marked.error().message));
    return true;
  }
  return false;
}

void run_orphan_echo_commune(const WrapperState& state) {
  auto uuid = read_self_session_uuid_from_info(state.self_id);
  if (!uuid) {
    state.log.line("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    return;
  }
  state.log.line(fmt::format("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (timeout {}s)",
                             ORPHAN_ECHO_COMMUNE_TIMEOUT.count()));
  const std::vector<std::string> args = build_orphan_fire_args(*uuid, state.self_id, state.psyche_id);
  state.log.line(fmt::format("[ECHO-FIRE] orphan-path: argv={}", fmt::join(args, " ")));
  const DispatchOutcome outcome = dispatch_orphan_fire(state.program_for_children(), args);
  if (const auto* captured = std::get_if<Captured>(&outcome)) {
    state.log.line(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}",
                               captured->exit_code, captured->stdout_bytes, captured->stderr_bytes));
  } else {
    state.log.line(fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}", std::get<SpawnFailed>(outcome).error));
  }
}

void deliver_orphan_init_signoff(const WrapperState& state) {
  const std::string envelope =
      compose_init_signoff_payload(state.self_id, platform::now_local_iso8601(), stamp(), std::nullopt);
  if (!state.ready_file_exists()) return;
  // Nothing of the delivery may end the wrapper; it reports nothing.
  try {
    deliver_body_anonymous(state.psyche_id, envelope);
  } catch (...) {
  }
}

}  // namespace

bool self_alive(const fs::path& self_perch) {
  std::error_code ec;
  if (!fs::exists(ready_file_at(self_perch), ec)) return false;
  const RecordedPids pids = read_recorded_pids(self_perch);
  if (auto parent = single_process(pids.parent_pid)) return platform::process_exists(*parent);
  if (auto listener = single_process(pids.pid)) return platform::process_exists(*listener);
  return true;
}

std::optional<std::string> read_self_session_uuid_from_info(const AgentId& self_id) {
  auto info = read_perch_record(self_id);
  if (!info || info->session_id.empty()) return std::nullopt;
  // It becomes a child's positional argument: it must not read as an option.
  if (!validate_session_id(info->session_id) || info->session_id.front() == '-') return std::nullopt;
  return std::move(info->session_id);
}

std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid, const AgentId& self_id,
                                                const PerchId& psyche_id) {
  return cli::echo_commune_args(session_uuid, self_id, psyche_id, true, false, std::nullopt);
}

DispatchOutcome dispatch_orphan_fire(const fs::path& exe, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
  platform::ChildSpec spec;
  spec.program = platform::utf8_of(exe);
  spec.args = args;
  spec.timeout = timeout;
  spec.parent_death_signal = true;
  spec.stop_on_request = true;
  spec.max_out_bytes = ORPHAN_OUTPUT_CAP;
  spec.max_err_bytes = ORPHAN_OUTPUT_CAP;
  set_no_window(spec);
  auto run = platform::run_child(spec);
  if (!run) {
    return SpawnFailed{spawn_error_detail(run.error())};
  }
  const int code = run->timed_out || run->stopped ? -1 : run->exit_code;
  return Captured{code, run->out.size(), run->err.size()};
}

bool check_orphan(WrapperState& state) {
  if (!self_gone(state)) return false;
  if (run_pending_init_signoff(state)) return true;
  run_orphan_echo_commune(state);
  state.log.line(
      "Self parent session is gone (orphan detected via parent_pid), entering grace period before INIT_SIGNOFF");
  // A stop request ends the wait; the loop then ends on it, not as an orphan.
  if (!platform::sleep_unless_stopped(ORPHAN_GRACE)) return false;
  if (!self_gone(state)) {
    state.log.line("Self parent recovered during grace period, continuing normally");
    return classify_orphan_return(false);
  }
  state.log.line("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
  deliver_orphan_init_signoff(state);
  return classify_orphan_return(true);
}

}  // namespace kiv::wrapper
