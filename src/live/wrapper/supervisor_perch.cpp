/*
 * Claims, leaves and starts the flat perch of a spine or touch process. A claim takes a short
 * per-perch file lock, looks for a holder of the `ready` presence lock, and only when none is
 * found registers its own pid and takes the presence. Leaving drops the presence before marking
 * the record busy and resetting markers.
 */
#include "live/wrapper/supervisor_perch.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/text.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"

namespace kiv::wrapper {
namespace fs = std::filesystem;
namespace {

// Held only while a start looks for a holder and takes the presence.
constexpr std::string_view CLAIM_LOCK_FILE = ".claim-lock";
// A start that cannot get the claim lock within this time fails with a "cannot lock" error.
constexpr std::chrono::seconds CLAIM_LOCK_TIMEOUT{5};

}  // namespace

PerchClaim claim_supervisor_perch(const PerchId& id, PerchState state) {
  PerchClaim claim;
  auto folder = perch_dir(id);
  if (!folder) {
    claim.error = folder.error().message;
    return claim;
  }
  claim.folder = *folder;
  std::error_code ec;
  // Failure is ignored here; a missing folder surfaces as the lock failing.
  fs::create_directories(claim.folder, ec);
  auto serial = platform::FileLock::acquire(claim.folder / CLAIM_LOCK_FILE, CLAIM_LOCK_TIMEOUT);
  if (!serial) {
    claim.error = "cannot lock " + platform::utf8_of(claim.folder / CLAIM_LOCK_FILE);
    return claim;
  }
  // The `ready` is looked at before this process registers: a look of its
  // own would drop the lock it takes afterwards.
  if (auto holder = platform::lock_holder(ready_file_at(claim.folder)); holder && *holder != platform::current_pid()) {
    claim.outcome = ClaimOutcome::Taken;
    claim.holder = *holder;
    return claim;
  }
  // Registered as a "listen" perch with this pid and the state the caller gave.
  auto registered = register_perch(
      claim.folder, Registration{id.str(), "listen", PidValue(platform::current_pid()), std::nullopt, state, std::nullopt});
  if (!registered) {
    claim.error = registered.error();
    return claim;
  }
  // Taken while `serial` is still held, so a concurrent start cannot find no holder in between.
  claim.presence = hold_listener_presence(claim.folder);
  claim.outcome = ClaimOutcome::Claimed;
  return claim;
}

void leave_supervisor_perch(const fs::path& folder, const PerchId& id,
                            std::optional<platform::PresenceLock>& presence) {
  // The presence goes first, before the record turns busy and the markers are reset.
  presence.reset();
  mark_info_busy(info_file_at(folder));
  (void)reset_perch_markers(folder, id);
}

SupervisorStart start_supervisor(std::string_view command, std::string_view spine_id, std::string_view touch_id) {
  auto ids = parse_spine_ids(spine_id, touch_id);
  if (!ids) {
    const std::string line = "kiv " + std::string(command) + ": '" + printable(spine_id) + "' and '" +
                             printable(touch_id) + "' are not the spine and touch ids of one Self\n";
    std::fputs(line.c_str(), stderr);
    // The default SupervisorStart leaves ids absent and status 1.
    return {};
  }
  platform::install_stop_handlers();
  auto log_path = spine_log_path(ids->self);
  // A failing log path ends the process with that error's status.
  if (!log_path) return {std::nullopt, {}, Err{log_path.error()}};
  (void)platform::redirect_standard_error_to_log(*log_path);
  return {std::move(ids), *log_path, 0};
}

}  // namespace kiv::wrapper
