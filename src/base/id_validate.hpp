#pragma once
// Checks on ids and names that come from outside before they become a folder,
// a file name, a branch or a child's argument, and the checked values they
// give.
//
// An id is checked once, where it comes in (a command's argument, a hook's
// input, a frame, a record on disk, the environment); from there on it
// travels as one of the types below, which only their checks make, so that a
// function that builds a path, a branch or an argument from one needs no
// check of its own.

#include <compare>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace kiv {

class IdName;
class PerchId;
class AgentId;

inline constexpr size_t MAX_AGENT_ID_BYTES = 64;

struct InvalidAgentId {
  std::string id;
  // "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}", control
  // characters of the id shown as '?'
  std::string display() const;
};

// 1 to 64 characters, each an ASCII letter, digit, '_' or '-'.
Result<AgentId, InvalidAgentId> validate_agent_id(std::string_view id);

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

Result<PerchId, InvalidPerchId> validate_perch_id(std::string_view id);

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
std::optional<IdName> validate_id_chars(std::string_view text);

// Text of the id alphabet, [A-Za-z0-9_-]+, of any length: it stands unchanged
// as one folder name, one file-name part, a branch's suffix or one argument
// of a child. Project names, and the ids read back from disk whose length was
// never bounded, are only this; a perch id and an agent id are this too.
//
// A value never loses its text: a move copies it, so that what was moved
// from still holds a name of the alphabet. An id is assigned only from one
// of its own type: through a reference to a wider type, a narrower id
// (a 64-byte agent id seen as a perch id) could be given any text of the
// wider type.
class IdName {
 public:
  IdName(const IdName&) = default;

  const std::string& str() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }

  friend bool operator==(const IdName& a, const IdName& b) noexcept { return a.text_ == b.text_; }
  friend bool operator==(const IdName& a, std::string_view b) noexcept { return a.text_ == b; }
  friend std::strong_ordering operator<=>(const IdName& a, const IdName& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }

 protected:
  IdName& operator=(const IdName&) = default;

 private:
  explicit IdName(std::string text) : text_(std::move(text)) {}
  friend class PerchId;
  friend std::optional<IdName> validate_id_chars(std::string_view text);
  friend IdName psyche_id_of(const IdName& self);
  friend std::optional<IdName> leading_part(const IdName& id, std::size_t length);
  std::string text_;
};

std::ostream& operator<<(std::ostream& out, const IdName& id);

// A checked perch id: an IdName of at most 200 bytes.
class PerchId : public IdName {
 public:
  PerchId(const PerchId&) = default;

 protected:
  PerchId& operator=(const PerchId&) = default;

 private:
  explicit PerchId(std::string text) : IdName(std::move(text)) {}
  friend class AgentId;
  friend Result<PerchId, InvalidPerchId> validate_perch_id(std::string_view id);
};

// A checked agent id: a perch id of at most 64 bytes.
class AgentId final : public PerchId {
 public:
  AgentId(const AgentId&) = default;
  AgentId& operator=(const AgentId&) = default;

 private:
  explicit AgentId(std::string text) : PerchId(std::move(text)) {}
  friend Result<AgentId, InvalidAgentId> validate_agent_id(std::string_view id);
};

// Ids derived from a checked id. The Dazeza of a Self is `<self>-psyche`: the
// alphabet kept, and of an agent id at most 64 + 7 bytes, so a perch id; of
// any other name, a name of the alphabet. (A worker's `<parent>-w<N>` of a
// perch id may pass the bound, and is checked.)
PerchId psyche_id_of(const AgentId& self);
IdName psyche_id_of(const IdName& self);
// The spine and touch perches of a Self, `<self>-spine` and `<self>-touch`:
// of an agent id at most 64 + 6 bytes, so perch ids.
PerchId spine_id_of(const AgentId& self);
PerchId touch_id_of(const AgentId& self);
// The Dazeza of a Self known only as a perch id: absent when `<self>-psyche`
// is past a perch id's bound, where no perch can be addressed.
std::optional<PerchId> psyche_perch_id_of(const PerchId& self);
// The first `length` bytes of a name, a name of the alphabet too: the parent
// read off a `<parent>-psyche` or `<parent>-w<N>` id. Absent when nothing, or
// the whole name, would be taken.
std::optional<IdName> leading_part(const IdName& id, std::size_t length);

}  // namespace kiv
