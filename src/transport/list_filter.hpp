#pragma once
// The perch listing behind `list`, `live list` and `list-working`: a walk of
// the kivery folder that sorts every perch folder into online, offline or
// stale, builds a row for each perch the mode shows, and counts the online
// perches and the orphan folders (no readable record). Rows are grouped
// under their parent for display by `group_by_parent`.
//
// The listing reads; the only file it removes is the `ready` file of a stale
// perch, and it creates no perch folder and no spool file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop.hpp"
#include "registry/records.hpp"

namespace kiv::list_filter {

namespace fs = std::filesystem;

enum class ListMode : std::uint8_t { Online = 0, All = 1, Offline = 2 };

// `--offline` wins over `--all`.
ListMode from_flags(bool all, bool offline);
bool shows_online(ListMode mode);
bool shows_offline(ListMode mode);
std::string_view mode_name(ListMode mode);  // "Online", "All", "Offline"

inline constexpr std::string_view STALE_SUFFIX = " (stale->offline)";

struct ListedPerch {
  std::string id{};         // the folder's name, lossy UTF-8
  std::string info_dump{};  // info.json trimmed; empty when unreadable
  std::optional<PerchState> state{};  // when info.json reads as a perch record
  std::string suffix{};     // empty, or STALE_SUFFIX
  fs::path dir{};           // the perch folder
  bool nested = false;      // in another perch's `nested` folder
  // For a nested one, that perch's id, when its folder's name is UTF-8.
  std::optional<std::string> parent_id{};
  // Absent when the spool is there but cannot be read; `pending_error`
  // then says why.
  std::optional<std::uint64_t> pending = 0;
  std::string pending_error{};
  bool online = false;
};

struct PerchListing {
  std::vector<ListedPerch> online{};
  std::vector<ListedPerch> offline{};  // offline and stale rows
  std::size_t online_count = 0;        // before the mode and `here` select rows
  std::size_t orphan_count = 0;
};

struct PerchGroup {
  ListedPerch perch{};
  std::vector<ListedPerch> children{};
};

struct GroupedPerches {
  std::vector<PerchGroup> groups{};
  std::vector<ListedPerch> orphans{};  // nested rows whose parent has no row
};

using StateFilter = std::function<bool(PerchState)>;

// Whether rows carry their pending count. Counting opens each listed perch's
// spool, by far the dearest step of a listing, so callers that never show
// the count skip it and their rows hold 0. A spool that is there but cannot
// be read has no count (never a 0 that would pass for an empty one).
enum class PendingCounts { Counted, Skipped };

// `here` absent or empty filters nothing; with names, a perch passes when the
// project history of its flat record names one of them. The state filter is
// asked only about folders whose info.json reads as a perch record.
Result<PerchListing, Stop> collect(ListMode mode, const std::optional<std::vector<std::string>>& here,
                                   const StateFilter& state_filter, PendingCounts pending = PendingCounts::Counted);

GroupedPerches group_by_parent(std::vector<ListedPerch> rows);

// Where a row stands in the printed listing: a top-level row that heads its
// group, a nested row under the group of its parent, or a nested row whose
// parent has no row (after every group).
enum class RowPlace : std::uint8_t { Group, Child, Orphan };

// A row as stream hands it over; its texts hold during the call only.
struct StreamedRow {
  std::string_view id{};
  std::optional<PerchState> state{};
  std::string_view suffix{};
  bool online = false;
  RowPlace place = RowPlace::Group;
  // For a nested row, the id of the perch it is in, when UTF-8.
  std::optional<std::string_view> parent_id{};
  // With the pending counts only: the dump, and the count or why there is
  // none.
  std::string_view info_dump{};
  std::optional<std::uint64_t> pending = 0;
  std::string_view pending_error{};
};

struct ListingCounts {
  std::size_t online_count = 0;
  std::size_t orphan_count = 0;
};

using RowSink = std::function<void(const StreamedRow&)>;

// The rows of collect, arranged as group_by_parent arranges its online rows
// followed by its offline ones, each handed to `sink` in that order. Only
// the folders' names and small rows are held meanwhile (and the dumps, when
// the pending counts are taken), so that a large home is listed in little
// memory.
Result<ListingCounts, Stop> stream(ListMode mode, const std::optional<std::vector<std::string>>& here,
                                   const StateFilter& state_filter, PendingCounts pending, const RowSink& sink);

// The path's parent folder is named "nested".
bool is_nested_perch(const fs::path& path);
// The name of the path's grandparent folder (a nested perch's parent id).
std::optional<std::string> nested_parent_id(const fs::path& path);

enum class PerchClass { Online, Offline, Stale };

// The class of one perch folder, by its files and recorded pids alone; reads
// only (the stale clean-up is collect's).
PerchClass classify_perch(const fs::path& dir, std::string_view id);

}  // namespace kiv::list_filter
