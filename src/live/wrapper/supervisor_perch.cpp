#include "live/wrapper/supervisor_perch.hpp"

#include <chrono>
#include <system_error>

#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"

namespace kiv::wrapper {
namespace fs = std::filesystem;
namespace {

// Held only while a start looks for a holder and takes the presence.
constexpr std::string_view CLAIM_LOCK_FILE = ".claim-lock";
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
  auto registered = register_perch(
      claim.folder, Registration{id.str(), "listen", PidValue(platform::current_pid()), std::nullopt, state, std::nullopt});
  if (!registered) {
    claim.error = registered.error();
    return claim;
  }
  claim.presence = hold_listener_presence(claim.folder);
  claim.outcome = ClaimOutcome::Claimed;
  return claim;
}

void leave_supervisor_perch(const fs::path& folder, const PerchId& id,
                            std::optional<platform::PresenceLock>& presence) {
  presence.reset();
  mark_info_busy(info_file_at(folder));
  (void)reset_perch_markers(folder, id);
}

}  // namespace kiv::wrapper
