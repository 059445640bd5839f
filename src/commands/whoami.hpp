#pragma once
// The `whoami` command: which online perch belongs to the calling session;
// and that lookup itself, which the live commands use to find their Self.

#include <string_view>
#include <vector>

#include "base/stop.hpp"
#include "registry/perch_enum.hpp"

namespace kiv {

inline constexpr const char* SESSION_ID_ENV = "KIV_SESSION_ID";

// The online perches whose record's session_id is `session_id`, in id order.
Result<std::vector<PerchEntry>, Stop> online_perches_of_session(std::string_view session_id);

// Prints the id of each online perch whose record's session_id equals
// KIV_SESSION_ID, one per line in id order; exit 1 with the reason on
// standard error when the variable is unset or empty or no perch matches.
ExitStatus run_whoami();

}  // namespace kiv
