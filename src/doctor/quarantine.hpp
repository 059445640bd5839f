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

namespace kiv::doctor {

// Moves the database file and its journal files into a new quarantine
// folder named after `name` (made safe for a file name); the folder's name,
// "<unix seconds>-<name>", or why the move failed (nothing is moved then
// but what had moved before the failure, which stays in the folder).
Result<std::string, std::string> quarantine_database(const std::filesystem::path& file, std::string_view name);

// Whether the spool of a perch folder must be kept before the folder goes:
// it holds pending rows, or it is there and does not read.
bool spool_needs_keeping(const std::filesystem::path& perch);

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
