#include "hooks/session_start.hpp"

#include <string>

#include "hooks/auto_pick.hpp"
#include "hooks/env_file.hpp"
#include "hooks/perch_lookup.hpp"
#include "hooks/reentry.hpp"
#include "hooks/resume.hpp"
#include "hooks/settings_mirror.hpp"
#include "hooks/version_trampoline.hpp"
#include "transport/hook_output.hpp"

namespace kiv {

ExitStatus run_plugin_session_start() {
  // Before the input is touched: a session whose input never comes still
  // gets the program.
  (void)write_env_vars();
  const HookInput input = read_hook_input();
  const std::optional<std::string> session = input.session_id();
  write_session_id(session);

  auto perches = HookPerches::open();
  if (!perches) return end_hook_on_stop(perches.error());
  // Taken before the record gets the new id.
  const std::optional<std::string> prior = snapshot_prior_session_id(input, *perches);
  // The record follows the session id Claude Code now runs under.
  if (session) (void)perches->find_by_session(*session);

  version_trampoline();
  // After the trampoline, so that the mirror names the program it chose.
  sync_settings_json();

  if (inject_reorientation_if_needed(input, prior, *perches)) return 0;

  // The active-perch blocks and the picker never both: an attached session
  // is told its perch, only a bare one is offered the picker.
  std::string text = active_perch_context(*perches, session.value_or(""));
  if (text.empty()) text = auto_pick_if_due(input, *perches).value_or("");
  (void)print_hook_output(text);
  return 0;
}

}  // namespace kiv
