#pragma once
// The perch that a spine or touch process serves (`<self>-spine`,
// `<self>-touch`, flat): claimed when the process starts, left when it ends.
//
// One process per perch: the process that holds the presence lock on the
// perch's `ready` is the one that runs. A start looks for that holder and
// takes the lock only when there is none, both under a short exclusive lock
// of the perch's own, so that two starts at once never both find none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/id_validate.hpp"
#include "base/stop.hpp"
#include "live/boot_spine.hpp"
#include "platform/fs.hpp"
#include "registry/records.hpp"

namespace kiv::wrapper {

enum class ClaimOutcome {
  Claimed,  // registered with this process's pid, its presence held
  Taken,    // another process holds the perch
  Failed,   // the perch could not be registered
};

struct PerchClaim {
  ClaimOutcome outcome = ClaimOutcome::Failed;
  std::filesystem::path folder;
  // Claimed: the presence lock (absent where the system gives none; the
  // perch's process is then known by its record alone).
  std::optional<platform::PresenceLock> presence;
  std::uint32_t holder = 0;  // Taken: the process that holds it
  std::string error;         // Failed: why
};

// Claims the flat perch `id` for this process, its record in `state`.
PerchClaim claim_supervisor_perch(const PerchId& id, PerchState state);

// What a perch left by its ended process looks like: the record's pid
// "BUSY" and its `ready` and markers gone, so that it lists offline and is
// taken for no stale perch. `presence` is let go first.
void leave_supervisor_perch(const std::filesystem::path& folder, const PerchId& id,
                            std::optional<platform::PresenceLock>& presence);

// How a spine or touch process starts: the two ids it was given checked
// (a refusal naming `command` printed when they are not one Self's), the
// stop handlers installed, and its error output sent to the spine's log,
// since nobody reads that of a detached process.
struct SupervisorStart {
  std::optional<SpineIds> ids;  // absent: the process ends with `status`
  std::filesystem::path log;
  ExitStatus status = 1;
};
SupervisorStart start_supervisor(std::string_view command, std::string_view spine_id, std::string_view touch_id);

}  // namespace kiv::wrapper
