/*
 * Reads the Self's live_context.md from its agent worktree after a run and routes both slices
 * through the two-slice router under the "llm-post-write" trigger, logging every outcome. When the
 * file has no project envelope but the Self's project resolves and the last prompt carried
 * CURRENT_PROJECT_CONTEXT, it asks the dispatcher for one corrective run and then rereads the
 * file. The in-flight flag is set here and cleared by the sentinel on every exit. A nested call
 * made while that corrective run routes its own output therefore returns SkippedReentrancyGuard.
 */
#include "live/wrapper/context_route.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "base/two_slice.hpp"
#include "context/slice_router.hpp"
#include "store/context_file.hpp"
#include "store/project_names.hpp"
#include "store/tracked.hpp"

namespace kiv::wrapper {
namespace {

// Serves as the router's trigger and also as the fallback subject when the text has no line with
// content.
constexpr std::string_view TRIGGER = "llm-post-write";
constexpr std::size_t SUBJECT_CHARS = 80;

// The first line that is not blank, trimmed, cut to SUBJECT_CHARS
// characters; the trigger's name when every line is blank.
std::string subject_of(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    // For example, "\n   Fixed tests  \nmore" gives "Fixed tests".
    if (!line.empty()) return head_chars(line, SUBJECT_CHARS);
  }
  return std::string(TRIGGER);
}

std::string read_error_text(const std::error_code& ec) {
  // Gives the same wording that the file-drop arm logs for text that is not UTF-8.
  if (ec == std::errc::illegal_byte_sequence) return "stream did not contain valid UTF-8";
  return ec.message();
}

// Always routes with the source "llm". Each Routed flag is true only for a Written state, so a
// skipped slice and a failed slice both report false.
Routed route(const RouteTarget& target, const std::string& text, std::string_view log_label) {
  const RouteOutcome outcome =
      route_two_slice_with_precedence(target.self_id, text, TRIGGER, subject_of(text), "llm");
  target.log.line(fmt::format("[LIVE-CONTEXT-POST-WRITE] {} for {} live={} project={}", log_label, target.self_id,
                              outcome.live.debug(), outcome.project.debug()));
  return Routed{outcome.project.kind == SliceWriteState::Kind::Written,
                outcome.live.kind == SliceWriteState::Kind::Written};
}

}  // namespace

std::string corrective_prompt(std::string_view self_id) {
  return fmt::format(
      "Your previous write of agents/{0}/live_context.md did not honor the two-slice envelope contract. The file is "
      "missing the <project-context>...</project-context> envelope. Per psyche.md <context_save> rules (see "
      "<absorption> rule 4 and <output_envelope> rule 2), re-emit BOTH envelopes via the Write tool on "
      "agents/{0}/live_context.md. The project context this turn was non-empty (CURRENT_PROJECT_CONTEXT was supplied "
      "in your prompt) \u2014 emit a <project-context> envelope reflecting that content.",
      self_id);
}

RouteLiveCtxOutcome route_live_context_md_if_changed(const RouteTarget& target,
                                                     const std::optional<std::string>& last_prompt,
                                                     ResumeRespawnDispatcher& dispatcher) {
  // The check comes before the set, so a second routing started during the corrective resume below
  // sees true and leaves at once.
  if (target.in_flight) {
    target.log.line(fmt::format("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id={}", target.self_id));
    return SkippedReentrancyGuard{};
  }
  target.in_flight = true;
  // Clears the flag on every return below, including the error returns, and if an exception
  // unwinds.
  const ReentrancyGuardSentinel sentinel(target.in_flight);

  const auto io_error = [&](std::string text) -> RouteLiveCtxOutcome {
    target.log.line(fmt::format("[LIVE-CONTEXT-POST-WRITE] io-error self_id={} err={}", target.self_id, text));
    return RouteIoError{std::move(text)};
  };
  auto worktree = ensure_agent_worktree(target.self_id);
  if (!worktree) return io_error("ensure_agent_worktree: " + worktree.error().display());
  const auto file = *worktree / "live_context.md";

  auto text = read_context_body_stripped(file);
  if (!text) {
    // A missing file is a skip, not an error: the run may simply not have written one.
    if (text.error() == std::errc::no_such_file_or_directory) {
      target.log.line(fmt::format("[LIVE-CONTEXT-POST-WRITE] skip no-file self_id={}", target.self_id));
      return SkippedNoFile{};
    }
    return io_error("read live_context.md: " + read_error_text(text.error()));
  }
  // When the project envelope is present, both slices are routed in one call and no corrective run
  // is needed.
  if (parse_two_slice(*text).project) return route(target, *text, "route");

  const bool project_resolves = resolve_self_project_name_via_info_cwd(target.self_id).has_value();
  // With no last prompt, as after the final run, this is false, so the corrective run never
  // happens there.
  const bool prompt_had_project_ctx = last_prompt && last_prompt->find("CURRENT_PROJECT_CONTEXT") != std::string::npos;
  if (!project_resolves || !prompt_had_project_ctx) {
    target.log.line(fmt::format(
        "[LIVE-CONTEXT-POST-WRITE] skip no-project-slice self_id={} project_resolves={} prompt_had_project_ctx={}",
        target.self_id, project_resolves, prompt_had_project_ctx));
    return SkippedNoProjectSlice{};
  }

  target.log.line(fmt::format("[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id={}", target.self_id));
  (void)dispatcher.resume(corrective_prompt(target.self_id));
  auto again = read_context_body_stripped(file);
  if (!again) {
    target.log.line(fmt::format("[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id={} (read failed post-respawn: {})",
                                target.self_id, read_error_text(again.error())));
    return MalformedRetryExhausted{};
  }
  // Only one corrective attempt is made. A second miss, or any read failure after the run, is
  // reported as exhausted rather than as an I/O error.
  if (parse_two_slice(*again).project) return Respawned{route(target, *again, "route (after respawn)")};
  target.log.line(fmt::format("[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id={}", target.self_id));
  return MalformedRetryExhausted{};
}

}  // namespace kiv::wrapper
