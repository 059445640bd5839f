#include "commands/whoami.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "commands/report.hpp"
#include "platform/env.hpp"
#include "registry/perch_enum.hpp"
#include "transport/list_filter.hpp"

namespace kiv {

ExitStatus run_whoami() {
  auto session = platform::get_env_nonempty(SESSION_ID_ENV);
  if (!session)
    return command_error("whoami", std::string(SESSION_ID_ENV) +
                                       " is not set: run it inside a Claude Code session started with the plugin");
  auto perches = enumerate_perches();
  if (!perches) return stop_with(perches.error());
  std::vector<std::string> ids;
  for (const PerchEntry& perch : *perches)
    if (perch.info.session_id == *session &&
        list_filter::classify_perch(perch.path, perch.id) == list_filter::PerchClass::Online)
      ids.push_back(perch.id);
  if (ids.empty()) {
    std::string text = "no online perch belongs to session ";
    text += printable(*session);
    return command_error("whoami", text);
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) std::fputs((id + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv
