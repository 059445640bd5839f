/*
 * Handles Claude Code's idle notification. run_hook_idle filters on the notification type, needs a
 * session id, and finds that session's Self. write_more_done_sentinel then creates the sentinel
 * only after every check passes in turn: not the summarizer's run, a Self perch id, a live record
 * with a session id, an existing ready file, and a resolvable folder.
 */
#include "hooks/idle.hpp"

#include <filesystem>
#include <string>

#include "base/id_validate.hpp"
#include "hooks/perch_lookup.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "registry/perch_path.hpp"
#include "registry/records.hpp"
#include "transport/hook_output.hpp"

namespace kiv {

namespace fs = std::filesystem;

void write_more_done_sentinel(const PerchId& self_id) {
  if (platform::get_env_nonempty("KIV_ECHO_COMMUNE")) return;  // the summarizer's own run
  if (perch_path::classify(self_id) != PerchKind::Self_) return;
  auto record = read_perch_record_of(self_id);
  if (!record || record->state != PerchState::Live || record->session_id.empty()) return;
  const IdName psyche = psyche_id_of(self_id);
  const ParentHint parent = ParentHint::Explicit(self_id);
  auto ready = perch_path::resolve_ready_file(psyche, parent);
  std::error_code ec;
  // No ready file means the Dazeza is not ready, and nothing is written.
  if (!ready || !fs::exists(*ready, ec)) return;
  auto folder = perch_path::resolve(psyche, parent);
  if (!folder) return;
  fs::create_directories(*folder, ec);
  // Created, never truncated: a rewrite would reset the time the wrapper
  // falls back on where the file system keeps no creation time.
  (void)platform::create_file_exclusive(*folder / MORE_DONE_FILE, "");
}

ExitStatus run_hook_idle() {
  const HookInput input = read_hook_input();
  auto fields = input.texts({"notification_type"});
  // A missing notification_type passes the filter; any other type, or input that cannot be read,
  // ends with 0 and no action.
  if (!fields || ((*fields)[0] && *(*fields)[0] != "idle_prompt")) return 0;
  auto session = input.session_id();
  if (!session) return 0;
  auto perches = HookPerches::open();
  // A perch registry that cannot be opened ends the hook through end_hook_on_stop, not silently.
  if (!perches) return end_hook_on_stop(perches.error());
  if (auto self = perches->find_for_session(*session)) write_more_done_sentinel(*self);
  return 0;
}

}  // namespace kiv
