#include "live/boot_spine.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "commands/report.hpp"
#include "live/self_id.hpp"
#include "live/start.hpp"
#include "platform/atomic_write.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view COMMAND = "live boot-spine";
constexpr std::string_view SPINE_SUFFIX = "-spine";

// The holder of the presence lock on a perch's `ready`.
std::optional<std::uint32_t> presence_holder(const PerchId& id) {
  auto folder = perch_dir(id);
  if (!folder) return std::nullopt;
  return platform::lock_holder(ready_file_at(*folder));
}

}  // namespace

SpineIds spine_ids_of(const AgentId& self) { return {self, psyche_id_of(self), spine_id_of(self), touch_id_of(self)}; }

std::optional<SpineIds> parse_spine_ids(std::string_view spine_id, std::string_view touch_id) {
  if (spine_id.size() <= SPINE_SUFFIX.size() || !spine_id.ends_with(SPINE_SUFFIX)) return std::nullopt;
  auto self = validate_agent_id(spine_id.substr(0, spine_id.size() - SPINE_SUFFIX.size()));
  if (!self || perch_path::classify(*self) != PerchKind::Self_) return std::nullopt;
  SpineIds ids = spine_ids_of(*self);
  if (ids.touch != touch_id) return std::nullopt;
  return ids;
}

PathResult spine_log_path(const AgentId& self) { return joined(logs_dir(), fmt::format("spine-{}.log", self.str())); }

std::optional<std::uint32_t> running_spine_pid(const SpineIds& ids) {
  if (auto holder = presence_holder(ids.spine)) return holder;
  auto pid_file = spine_pid_path(ids.self);
  if (!pid_file) return std::nullopt;
  auto pid = read_pid_file(*pid_file);
  if (!pid || !platform::is_own_process(*pid, SPINE_SUBCOMMAND, ids.spine)) return std::nullopt;
  return pid;
}

void stop_spine(const AgentId& self) {
  const SpineIds ids = spine_ids_of(self);
  auto pid_file = spine_pid_path(self);
  // The pid file names the spine, and the lock on its perch's `ready` names
  // it too (the file may name one that lost the perch to another start).
  std::set<std::uint32_t> spines;
  if (pid_file)
    if (auto pid = read_pid_file(*pid_file)) spines.insert(*pid);
  if (auto holder = presence_holder(ids.spine)) spines.insert(*holder);
  for (std::uint32_t pid : spines) (void)platform::stop_own_process(pid, SPINE_SUBCOMMAND, ids.spine, WRAPPER_STOP_GRACE);
  // A spine ends its touch; one forced to end leaves it to its death signal,
  // which a touch that outlived it (on Windows) does not get.
  if (auto holder = presence_holder(ids.touch))
    (void)platform::stop_own_process(*holder, TOUCH_SUBCOMMAND, ids.spine, WRAPPER_STOP_GRACE);
  if (pid_file) {
    std::error_code ec;
    fs::remove(*pid_file, ec);
  }
}

ExitStatus run_live_boot_spine(const cli::LiveCommands::BootSpine& command) {
  // The id becomes perch ids, file names and the spine's arguments.
  auto self = validate_agent_id(command.id);
  if (!self || perch_path::classify(*self) != PerchKind::Self_) return refuse_invalid_id(command.id);
  auto program = own_program(COMMAND);
  if (!program) return program.error();
  if (!read_wrapper_pid(*self))
    return command_error(COMMAND, fmt::format("{} has no Dazeza wrapper recorded; start the live agent first with "
                                              "`live start {}`",
                                              *self, *self));
  const SpineIds ids = spine_ids_of(*self);
  if (auto running = running_spine_pid(ids)) {
    kiv_status("\u2714", fmt::format("SPINE:{} (already running, pid {})", *self, *running));
    return 0;
  }
  auto log = spine_log_path(*self);
  if (!log) return stop_with(log.error());
  auto pid_file = spine_pid_path(*self);
  if (!pid_file) return stop_with(pid_file.error());
  relocate_log_file(*log, log->parent_path() / "previous", platform::utf8_of(log->filename()));

  platform::ChildSpec spec{.program = platform::utf8_of(*program),
                           .args = {std::string(SPINE_SUBCOMMAND), ids.spine.str(), ids.touch.str()},
                           .no_window = true};
  auto spawned = platform::spawn_detached(spec, *log);
  if (!spawned)
    return command_error(COMMAND, fmt::format("cannot start the spine of {}: {}", *self,
                                              spawn_error_reason(spawned.error())));
  // The spine writes it again once it holds its perch; written here too, so
  // that a `live stop` at once finds it.
  if (auto written = atomic_write_string(*pid_file, std::to_string(*spawned)); !written)
    kiv_warn(fmt::format("cannot write {}: {} (the spine runs untracked)", platform::utf8_of(*pid_file),
                         written.error().message()));
  kiv_status("\u2714", fmt::format("SPINE:{}", *self));
  return 0;
}

}  // namespace kiv
