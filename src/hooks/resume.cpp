#include "hooks/resume.hpp"

#include <fmt/format.h>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "hooks/session_cache.hpp"
#include "live/context_payload.hpp"
#include "platform/spawn.hpp"
#include "registry/perch_files.hpp"
#include "transport/agent_ids.hpp"
#include "transport/hook_output.hpp"

namespace kiv {
namespace {

bool pid_alive(std::optional<std::uint32_t> pid) {
  return !pid || is_process_alive(*pid);  // a text pid ("BUSY") counts as alive
}

// A perch is this session's when it runs under our Claude Code process, or
// when its record names this very session and the process it names has
// ended (a session resumed in a new process). While that process lives, a
// second process resuming the same session does not get its Self: two
// sessions would drive one Self.
bool qualifies(const HookPerch& info, std::optional<std::uint32_t> parent, std::string_view session_id) {
  if (!is_self_state(info.state)) return false;
  // A worker by its folder's place or by its name: both are its name here.
  if (is_worker_perch(info.id)) return false;
  if (!pid_alive(info.pid)) return false;
  if (!parent || !info.parent_pid || *info.parent_pid == *parent) return true;
  return !session_id.empty() && info.session_id == session_id && !is_process_alive(*info.parent_pid);
}

// The flat record's pid is this perch's running listener.
bool listener_running(const PerchId& id) {
  auto folder = perch_dir(id);
  if (!folder) return false;
  auto pid = get_pid_from_info(*folder);
  return pid && is_listener_alive_at(*folder, *pid, id);
}

}  // namespace

std::string active_perch_block(std::string_view id, bool live) {
  if (live)
    return fmt::format(
        "<kiv-active-perch id=\"{0}\" live=\"true\">\n"
        "You have an active live agent session running as \"{0}\".\n"
        "\n"
        "You are Self. Your Dazeza ({0}-psyche) monitors you in the background.\n"
        "\n"
        "Key commands:\n"
        "- Send context updates: /qor:commune (canonical \u2014 Write tool to .claude/{0}-commune.md per the skill)\n"
        "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kiv_messages> XML (PreToolUse hook). "
        "Bash + --once fallback also supported. Process and reply with $KIV send --reply-to <sender>.\n"
        "- Send messages: $KIV send <target> {0}    (fire-and-forget)\n"
        "- Wait for reply: $KIV ring <target> {0}   (blocking)\n"
        "- Reply to inbound: $KIV send --reply-to <sender> {0}\n"
        "- Schedule reminders: $KIV new-alarm {0} <time> -- <message>\n"
        "- Stop session: /qor:force-stop {0}\n"
        "\n"
        "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
        "Wait for user input or a background task to complete.\n"
        "\n"
        "DO NOT run /qor:live or /qor:ready -- your session is already active.\n"
        "</kiv-active-perch>\n",
        id);
  return fmt::format(
      "<kiv-active-perch id=\"{0}\" live=\"false\">\n"
      "You have an active kiv listener running as \"{0}\".\n"
      "\n"
      "Key commands:\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kiv_messages> XML (PreToolUse hook). "
      "Bash + --once fallback also supported. Process and reply with $KIV send --reply-to <sender>.\n"
      "- Send messages: $KIV send <target> {0}    (fire-and-forget)\n"
      "- Wait for reply: $KIV ring <target> {0}   (blocking)\n"
      "- Reply to inbound: $KIV send --reply-to <sender> {0}\n"
      "- List active agents: $KIV list\n"
      "- Stop listening: /qor:force-stop {0}\n"
      "\n"
      "DO NOT run /qor:ready -- your listener is already active.\n"
      "</kiv-active-perch>\n",
      id);
}

std::string orphan_warning(std::string_view id) {
  return fmt::format(
      "<kiv_orphan_warning id=\"{0}\">\n"
      "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until you "
      "re-poll.\n"
      "\n"
      "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
      "\u00ab qor event \u00bb:\n"
      "$KIV poll {0} listen --live\n"
      "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
      "\n"
      "Or revive the full live session (restarts Dazeza too):\n"
      "$LIVE revive {0}\n"
      "</kiv_orphan_warning>\n",
      id);
}

std::string active_perch_context(HookPerches& perches, std::string_view session_id) {
  const auto parent = perches.parent_pid();
  std::string out;
  perches.each([&](const HookPerch& entry) {
    if (!qualifies(entry, parent, session_id)) return;
    // The folder's name becomes part of the session's commands.
    auto id = validate_perch_id(entry.id);
    if (!id) return;
    const bool live = entry.state == PerchState::Live;
    if (live) agent_ids::bump_local(*id, BumpKind::Reattach);
    out += active_perch_block(*id, live);
    if (!live) return;
    // Only an agent id has stored context.
    if (auto self = validate_agent_id(id->str()))
      if (auto payload = download_payload_for_injection(*self))
        out += fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", *id, trim_end_unicode(*payload));
    if (!listener_running(*id)) out += orphan_warning(*id);
  });
  return out;
}

ExitStatus run_session_resume() {
  const HookInput input = read_hook_input();
  auto perches = HookPerches::open();
  if (!perches) return end_hook_on_stop(perches.error());
  const std::string text = active_perch_context(*perches, input.session_id().value_or(""));
  (void)print_hook_output(text);
  return 0;
}

}  // namespace kiv
