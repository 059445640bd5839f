/*
 * Settles the Self a live command acts for. A given id is validated and taken as it is; without
 * one, the session id from the environment picks that session's online perches, and exactly one of
 * them must be live with a valid agent id. Each failure is reported here and returned as the exit
 * status inside the error.
 */
#include "live/self_id.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "commands/whoami.hpp"
#include "platform/env.hpp"

namespace kiv {

int refuse_invalid_id(std::string_view id) { return error_line(std::string(INVALID_ID_PREFIX) + std::string(id)); }

Result<AgentId, ExitStatus> settle_self_id(std::string_view subcommand, const std::optional<std::string>& given) {
  if (given) {
    auto self = validate_agent_id(*given);
    if (!self) return Err{ExitStatus(refuse_invalid_id(*given))};
    return std::move(*self);
  }
  auto refuse = [&](const std::string& why) {
    return Err{ExitStatus(command_error(fmt::format("live {}", subcommand), fmt::format("give the Self's id ({})", why)))};
  };
  auto session = platform::get_env_nonempty(SESSION_ID_ENV);
  if (!session) return refuse(fmt::format("{} is not set", SESSION_ID_ENV));
  auto perches = online_perches_of_session(*session);
  // A failure to list the perches stops with that error rather than asking for the id.
  if (!perches) return Err{stop_with(perches.error())};
  std::vector<AgentId> selves;
  // Live perches whose id fails validation are skipped without a word, so two live perches, one
  // with an invalid id, settle on the other.
  for (const PerchEntry& perch : *perches)
    if (perch.info.state == PerchState::Live)
      if (auto self = validate_agent_id(perch.id)) selves.push_back(std::move(*self));
  if (selves.size() == 1) return std::move(selves.front());
  if (selves.empty()) return refuse(fmt::format("no live perch belongs to session {}", printable(*session)));
  return refuse(fmt::format("session {} has {} live perches: {}", printable(*session), selves.size(),
                            fmt::join(selves, ", ")));
}

}  // namespace kiv
