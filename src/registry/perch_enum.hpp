#pragma once
// Every perch on the machine, and the sweep of a Self's orphaned workers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop.hpp"
#include "registry/records.hpp"

namespace kiv {

struct PerchEntry {
  std::string id;              // the folder's own name
  std::filesystem::path path;  // the perch folder
  InfoJson info;
};

inline constexpr std::uint64_t ORPHAN_GRACE_SECS = 30;
inline constexpr std::uint64_t LIST_ORPHAN_GRACE_SECS = 60;

// The folders directly inside `dir` (links followed), in listing order;
// unreadable entries are skipped and a failed listing gives none.
std::vector<std::filesystem::path> child_folders(const std::filesystem::path& dir);

// Every folder directly in `kivery`, each followed at once by the folders
// in its `nested` folder, in listing order; nothing read but the listings.
std::vector<std::filesystem::path> perch_folder_candidates(const std::filesystem::path& kivery);

// Flat perches and, one level down, the perches in each `nested` folder,
// each whose record reads; a nested copy of an id wins over a flat one.
Result<std::vector<PerchEntry>, Stop> enumerate_perches();

// The folder unchanged for at least `secs`; a time that cannot be read, or
// one in the future, proves nothing and does not hold the folder back.
bool unchanged_for(const std::filesystem::path& folder, std::uint64_t secs);

// A folder with an info.json, or one unchanged for the grace, may go.
bool safe_to_remove(const std::filesystem::path& perch_folder);

// The graces, overridable per thread (for tests and callers that know better).
std::uint64_t orphan_grace_secs();
void set_orphan_grace_override(std::optional<std::uint64_t> secs);
std::uint64_t list_orphan_grace_secs();
void set_list_orphan_grace_override(std::optional<std::uint64_t> secs);

// Removes the Self's offline worker perches (nested, and legacy flat ones);
// returns how many folders went.
Result<std::uint32_t, Stop> sweep_own_orphaned_workers(std::string_view self_id);

}  // namespace kiv
