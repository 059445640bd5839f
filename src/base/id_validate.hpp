#pragma once
// Checks on ids and names that come from outside before they become a folder,
// a file name, a branch or a child's argument.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kiv {

inline constexpr size_t MAX_AGENT_ID_BYTES = 64;

struct InvalidAgentId {
  std::string id;
  // "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}", control
  // characters of the id shown as '?'
  std::string display() const;
};

// 1 to 64 characters, each an ASCII letter, digit, '_' or '-'.
Result<void, InvalidAgentId> validate_agent_id(std::string_view id);

// Perch ids that a command is given (send, poll, ring, stop, setup): the
// alphabet of agent ids, with room for the ids derived from an agent id
// (`<self>-psyche`, `<self>-w<N>`, `<id>-spine`), while the perch's file
// names (the longest is ".psyche-wrapper-<id>.pid") stay within one file-name
// component.
inline constexpr size_t MAX_PERCH_ID_BYTES = 200;

struct InvalidPerchId {
  std::string id;
  // "invalid perch id '<id>': must match [A-Za-z0-9_-]{1,200}", control
  // characters of the id shown as '?'
  std::string display() const;
};

Result<void, InvalidPerchId> validate_perch_id(std::string_view id);

// Claude Code session ids that name a transcript file: the same alphabet,
// 1 to 128 characters (a UUID is 36).
inline constexpr size_t MAX_SESSION_ID_BYTES = 128;

struct InvalidSessionId {
  std::string id;
  // "invalid session id '<id>': must match [A-Za-z0-9_-]{1,128}", control
  // characters of the id shown as '?'
  std::string display() const;
};

Result<void, InvalidSessionId> validate_session_id(std::string_view id);

// The same alphabet without the length bound: ids read from frames and
// files, and project names, which may be longer.
bool validate_id_chars(std::string_view text);

}  // namespace kiv
