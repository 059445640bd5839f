#pragma once
// The `stop` and `reboot` commands.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "args/commands.hpp"
#include "base/stop.hpp"

namespace kiv {

// What became of the process a perch record names as its listener.
enum class ListenerEnd {
  NoPid,           // the record names no single process ("BUSY", none, 0, too large)
  SelfOrAncestor,  // this process or one it runs under: never ended
  NotListener,     // not the perch's listener (ended since, or the pid reused)
  Stopped,
};
struct ListenerStop {
  ListenerEnd end = ListenerEnd::NoPid;
  std::uint32_t pid = 0;  // the pid on record, when there is one
};

// Ends the process the perch record in `perch` names, when it is this
// program's listener of that perch (the folder's name): asked to end, forced
// after a grace.
ListenerStop end_listener(const std::filesystem::path& perch);

// Ends the perch's listener and clears its markers and inbox files; says
// "STOPPED:<id>" once they are gone, else "kiv <command>: could not stop …"
// and returns 1.
int stop_perch(std::string_view command, const std::filesystem::path& perch, std::string_view id);

// `stop ID`: ends the perch's listener process (the numeric pid of its
// record) and clears its markers and inbox files, keeping its record and
// spool, so that it lists offline and messages wait in its spool. `stop
// --all`: the same for every online perch. One status line "STOPPED:<id>"
// each. Exit 1 for an invalid or unknown id, or for neither or both of an
// id and --all.
ExitStatus run_stop(const cli::Commands::Stop& command);

// `reboot ID`: ends the perch's listener process but keeps the perch
// registered (its `ready` stays, so messages wait in its spool meanwhile),
// and prints on standard output the command line that starts its listener
// again; a Dazeza's wrapper starts the next one itself. Exit 1 for a
// missing, invalid or unknown id.
ExitStatus run_reboot(const cli::Commands::Reboot& command);

}  // namespace kiv
