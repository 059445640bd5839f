#pragma once
// The stamp of the current folder with the two counts a stored context is
// compared by, as stamp(), commits_since and commits_unpulled give them,
// taken without starting git where the repository's own files and the facts
// kept from earlier git runs give the same answers. Every session start of a
// live agent asks for them, and Claude Code waits for that hook.

#include <cstdint>
#include <optional>
#include <string>

#include "store/stamp.hpp"

namespace kiv {

struct CurrentStamp {
  Stamp stamp;
  std::optional<std::uint64_t> commits_since;     // from `since`; absent without it or when unknown
  std::optional<std::uint64_t> commits_unpulled;  // absent when unknown
};

// stamp(), commits_since(*since) when `since` is given, and
// commits_unpulled(). Facts that only git's object store holds (a commit's
// subject, the commits between two commits) are kept in the status folder
// once git has given them, keyed by the commit ids they follow from.
CurrentStamp current_stamp(const std::optional<std::string>& since);

}  // namespace kiv
