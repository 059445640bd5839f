#include "live/start.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <system_error>

#include "args/commands.hpp"
#include "base/event_escape.hpp"
#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "context/wrapper_state.hpp"
#include "live/context_payload.hpp"
#include "live/psyche_status.hpp"
#include "live/sync_offer.hpp"
#include "live/self_id.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "registry/handoff_target.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "registry/records.hpp"
#include "store/session_log.hpp"
#include "store/tracked_record.hpp"
#include "transport/agent_ids.hpp"
#include "transport/delivery.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The wrapper started here is told among the processes by the word the
// registry looks for.
static_assert(cli::commands::PsycheWrapper::COMMAND == WRAPPER_SUBCOMMAND);

void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
}

// Removes a file that may be there; true unless one stays.
bool remove_if_there(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return !ec || ec == std::errc::no_such_file_or_directory;
}

// A state file of an earlier session would have the boot booked under that
// session: both copies (nested, and the flat one of the older layout) go
// before the wrapper starts.
void remove_wrapper_state(const AgentId& self_id, const PerchId& psyche_id) {
  for (const fs::path& file : wrapper_state_files(self_id, psyche_id)) (void)remove_if_there(file);
}

// The session a revival may keep: the one wrapper-state.json names, when it
// belongs to the generation the status record holds (a record of another
// generation is no current session).
std::optional<WrapperHandoffState> session_to_keep(const AgentId& self_id, const PerchId& psyche_id,
                                                   const std::optional<PsycheStatus>& status) {
  auto path = wrapper_state_path_resolved(self_id, psyche_id);
  if (!path) return std::nullopt;
  auto state = read_wrapper_state_file(*path);
  if (!state || state->session_uuid.empty() || (status && status->generation != state->gen)) return std::nullopt;
  return state;
}

std::uint32_t next_generation(const AgentId& self_id) {
  auto status = read_psyche_status(self_id);
  if (!status) return 1;
  // The last generation a wrapper's argument can carry stays the last.
  return status->generation == std::numeric_limits<std::uint32_t>::max() ? status->generation
                                                                         : status->generation + 1;
}

}  // namespace

std::vector<fs::path> wrapper_state_files(const AgentId& self_id, const PerchId& psyche_id) {
  std::vector<fs::path> files;
  if (auto nested = wrapper_state_path_at(self_id, psyche_id)) files.push_back(std::move(*nested));
  if (auto flat = perch_dir(psyche_id)) files.push_back(*flat / WRAPPER_STATE_FILE);
  return files;
}

PathResult psyche_wrapper_log_path(const AgentId& self_id) {
  return joined(logs_dir(), fmt::format("psyche-wrapper-{}.log", self_id));
}

std::string psyche_session_name(const AgentId& self_id, std::uint32_t generation, const CivilTime& at) {
  return fmt::format("{}-psyche-{}-{:02}-{:02}", self_id, generation, at.hour, at.minute);
}

void relocate_log_file(const fs::path& source, const fs::path& destination_folder, std::string_view name) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(source, ec)) || ec) return;
  fs::create_directories(destination_folder, ec);  // a failure shows in the copy
  if (!atomic_copy_file(source, destination_folder / platform::path_from_utf8(name))) return;
  // No wrapper of the Self writes it now: a start refuses while one runs,
  // and a revive has ended it.
  (void)atomic_write_string(source, "");
}

BootBooking emit_boot_trigger_after_spawn(const AgentId& self_id, const PerchId& psyche_id,
                                          const std::function<bool()>& wrapper_gone) {
  auto status = read_psyche_status(self_id);
  const std::uint32_t generation = status ? status->generation : 1;
  if (auto sealed = seal_and_rotate(self_id, generation); !sealed)
    print_line(fmt::format("WARNING: sessions log seal failed for {} gen {}: {} (continuing)", self_id, generation,
                           sealed.error().display()));
  auto state = read_wrapper_state_with_retry(self_id, psyche_id, "boot", wrapper_gone);
  if (!state) return wrapper_gone && wrapper_gone() ? BootBooking::WrapperEnded : BootBooking::NoSession;
  if (auto appended = append_session_entry(self_id, state->session_uuid, "boot"); !appended)
    print_line(fmt::format("WARNING: sessions log boot append failed for {}: {} (continuing)", self_id,
                           appended.error().display()));
  (void)bump_tracked_agent_info(self_id, "boot", {}, "");
  return BootBooking::Booked;
}

std::string compose_latent_signoff_envelope(std::string_view self_id, std::string_view written_at,
                                            std::string_view cleared_from, std::string_view text) {
  return fmt::format("<EVENT type=\"latent signoff\" from=\"{}\" written_at=\"{}\" cleared_from=\"{}\">{}</EVENT>",
                     line_attr_escape(self_id), line_attr_escape(written_at), line_attr_escape(cleared_from),
                     event_body_escape(text));
}

void forward_latent_signoff(const AgentId& self_id, const PerchId& psyche_id) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return;
  const fs::path drop = drop_file_path(cwd, self_id, "signoff");
  const std::string shown = to_forward_slash(platform::utf8_of(drop));
  // The project's file: a FIFO or a device there must not hang the start.
  auto text = platform::read_regular_file(drop, MAX_DROP_FILE_BYTES, platform::FinalLink::Follow);
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory)
      print_line(fmt::format("WARNING: leftover signoff drop {} not forwarded: {} (the file stays)", shown,
                             text.error().message()));
    return;
  }
  if (!is_valid_utf8(*text)) {
    print_line(fmt::format("WARNING: leftover signoff drop {} not forwarded: not UTF-8 text (the file stays)", shown));
    return;
  }
  const std::string envelope =
      compose_latent_signoff_envelope(self_id, drop_file_written_time(drop), shown, *text);
  if (DeliveryResult sent = deliver_to_perch(psyche_id, std::nullopt, envelope);
      sent.outcome == DeliveryOutcome::Failed)
    print_line(fmt::format("WARNING: leftover signoff drop {} not forwarded to {}: {} (the file stays)", shown,
                           psyche_id, sent.error));
}

ExitStatus start_live_agent(std::string_view command, const StartRequest& request) {
  const AgentId& id = request.id;
  // Only a Self has a Dazeza.
  if (perch_path::classify(id) != PerchKind::Self_) return refuse_invalid_id(id);
  auto log = psyche_wrapper_log_path(id);
  if (!log) return stop_with(log.error());
  auto pid_file = wrapper_pid_path(id);
  if (!pid_file) return stop_with(pid_file.error());
  const PerchId psyche_id = psyche_id_of(id);
  auto dazeza = nested_perch_dir(id, psyche_id);
  if (!dazeza) return stop_with(dazeza.error());

  // A pid file whose process is not this Self's wrapper (it ended, or its
  // pid went to another process) is stale and is replaced below.
  if (auto running = running_wrapper_pid(id)) {
    if (request.kind != StartKind::Revive)
      return command_error(command, fmt::format("the Dazeza wrapper of {} is running (pid {}); use `live revive {}` "
                                                "to restart it",
                                                id, *running, id));
    (void)platform::stop_own_process(*running, WRAPPER_SUBCOMMAND, id, WRAPPER_STOP_GRACE);
  }

  const std::int64_t now = platform::unix_now();
  const std::optional<PsycheStatus> status = read_psyche_status(id);
  const std::optional<WrapperHandoffState> kept =
      request.keep_session ? session_to_keep(id, psyche_id, status) : std::nullopt;
  std::uint32_t generation = 0;
  std::string session_name;
  if (kept) {
    generation = kept->gen;
    session_name = status ? status->session_name : psyche_session_name(id, generation, platform::local_time(now));
  } else {
    generation = next_generation(id);
    session_name = psyche_session_name(id, generation, platform::local_time(now));
    write_psyche_status(id, PsycheStatus{generation, session_name, platform::local_iso8601_at(now)});
  }

  relocate_log_file(*log, log->parent_path() / "previous", platform::utf8_of(log->filename()));
  if (!kept) remove_wrapper_state(id, psyche_id);
  // The Dazeza is present (its `ready` there) before its wrapper looks: a
  // wrapper that finds no `ready` ends at once.
  if (auto registered =
          register_perch(*dazeza, Registration{psyche_id.str(), "listen", PidValue::text(std::string(BUSY_PID_TEXT)),
                                               std::nullopt, PerchState::Dazeza, std::nullopt});
      !registered)
    return command_error(command, registered.error());

  const std::uint64_t period = request.period.value_or(DEFAULT_WRAPPER_PERIOD_SECS);
  platform::ChildSpec spec{.program = platform::utf8_of(request.program),
                           .args = cli::psyche_wrapper_args(id, period, generation, session_name,
                                                            request.pulse_psyche),
                           .no_window = true};
  // The wrapper then takes the session from wrapper-state.json, as the
  // successor of a handoff does.
  if (kept) spec.env = {{std::string(WRAPPER_HANDOFF_ENV), "1"}};
  auto spawned = platform::spawn_detached(spec, *log);
  if (!spawned)
    return command_error(command, fmt::format("cannot start the Dazeza wrapper of {}: {}", id,
                                              spawn_error_reason(spawned.error())));
  const platform::Pid pid = *spawned;
  if (auto written = atomic_write_string(*pid_file, std::to_string(pid)); !written)
    print_line(fmt::format("WARNING: cannot write {}: {} (the wrapper runs untracked)", platform::utf8_of(*pid_file),
                           written.error().message()));

  // The wrapper is this command's grandchild, adopted and reaped by init, so
  // its pid names no process once it has ended (a pid given to another
  // process at once would only let the wait run its course).
  // A kept session was booked when it began, and its generation sealed.
  const BootBooking booked =
      kept ? BootBooking::Booked
           : emit_boot_trigger_after_spawn(id, psyche_id, [pid] { return !platform::process_exists(pid); });
  if (booked == BootBooking::WrapperEnded)
    return command_error(command, fmt::format("the Dazeza wrapper of {} ended before it published its session (see "
                                              "{})",
                                              id, platform::utf8_of(*log)));
  forward_latent_signoff(id, psyche_id);
  (void)deliver_sync_prompt_to_perch(id);
  agent_ids::bump_local(id, request.kind == StartKind::Revive ? BumpKind::Revive : BumpKind::Start);
  kiv_status("\u2714", fmt::format("LIVE:{} gen {} wrapper {}{}", id, generation, pid, kept ? " (session kept)" : ""));
  return 0;
}

Result<fs::path, ExitStatus> own_program(std::string_view command) {
  auto program = platform::current_executable();
  if (!program) return Err{ExitStatus(command_error(command, "cannot find the program's own file"))};
  return *program;
}

ExitStatus run_live_start(const cli::LiveCommands::Start& command) {
  auto program = own_program("live start");
  if (!program) return program.error();
  // The id becomes folders, file names, a branch and the wrapper's argument.
  auto id = validate_agent_id(command.id);
  if (!id) return refuse_invalid_id(command.id);
  return start_live_agent("live start",
                          {std::move(*id), command.period, command.pulse_psyche, StartKind::Start, *program});
}

ExitStatus run_live_revive(const cli::LiveCommands::Revive& command) {
  auto program = own_program("live revive");
  if (!program) return program.error();
  auto id = validate_agent_id(command.id);
  if (!id) return refuse_invalid_id(command.id);
  return start_live_agent("live revive",
                          {std::move(*id), command.period, command.pulse_psyche, StartKind::Revive, *program});
}

}  // namespace kiv
