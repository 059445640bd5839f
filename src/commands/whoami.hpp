#pragma once
// The `whoami` command: which online perch belongs to the calling session.

#include "base/stop.hpp"

namespace kiv {

inline constexpr const char* SESSION_ID_ENV = "KIV_SESSION_ID";

// Prints the id of each online perch whose record's session_id equals
// KIV_SESSION_ID, one per line in id order; exit 1 with the reason on
// standard error when the variable is unset or empty or no perch matches.
ExitStatus run_whoami();

}  // namespace kiv
