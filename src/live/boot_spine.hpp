#pragma once
// The spine of a live agent: a process of its own, `_spine-wrapper <self>-spine
// <self>-touch`, that keeps the Self's Dazeza up. Its child, the touch
// (`_touch-wrapper`, the same two ids), watches the Dazeza's wrapper and
// tells the spine "PSYCHE_DEAD: <self>-psyche" when the wrapper ended without
// being asked to; the spine then starts the wrapper again. `live boot-spine`
// starts the spine, `live stop` ends it before it ends the wrapper.
//
// Both are perches (`<self>-spine`, `<self>-touch`, flat) whose process
// holds the presence lock on the perch's `ready` while it runs: that lock is
// how a second spine, `live boot-spine` and the listings know one runs.

#include <optional>
#include <string_view>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/stop.hpp"
#include "registry/home.hpp"

namespace kiv {

// The ids of one agent's spine: the Self, its Dazeza, its spine and touch.
struct SpineIds {
  AgentId self;
  PerchId psyche;
  PerchId spine;
  PerchId touch;
};

SpineIds spine_ids_of(const AgentId& self);
// The two ids a spine or touch process is given, checked: `<self>-spine` and
// `<self>-touch` of one Self. Absent otherwise.
std::optional<SpineIds> parse_spine_ids(std::string_view spine_id, std::string_view touch_id);

// logs_latest/spine-<self>.log: the log of the spine and of its touch.
PathResult spine_log_path(const AgentId& self);

// The spine of the Self when one runs: the holder of the presence lock on its
// perch's `ready`, else the process its pid file names when that is this
// program's spine of the Self (one just started, before it holds the lock).
std::optional<std::uint32_t> running_spine_pid(const SpineIds& ids);

// Ends the Self's spine, which ends its touch first, and a touch left
// without it; each only when it is this program's process of the agent. Its
// pid file goes. Called before the wrapper is stopped, so that no touch
// takes that stop for a death.
void stop_spine(const AgentId& self);

// `live boot-spine ID`: "INVALID_ID:<id>" for an id that is no Self's
// (nothing made); refused, naming `live start`, while the Self has no
// Dazeza wrapper recorded; else the spine started detached, its pid in
// status/.spine-<id>.pid, and "✔ SPINE:<id>" at once, or
// "✔ SPINE:<id> (already running, pid N)" when one runs.
ExitStatus run_live_boot_spine(const cli::LiveCommands::BootSpine& command);

}  // namespace kiv
