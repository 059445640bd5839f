#pragma once
// sessions.log in an agent's worktree: for each session of the agent's
// Dazeza, when each lifecycle event (boot, pulse, commune, signoff) last
// happened. Rows stay uncommitted until the next generation boots; the seal
// then commits them and empties the file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "store/tracked.hpp"

namespace kiv {

struct SessionEntry {
  std::string ts;            // UTC, YYYY-MM-DDTHH:MM:SSZ
  std::string session_uuid;  // as the caller gave it
  std::string trigger;       // boot, pulse, commune or signoff

  bool operator==(const SessionEntry&) const = default;
};

// {"ts":…,"session_uuid":…,"trigger":…} and a line feed: always one line.
std::string compose_session_line(std::string_view ts, std::string_view session_uuid, std::string_view trigger);
// The rows of a log in file order; lines that are no row are skipped.
std::vector<SessionEntry> parse_session_lines(std::string_view text);
bool validate_trigger(std::string_view trigger);

// Records the event: the row of this (uuid, trigger) gets the current time,
// or a new row is added at the end. Never commits.
Result<void, TrackedError> append_session_entry(const AgentId& agent_id, std::string_view session_uuid,
                                                std::string_view trigger);
// Commits the log's rows as "sessions: <id> seal gen <gen>" and empties the
// file; nothing happens for a missing or blank log.
Result<void, TrackedError> seal_and_rotate(const AgentId& agent_id, std::uint32_t generation);

}  // namespace kiv
