#pragma once
// A project's list of the live agents used in it: ".claude/LIVE_AGENT_IDS.json"
// in the project folder, each id with the UTC time of its last activity here,
// and the id last started or revived here. The agent picker reads it by
// recency; live start, session resume and commune bump it.
//
// Files of the first format (bare id strings, no "version") are read; every
// file written has the second format. No lock is taken: two bumps at the same
// moment may lose one change, but a reader never sees a half-written file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace kiv {

struct AgentEntry {
  std::string id;
  std::string last_active;  // "%Y-%m-%dT%H:%M:%SZ" when written here
  bool operator==(const AgentEntry&) const = default;
};

struct LiveAgentIds {
  std::vector<AgentEntry> ids;  // file order; a new id goes to the end
  std::string last_used;        // empty when no id was started or revived
  std::uint32_t version = 2;    // as read (1 when the file has none)
  bool operator==(const LiveAgentIds&) const = default;
};

// What happened to an agent; the kinds below Reattach also make it last used.
enum class BumpKind : std::uint8_t { Start = 0, Revive = 1, Reattach = 2, Commune = 3, EchoCommune = 4 };

namespace agent_ids {

// Never fails: a missing, unreadable or non-UTF-8 file reads as the empty
// list; text that is not JSON too, after the line
// "[agent_ids] malformed JSON at <path>: <error> — treating as empty".
LiveAgentIds read_from(const std::filesystem::path& path);

// The list in a parsed document (either format); entries without a time of
// their own get `file_time`. Elements that hold no id are dropped.
LiveAgentIds from_document(const json::Json& doc, const std::string& file_time);
// Creates the missing parent folders, then replaces the file atomically with
// the second format (pretty-printed, "version" 2).
Result<void, std::error_code> write_to(const std::filesystem::path& path, const LiveAgentIds& list);

// Sets the id's time to now (the first entry of that id, else a new entry at
// the end) and, for Start and Revive, makes it last used; a write failure is
// dropped. The id is stored as given.
void bump(const std::filesystem::path& path, std::string_view id, BumpKind kind);

// ".claude/LIVE_AGENT_IDS.json", relative to the current folder.
std::filesystem::path local_ids_path();
LiveAgentIds read_local();
void bump_local(std::string_view id, BumpKind kind);

std::string current_iso_utc();
// The file's modification time as UTC text; 1970-01-01T00:00:00Z when it
// cannot be read or lies before 1970.
std::string mtime_iso(const std::filesystem::path& path);

}  // namespace agent_ids

// Seconds since the Unix epoch of an RFC 3339 text; 0 when it is not one.
std::int64_t iso_to_epoch(std::string_view text);

}  // namespace kiv
