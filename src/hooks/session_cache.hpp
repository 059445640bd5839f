#pragma once
// The session cache: the fast path from a Claude Code session id to the Self
// perch that session runs, kept in kivery/.session-cache. Lines
// "<session id>\t<perch id>", newest last, at most SESSION_CACHE_MAX_ENTRIES.
// An entry is only a hint: it counts while that perch's record still carries
// the session id, its `ready` file stands and it is in a Self state, so a
// stale line, a deleted file or one another process rewrote at the same time
// only costs the slower lookup.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/id_validate.hpp"
#include "base/stop.hpp"
#include "registry/home.hpp"
#include "registry/records.hpp"

namespace kiv {

inline constexpr std::size_t SESSION_CACHE_MAX_ENTRIES = 256;

// kivery/.session-cache (the kivery folder made when missing).
PathResult session_cache_path();

// Removes the cache; a missing file or a failed removal is no failure, only a
// home that cannot be had is.
Result<void, Stop> clear_session_cache();

// A state a Self's own perch may be in: none of psyche, spine, touch.
bool is_self_state(PerchState state);
// A perch the session lookups may answer with: its `ready` file stands and
// its state is a Self's (is_self_state).
bool is_self_perch(const fs::path& perch_folder, const InfoJson& record);

// The perch of the newest entry for `session_id` that still counts; absent
// when none does (or the id is no safe session id).
Result<std::optional<PerchId>, Stop> cached_perch_for_session(std::string_view session_id);

// Records `perch_id` as the perch of `session_id`: any older entry of that
// session goes, the new one is appended and the oldest beyond the bound
// drop. A session id that is not well formed is not recorded; a failed write
// is ignored (the cache is only a hint).
Result<void, Stop> remember_session(std::string_view session_id, const PerchId& perch_id);

}  // namespace kiv
