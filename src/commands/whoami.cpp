/*
 * Finds the online perches whose record carries the calling session's id and prints their ids. The
 * session id comes from the environment, and an empty match is reported as an error.
 */
#include "commands/whoami.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/text.hpp"
#include "commands/report.hpp"
#include "platform/env.hpp"
#include "transport/list_filter.hpp"

namespace kiv {

// An error from listing the perches is passed through unchanged. Each match must have the exact
// session id and must also be classified Online from its folder.
Result<std::vector<PerchEntry>, Stop> online_perches_of_session(std::string_view session_id) {
  auto perches = enumerate_perches();
  if (!perches) return Err{perches.error()};
  std::vector<PerchEntry> found;
  for (PerchEntry& perch : *perches)
    if (perch.info.session_id == session_id &&
        list_filter::classify_perch(perch.path, perch.id) == list_filter::PerchClass::Online)
      found.push_back(std::move(perch));
  // Sorting by id gives callers and the printed output a stable order when a session owns several
  // perches.
  std::sort(found.begin(), found.end(), [](const PerchEntry& a, const PerchEntry& b) { return a.id < b.id; });
  return found;
}

ExitStatus run_whoami() {
  auto session = platform::get_env_nonempty(SESSION_ID_ENV);
  if (!session)
    return command_error("whoami", std::string(SESSION_ID_ENV) +
                                       " is not set: run it inside a Claude Code session started with the plugin");
  auto perches = online_perches_of_session(*session);
  if (!perches) return stop_with(perches.error());
  if (perches->empty()) {
    std::string text = "no online perch belongs to session ";
    text += printable(*session);
    return command_error("whoami", text);
  }
  // Each id is written on its own line.
  for (const PerchEntry& perch : *perches) std::fputs((perch.id + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv
