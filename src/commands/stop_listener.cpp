/*
 * Carries out the stop and reboot commands by ending the listener process that a perch's record
 * names, after first resolving the perch id to the folder that holds its files. known_perch turns
 * an id into a folder or an exit status, end_listener ends the recorded process, and stop_perch
 * goes on to clear the perch's markers. run_stop does this for one id or for every online perch.
 * run_reboot ends only the listener, keeps the markers, and prints the command that starts the
 * listener again unless a Dazeza wrapper restarts it.
 */
#include "commands/stop_listener.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "base/id_validate.hpp"
#include "commands/report.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "registry/records.hpp"
#include "transport/list_filter.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// How long a listener has to end after the request before it is forced.
constexpr std::chrono::seconds LISTENER_STOP_GRACE{2};

// The folder of a perch id: where the id resolves to, else the flat folder
// of an older layout, whichever holds a record or a `ready`; else what the
// command ends with.
Result<fs::path, ExitStatus> known_perch(std::string_view command, std::string_view id) {
  // An id that fails validation never reaches the file system: its error text becomes the
  // command's error.
  auto valid = validate_perch_id(id);
  if (!valid) return Err{ExitStatus(command_error(command, valid.error().display()))};
  auto kivery = kivery_dir();
  if (!kivery) return Err{stop_with(kivery.error())};
  // The resolved folder is tried first and the flat folder directly under the kivery directory
  // second, so a perch kept in both layouts resolves to the new one.
  auto resolved = perch_path::resolve(*valid, ParentHint::Infer);
  if (!resolved) return Err{ExitStatus(command_error(command, resolved.error().message))};
  // With the error_code overload, exists reports false when a check fails rather than throwing, so
  // an unreadable folder is passed over like one with no files.
  std::error_code ec;
  for (const fs::path& folder : {*resolved, *kivery / valid->str()})
    if (fs::exists(info_file_at(folder), ec) || fs::exists(ready_file_at(folder), ec)) return folder;
  // This is reached only when neither candidate holds a record or a ready file.
  return Err{ExitStatus(command_error(command, "no perch '" + std::string(id) + "'"))};
}

}  // namespace

// Each early return still carries the recorded pid, so callers such as run_reboot can report which
// process was or was not ended.
ListenerStop end_listener(const fs::path& perch) {
  auto pid = get_pid_from_info(perch);
  // A missing pid or one that is not a single process gives the default result, NoPid with pid 0.
  if (!pid || !platform::is_single_process_pid(*pid)) return {};
  // This check comes before any stop, so a command run from inside the listener's own process tree
  // can never end itself or its parents.
  if (platform::is_self_or_ancestor(*pid)) return {ListenerEnd::SelfOrAncestor, *pid};
  // The process is ended only if it is this program's listener subcommand for this perch's folder
  // name, which keeps a reused pid from being killed; it is asked to end first and forced after
  // LISTENER_STOP_GRACE.
  if (!platform::stop_own_process(*pid, LISTENER_SUBCOMMAND, platform::utf8_of(perch.filename()), LISTENER_STOP_GRACE))
    return {ListenerEnd::NotListener, *pid};
  return {ListenerEnd::Stopped, *pid};
}

int stop_perch(std::string_view command, const fs::path& perch, std::string_view id) {
  (void)end_listener(perch);
  if (auto reset = reset_perch_markers(perch, id); !reset)
    return command_error(command, "could not stop " + std::string(id) + ": " + reset.error());
  kiv_status("✖", "STOPPED:" + std::string(id));
  return 0;
}

// Rejects both and neither of an id and --all before touching any perch.
ExitStatus run_stop(const cli::Commands::Stop& command) {
  if (command.all && command.id) return command_error("stop", "give a perch id or --all, not both");
  if (command.all) {
    // Only online perches are collected, the predicate accepts every state, and pending counts are
    // skipped because stopping does not use them.
    auto listing = list_filter::collect(list_filter::ListMode::Online, std::nullopt, [](PerchState) { return true; },
                                        list_filter::PendingCounts::Skipped);
    if (!listing) return stop_with(listing.error());
    int status = 0;
    // One failed perch does not stop the loop: every online perch is tried, and the exit status is
    // 1 if any of them failed.
    for (const auto& row : listing->online)
      if (stop_perch("stop", row.dir, row.id) != 0) status = 1;
    return status;
  }
  if (!command.id) return command_error("stop", "give the id of the perch to stop, or --all");
  auto folder = known_perch("stop", *command.id);
  if (!folder) return folder.error();
  return stop_perch("stop", *folder, *command.id);
}

ExitStatus run_reboot(const cli::Commands::Reboot& command) {
  if (!command.id) return command_error("reboot", "give the id of the agent to reboot");
  const std::string& id = *command.id;
  auto folder = known_perch("reboot", id);
  if (!folder) return folder.error();
  // The record is read before the listener is ended, so an id with an unreadable record leaves its
  // listener running.
  auto record = read_perch_record_at(*folder);
  if (!record) return command_error("reboot", "the perch '" + id + "' has no readable record");

  const ListenerStop ended = end_listener(*folder);
  kiv_status("↻", "REBOOT:" + id +
                      (ended.end == ListenerEnd::Stopped ? " (listener " + std::to_string(ended.pid) + " stopped)"
                                                         : " (no listener was running)"));
  // A Dazeza's wrapper starts the next listener itself, so no command line is printed.
  if (record->state == PerchState::Dazeza) {
    kiv_status("↻", "the Dazeza wrapper starts the next listener of " + id);
    return 0;
  }
  // When the program's own path cannot be found, the bare name "kiv" is printed instead. For
  // example, a Live perch "ab" prints "<program> poll ab listen --live".
  auto program = platform::current_executable();
  std::string line = (program ? platform::utf8_of(*program) : std::string("kiv")) + " poll " + id + " listen" +
                     (record->state == PerchState::Live ? " --live" : "") + "\n";
  // The line is flushed right away so that whatever reads standard output gets it before the
  // process exits.
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv
