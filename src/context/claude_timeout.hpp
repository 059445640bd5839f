#pragma once
// How long a `claude` run of the program may take. Every caller has its own
// default; KIV_CLAUDE_TIMEOUT_SECS replaces it for all of them at once (the
// tests shorten it, an operator may lengthen it).

#include <chrono>
#include <string_view>

namespace kiv {

inline constexpr std::string_view CLAUDE_TIMEOUT_ENV = "KIV_CLAUDE_TIMEOUT_SECS";
// The longest limit the variable may set: far past any real run, and small
// enough that a deadline computed from it cannot overflow the clock.
inline constexpr std::chrono::seconds MAX_CLAUDE_TIMEOUT{365LL * 24 * 3600};

// The variable's whole seconds when it holds decimal digits only, from 1 to
// MAX_CLAUDE_TIMEOUT; otherwise (unset, empty, zero, signed, not a number,
// too large) `default_timeout`. Read afresh at every call.
std::chrono::seconds claude_timeout(std::chrono::seconds default_timeout);

}  // namespace kiv
