/*
 * Takes a Self's live agent down in a fixed order: spine, wrapper process, wrapper pid file,
 * Dazeza markers, then the Self's perch through stop_perch. has_live_agent decides whether a
 * single id has anything left to stop, and live_selves gathers the `--all` set from flat live
 * perches and wrapper pid files, both kept only when classified as a Self. Each step that fails
 * ends that Self's stop with a "could not stop" error and exit 1, leaving the later steps undone.
 */
#include "live/live_stop.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <set>
#include <string>

#include "base/id_validate.hpp"
#include "commands/report.hpp"
#include "commands/stop_listener.hpp"
#include "live/boot_spine.hpp"
#include "live/self_id.hpp"
#include "live/start.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Either marker is enough, so a perch with only one of its two files still counts as held.
bool holds_perch(const fs::path& folder) {
  return platform::entry_exists(info_file_at(folder)) || platform::entry_exists(ready_file_at(folder));
}

// Anything of the Self's live agent is there to stop: its perch, its
// Dazeza's, or its wrapper's or spine's pid file.
bool has_live_agent(const AgentId& self_id) {
  // A path that cannot be resolved counts as nothing there, so this gives false rather than an
  // error.
  auto self = perch_dir(self_id);
  auto dazeza = nested_perch_dir(self_id, psyche_id_of(self_id));
  auto pid_file = wrapper_pid_path(self_id);
  auto spine_file = spine_pid_path(self_id);
  return (self && holds_perch(*self)) || (dazeza && holds_perch(*dazeza)) ||
         (pid_file && platform::entry_exists(*pid_file)) || (spine_file && platform::entry_exists(*spine_file));
}

// The Selves of `--all`: flat perches in state `live`, and the owners of
// wrapper pid files.
Result<std::set<AgentId>, Stop> live_selves() {
  auto kivery = kivery_dir();
  if (!kivery) return Err{kivery.error()};
  auto status = status_dir();
  if (!status) return Err{status.error()};
  auto perches = enumerate_perches();
  if (!perches) return Err{perches.error()};
  std::set<AgentId> selves;
  for (const PerchEntry& perch : *perches) {
    // Only live perches directly under the kivery folder count: kivery/scout is taken, a nested
    // perch whose parent is another folder is not.
    if (perch.info.state != PerchState::Live || perch.path.parent_path() != *kivery) continue;
    auto self = validate_agent_id(perch.id);
    // Ids that validate but are not of the Self kind are skipped.
    if (self && perch_path::classify(*self) == PerchKind::Self_) selves.insert(std::move(*self));
  }
  // The set merges both sources, so a Self with a live perch and a pid file is stopped once.
  for (AgentId& self : selves_with_wrapper_pid_files(*status))
    if (perch_path::classify(self) == PerchKind::Self_) selves.insert(std::move(self));
  return selves;
}

}  // namespace

int stop_live_agent(std::string_view command, const AgentId& self_id) {
  const PerchId psyche_id = psyche_id_of(self_id);
  auto self = perch_dir(self_id);
  auto dazeza = nested_perch_dir(self_id, psyche_id);
  auto pid_file = wrapper_pid_path(self_id);
  // All three paths are needed before anything is touched, so a missing home folder never leaves a
  // Self half stopped.
  if (!self || !dazeza || !pid_file)
    return command_error(command, fmt::format("could not stop {}: the home folder cannot be had", self_id));
  // The spine first: its touch would take the wrapper's end for a death.
  stop_spine(self_id);
  // Only this Self's wrapper is ended: a pid the system gave to another
  // process since is never signalled.
  if (auto running = running_wrapper_pid(self_id))
    (void)platform::stop_own_process(*running, WRAPPER_SUBCOMMAND, self_id, WRAPPER_STOP_GRACE);
  std::error_code ec;
  fs::remove(*pid_file, ec);
  // A pid file already gone is not an error, so stopping an agent whose wrapper left no file still
  // goes on.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return command_error(command, fmt::format("could not stop {}: could not remove {}: {}", self_id,
                                              platform::utf8_of(*pid_file), ec.message()));
  // The Dazeza's markers are cleared before the Self's perch; if this fails the Self's perch is
  // left as it was.
  if (auto reset = reset_perch_markers(*dazeza, psyche_id); !reset)
    return command_error(command, fmt::format("could not stop {}: {}", self_id, reset.error()));
  return stop_perch(command, *self, self_id);
}

ExitStatus run_live_stop(const cli::LiveCommands::Stop& command) {
  if (command.all && command.id) return command_error("live stop", "give a Self's id or --all, not both");
  if (command.all) {
    auto selves = live_selves();
    if (!selves) return stop_with(selves.error());
    int status = 0;
    // Every Self gets its attempt even after a failure; an empty set exits 0.
    for (const AgentId& self : *selves)
      if (stop_live_agent("live stop", self) != 0) status = 1;
    return status;
  }
  if (!command.id) return command_error("live stop", "give the id of the live agent to stop, or --all");
  auto id = validate_agent_id(*command.id);
  if (!id || perch_path::classify(*id) != PerchKind::Self_) return refuse_invalid_id(*command.id);
  // Checked first so that a home folder that cannot be had shows its own Stop, not "no perch".
  if (auto kivery = kivery_dir(); !kivery) return stop_with(kivery.error());
  if (!has_live_agent(*id)) return command_error("live stop", "no perch '" + id->str() + "'");
  return stop_live_agent("live stop", *id);
}

}  // namespace kiv
