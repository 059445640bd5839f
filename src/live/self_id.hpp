#pragma once
// The Self a live command acts for: the id it is given, or the live perch of
// the calling Claude Code session.

#include <optional>
#include <string>
#include <string_view>

#include "base/id_validate.hpp"
#include "base/stop.hpp"

namespace kiv {

inline constexpr std::string_view INVALID_ID_PREFIX = "INVALID_ID:";

// "INVALID_ID:<id>" alone on standard error; returns 1.
int refuse_invalid_id(std::string_view id);

// The given id when it is an agent id (else refused as above). Without one,
// the one online perch in state `live` whose session is KIV_SESSION_ID; when
// there is none or more than one, "kiv live <subcommand>: give the Self's id
// (<why>)" and exit 1.
Result<AgentId, ExitStatus> settle_self_id(std::string_view subcommand, const std::optional<std::string>& given);

}  // namespace kiv
