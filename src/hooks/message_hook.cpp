#include "hooks/message_hook.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/id_validate.hpp"
#include "hooks/auto_pick.hpp"
#include "hooks/perch_lookup.hpp"
#include "hooks/primer.hpp"
#include "hooks/version_changelog.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/perch_path.hpp"
#include "store/project_names.hpp"
#include "store/sync.hpp"
#include "transport/hook_output.hpp"
#include "transport/inbox.hpp"
#include "transport/protocol.hpp"
#include "transport/receiver.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Where a pending message stays until it is let go.
struct Pending {
  std::optional<std::int64_t> row_id;
  std::optional<fs::path> file;
};

// The perch's pending messages, spool rows (deferred included) first, then
// inbox files, each added to the block as it is read and dropped at once: a
// long message is in memory once, and alone. Where each one stays.
std::vector<Pending> collect_pending(const fs::path& perch, KivMessagesBuilder& block) {
  std::vector<Pending> pending;
  if (spool_exists_at(perch))
    (void)peek_each_at(perch, [&](const SpooledView& row) {
      block.add(row.from_id, row.body);
      pending.push_back({row.id, std::nullopt});
    });
  for (const fs::path& file : inbox_message_files_at(perch)) {
    auto text = read_inbox_file(file);
    if (!text) continue;  // left for the listener, which says why
    const FramePayload payload = split_frame_payload(std::move(*text));
    block.add(payload.sender.value_or(""), payload.body);
    pending.push_back({std::nullopt, file});
  }
  return pending;
}

bool still_pending(const fs::path& perch) {
  if (!inbox_message_files_at(perch).empty()) return true;
  if (!spool_exists_at(perch)) return false;
  auto count = pending_count_at(perch);
  return !count || *count > 0;  // an unreadable spool keeps the marker
}

// The session of a user's own Claude Code session whose input reads;
// absent for every other input.
std::optional<std::string> user_session(const HookInput& input) {
  if (!input.texts({"session_id", "agent_type", "agent_id"}) || input.is_agent_session()) return std::nullopt;
  return input.session_id();
}

// The pull of the Self's context branches, left to a detached child so that
// the prompt never waits on the network.
void start_sync_pull(const PerchId& self_id) {
  // The pull is of a Self's agent worktree: a perch id longer than an agent
  // id has none.
  auto agent = validate_agent_id(self_id.str());
  if (!agent || perch_path::classify(*agent) != PerchKind::Self_) return;
  const SyncSettings settings = read_sync_settings();
  if (settings.state != SyncState::Enabled || sync::is_backoff_active(settings, platform::now_iso_utc())) return;
  auto program = platform::current_executable();
  if (!program) return;
  platform::ChildSpec spec{
      .program = platform::utf8_of(*program), .args = {"sync-pull-async", "--agent", agent->str()}, .no_window = true};
  std::error_code ec;
  if (auto project = project_name_from_cwd_path(fs::current_path(ec)); project && !ec) {
    spec.args.push_back("--project");
    spec.args.push_back(*project);
  }
  (void)platform::spawn_detached(spec, std::nullopt);
}

// The version check of a user's own session (not the summarizer's run, a
// handoff's or trampoline's successor, a scripted or team session). The
// first check on this machine records the version and gives the primer,
// shown once per installation; a later one tells the Self of a new version
// through its perch, which the drain that follows may show at once.
std::string check_version(const std::optional<PerchId>& self) {
  const AutoPickEnvSnapshot env = AutoPickEnvSnapshot::capture();
  if (env.handoff_child || env.trampoline_guard || env.echo_commune || env.skip_resume || env.team_name) return {};
  const auto last_seen = read_sentinel();
  if (!last_seen) return write_sentinel(current_version()) ? build_primer_body() : std::string();
  // The sentinel just read is the one the prompt compares, not read again.
  if (self) (void)version_prompt(*self, *last_seen);  // without a Self the change waits for one
  return {};
}

ExitStatus run_message_hook(std::string_view event, bool prompt) {
  const HookInput input = read_hook_input();
  auto session = user_session(input);
  if (!session) return 0;
  auto perches = HookPerches::open();
  if (!perches) return end_hook_on_stop(perches.error());
  auto self = perches->find_by_session(*session);
  const std::string preface = prompt ? check_version(self) : std::string();
  std::optional<fs::path> folder;
  if (self)
    if (auto resolved = perch_path::resolve(*self, ParentHint::Infer)) folder = std::move(*resolved);
  if (!folder) {
    if (!preface.empty()) (void)print_hook_output(hook_specific_output_line(event, preface));
    return 0;
  }
  (void)show_pending_messages(*folder, event, preface);
  if (prompt) start_sync_pull(*self);
  return 0;
}

}  // namespace

ShowOutcome show_pending_messages(const fs::path& perch, std::string_view event, std::string_view preface) {
  // The preface alone when no block follows it.
  const auto preface_only = [&](ShowOutcome outcome) {
    if (!preface.empty() && !print_hook_output(hook_specific_output_line(event, preface)))
      return ShowOutcome::OutputFailed;
    return outcome;
  };
  if (!has_messages_at(perch)) return preface_only(ShowOutcome::NothingPending);
  auto lock = platform::FileLock::acquire(perch / DRAIN_LOCK_FILE, DRAIN_LOCK_TIMEOUT);
  if (!lock) return preface_only(ShowOutcome::Busy);

  KivMessagesBuilder builder;
  std::vector<Pending> pending = collect_pending(perch, builder);
  ShowOutcome outcome = ShowOutcome::NothingPending;
  if (pending.empty()) {
    outcome = preface_only(outcome);
  } else {
    const KivMessagesBlock block = std::move(builder).finish();
    std::string context(preface);
    if (!context.empty()) context.push_back('\n');
    context.append(block.text);
    if (!print_hook_output(hook_specific_output_line(event, context))) return ShowOutcome::OutputFailed;
    // Only what the session was shown is let go; the rest waits for the next hook.
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < block.whole_messages; ++i) {
      if (pending[i].row_id) rows.push_back(*pending[i].row_id);
      if (pending[i].file) {
        std::error_code ec;
        fs::remove(*pending[i].file, ec);
      }
    }
    (void)mark_delivered_at(perch, rows);
    outcome = ShowOutcome::Shown;
  }
  // Cleared first and then counted: a message stored meanwhile sets the
  // marker itself after this clear, or is found by the count.
  clear_has_messages_at(perch);
  if (still_pending(perch)) set_has_messages_at(perch);
  return outcome;
}

ExitStatus run_hook_check() { return run_message_hook("PreToolUse", false); }
ExitStatus run_hook_prompt() { return run_message_hook("UserPromptSubmit", true); }

}  // namespace kiv
