#include "hooks/message_hook.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "hooks/auto_pick.hpp"
#include "hooks/perch_lookup.hpp"
#include "hooks/primer.hpp"
#include "hooks/version_changelog.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "store/project_names.hpp"
#include "store/sync.hpp"
#include "transport/hook_output.hpp"
#include "transport/inbox.hpp"
#include "transport/protocol.hpp"
#include "transport/receiver.hpp"
#include "transport/spool.hpp"
#include "transport/spread_note.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Where a pending message stays until it is let go.
struct Pending {
  std::optional<std::int64_t> row_id;
  std::optional<fs::path> file;
};

// The hooks' memory of the messages they have named as too long for any
// block, and by which road each was said to come: a message is named again
// only when its road has changed. Keyed "row:<id>:<bytes>" (a spool made
// anew numbers its rows from 1 again) or "file:<name>".
constexpr std::string_view NAMED_FILE = ".named-long";
using Named = std::map<std::string, std::string, std::less<>>;

Named read_named(const fs::path& perch) {
  Named named;
  auto text = platform::read_record_file(perch / NAMED_FILE);
  if (!text) return named;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return named;
  for (const auto& [key, road] : value->items())
    if (const std::string* text_road = json::as_string(road)) named.emplace(key, *text_road);
  return named;
}

void write_named(const fs::path& perch, const Named& named) {
  if (named.empty()) {
    std::error_code ec;
    fs::remove(perch / NAMED_FILE, ec);
    return;
  }
  json::Json value = json::Json::object();
  for (const auto& [key, road] : named) value[key] = road;
  (void)atomic_write_string(perch / NAMED_FILE, json::dump_compact(value));
}

// How a message too long for the block comes to this perch's session: on
// the stream of its live listener, else from a run of `poll` in the
// session's Bash. That run registers the perch as it listens: it keeps the
// perch the session's by the session's id, as the plugin's own listen
// commands do, where a run without one would bind the perch to a new id and
// the session's hooks would find it no more.
LongMessageRoad long_message_road(const fs::path& perch) {
  const std::string id = platform::utf8_of(perch.filename());
  const auto record = read_perch_record_at(perch);
  const auto pid = record ? record->pid.number() : std::nullopt;
  if (pid && is_listener_alive_at(perch, *pid, id)) return {};
  const bool live = record && record->state == PerchState::Live;
  return {"\"$KIV\" poll " + id + " listen" + (live ? " --live" : "") +
          " --session-id \"$KIV_SESSION_ID\" --once"};
}

// The block of the perch's pending messages, spool rows (deferred included)
// first, then inbox files, each added as it is read and dropped at once: a
// long message is in memory once, and alone. A message whose spread a live
// listener has under way is left to its stream; one too long for any block
// is named once per road. What was shown whole, to be let go.
struct Collected {
  std::string block;  // empty when there is nothing to show
  std::vector<Pending> shown;
  std::vector<std::int64_t> deferred_too_long;
  Named named;
  bool named_changed = false;
};

Collected collect_pending(const fs::path& perch) {
  const LongMessageRoad road = long_message_road(perch);
  const std::string road_name = road.poll_command.empty() ? "stream" : "poll";
  const std::optional<std::int64_t> spreading = row_under_spread(perch);
  const Named named_before = read_named(perch);
  KivMessagesBuilder builder(road);
  Collected got;
  const auto add = [&](std::string key, std::string_view from, std::string_view body, Pending where) {
    switch (builder.add(from, body)) {
      case KivMessagesBuilder::Added::Shown: got.shown.push_back(std::move(where)); return false;
      case KivMessagesBuilder::Added::Waits: return false;
      case KivMessagesBuilder::Added::TooLong: break;
    }
    // Named already by this road, or now.
    const auto before = named_before.find(key);
    if ((before != named_before.end() && before->second == road_name) || builder.name_too_long(from, body))
      got.named.emplace(std::move(key), road_name);
    return true;
  };
  if (spool_exists_at(perch))
    (void)peek_each_at(perch, [&](const SpooledView& row) {
      if (row.id == spreading) return;
      // Only a listener or `poll` can show it, and neither takes a deferred row.
      const std::string key = "row:" + std::to_string(row.id) + ":" + std::to_string(row.body.size());
      if (add(key, row.from_id, row.body, {row.id, std::nullopt}) && row.deferred)
        got.deferred_too_long.push_back(row.id);
    });
  for (const fs::path& file : inbox_message_files_at(perch)) {
    auto text = read_inbox_file(file);
    if (!text) continue;  // left for the listener, which says why
    const FramePayload payload = split_frame_payload(std::move(*text));
    (void)add("file:" + platform::utf8_of(file.filename()), payload.sender.value_or(""), payload.body,
              {std::nullopt, file});
  }
  if (!builder.empty()) got.block = std::move(builder).finish();
  got.named_changed = got.named != named_before;
  return got;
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

  Collected collected = collect_pending(perch);
  ShowOutcome outcome = ShowOutcome::NothingPending;
  if (collected.block.empty()) {
    outcome = preface_only(outcome);
  } else {
    std::string context(preface);
    if (!context.empty()) context.push_back('\n');
    context.append(collected.block);
    if (!print_hook_output(hook_specific_output_line(event, context))) return ShowOutcome::OutputFailed;
    // Only what the session was shown whole is let go; the rest waits.
    std::vector<std::int64_t> rows;
    for (const Pending& shown : collected.shown) {
      if (shown.row_id) rows.push_back(*shown.row_id);
      if (shown.file) {
        std::error_code ec;
        fs::remove(*shown.file, ec);
      }
    }
    (void)mark_delivered_at(perch, rows);
    outcome = ShowOutcome::Shown;
  }
  // What is named is kept only while it waits.
  if (collected.named_changed) write_named(perch, collected.named);
  (void)release_deferred_at(perch, collected.deferred_too_long);
  // Cleared first and then counted: a message stored meanwhile sets the
  // marker itself after this clear, or is found by the count.
  clear_has_messages_at(perch);
  if (still_pending(perch)) set_has_messages_at(perch);
  return outcome;
}

ExitStatus run_hook_check() { return run_message_hook("PreToolUse", false); }
ExitStatus run_hook_prompt() { return run_message_hook("UserPromptSubmit", true); }

}  // namespace kiv
