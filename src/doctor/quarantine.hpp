#pragma once
// Keeping what holds messages when the doctor or the session clean-up takes
// a perch folder away: a spool with pending rows, or one that does not open
// (its rows cannot be told), is moved whole (with its -wal and -shm) to
// quarantine/<unix seconds>-<name>/ in the home folder. That folder lies
// outside kivery, so no walk of the perches sees it, and nothing deletes it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "transport/spool.hpp"

namespace kiv::doctor {

// Moves the database file and its journal files into a new quarantine
// folder named after `name` (made safe for a file name); the folder's name,
// "<unix seconds>-<name>", or why the move failed (nothing is moved then
// but what had moved before the failure, which stays in the folder).
Result<std::string, std::string> quarantine_database(const std::filesystem::path& file, std::string_view name);

// What a look finds at a perch folder's spool: nothing, or the check of the
// file, which fails when it does not read. A look `before_acting` takes the
// usual locks (check_spool_locked_at); any other changes nothing at all.
struct SpoolLook {
  bool present = false;
  SpoolResult<SpoolCheck> check = SpoolCheck{};
};
SpoolLook look_at_spool(const std::filesystem::path& perch, bool before_acting);

// Whether a spool must be kept before its folder goes: it does not read,
// SQLite's quick check finds it damaged, or it holds pending rows.
bool must_keep(const SpoolLook& look);

struct FolderRemoval {
  bool removed = false;
  std::vector<std::string> quarantined;  // folders under quarantine/ that took a spool
  std::string error;                     // why the folder stays, when it does
};

// Removes a perch folder with everything in it, after quarantining the
// spools in it (its own and its nested perches') that must be kept. When a
// spool cannot be quarantined the folder stays, and only the markers of the
// perches in it are reset.
FolderRemoval remove_perch_folder(const std::filesystem::path& folder);

// " -- spool moved to quarantine/<a>, quarantine/<b>", or nothing.
std::string quarantine_note(const std::vector<std::string>& folders);

}  // namespace kiv::doctor
