/*
 * Builds and runs the echo commune's summarizer: the prompt, the `claude -p` child spec, and the
 * reading of the child's result into [COMMUNE] bodies. The caller makes the spec with
 * build_summarizer_command and the prompt with build_echo_prompt, then passes both to
 * run_summarizer. run_summarizer puts the prompt on the spec's standard input and the time limit
 * on the spec, runs the child, and hands the result to summarizer_markers. summarizer_markers
 * checks for a time-out, then the exit status, then the JSON is_error flag, and only then extracts
 * the assistant text and splits out the marker pairs.
 */
#include "echo/summarizer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/captured_text.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/spawn.hpp"

namespace kiv {
namespace {

// The four "{}" of each prompt are the Self's id, the blocks text, the
// excerpt's path and the transcript's path, in that order.
constexpr std::string_view DELTA_PROMPT =
    "You are the echo-commune summarizer for {}.\n"
    "\n"
    "{}\n"
    "\n"
    "Delta source: Read {}\n"
    "These are the user+assistant turns since the last commune. If the excerpt looks incomplete or cut off, you may "
    "optionally Read {}.\n"
    "\n"
    "Task: Produce a delta summary \u2014 what is NEW in the excerpt relative to the CURRENT_LIVE_CONTEXT (and "
    "CURRENT_PROJECT_CONTEXT when present). MERGE new info into the prior state; do NOT overwrite. Focus on: "
    "decisions made, code changes, problems solved, current state. Be concise.\n"
    "\n"
    "Output format \u2014 wrap the [COMMUNE] body in the two-slice envelope (psyche.md <output_envelope> contract). "
    "When a CURRENT_PROJECT_CONTEXT block was inlined above (even with a first-commune-in-project literal body) you "
    "are in a tracked project \u2014 emit BOTH envelopes. When no CURRENT_PROJECT_CONTEXT block was inlined, emit "
    "ONLY <live-context>:\n"
    "[COMMUNE]\n"
    "<live-context>\n"
    "your merged live-slice content here\n"
    "</live-context>\n"
    "<project-context>\n"
    "your merged project-slice content here (omit this tag entirely if no CURRENT_PROJECT_CONTEXT block was inlined "
    "above; emit an empty body when the block was inlined but nothing project-specific changed this cycle \u2014 "
    "empty is the in-project-but-quiet signal)\n"
    "</project-context>\n"
    "[/COMMUNE]\n"
    "\n"
    "If nothing significant happened, output an empty [COMMUNE][/COMMUNE].";

// Takes the same four arguments in the same order as DELTA_PROMPT, so one fmt::format call serves
// both. Unlike the delta prompt, it has no closing line that allows an empty [COMMUNE][/COMMUNE].
constexpr std::string_view REHYDRATION_PROMPT =
    "You are the echo-commune re-hydrator for {}.\n"
    "\n"
    "{}\n"
    "\n"
    "Context: this is a post-/clear context RE-HYDRATION, not a delta. The agent's working context was just wiped "
    "by a /clear; your job is to re-emit the CURRENT state so Self can rebuild its working memory. You MAY Read {} "
    "or {} for confirmation, but you must NOT compute a delta and you must NOT drop content that is already in the "
    "snapshot.\n"
    "\n"
    "Task: Echo the CURRENT_LIVE_CONTEXT (and CURRENT_PROJECT_CONTEXT when present) snapshot back VERBATIM into the "
    "two-slice envelope. This is a full re-hydration \u2014 reproduce the snapshot content faithfully; do NOT "
    "summarize it away to nothing and do NOT emit empty slices when a snapshot block was inlined above.\n"
    "\n"
    "Output format \u2014 wrap the [COMMUNE] body in the two-slice envelope (psyche.md <output_envelope> contract). "
    "When a CURRENT_PROJECT_CONTEXT block was inlined above (even with a first-commune-in-project literal body) you "
    "are in a tracked project \u2014 emit BOTH envelopes with the snapshot content echoed verbatim. When no "
    "CURRENT_PROJECT_CONTEXT block was inlined, emit ONLY <live-context>:\n"
    "[COMMUNE]\n"
    "<live-context>\n"
    "the CURRENT_LIVE_CONTEXT snapshot, echoed verbatim\n"
    "</live-context>\n"
    "<project-context>\n"
    "the CURRENT_PROJECT_CONTEXT snapshot, echoed verbatim (omit this tag entirely ONLY if no "
    "CURRENT_PROJECT_CONTEXT block was inlined above; when a block was inlined, echo it \u2014 do NOT emit an empty "
    "body)\n"
    "</project-context>\n"
    "[/COMMUNE]";

// Matched as exact, case-sensitive substrings. A closer is searched for only after an opener, so a
// stray closer that comes before any opener is passed over.
constexpr std::string_view MARKER_OPEN = "[COMMUNE]";
constexpr std::string_view MARKER_CLOSE = "[/COMMUNE]";

// `claude -p --output-format json` flags a failed turn in its one object.
bool flagged_as_error(std::string_view out) {
  // Output that does not parse gives false here: it is never flagged, and it is left for
  // extract_assistant_text to read.
  auto answer = json::parse(trim(out));
  if (!answer) return false;
  const json::Json* flag = json::find(*answer, "is_error");
  // Only a JSON boolean true counts; a string "true" or the number 1 leaves the run unflagged.
  return flag && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

std::string build_echo_prompt(std::string_view self_id, std::string_view blocks, std::string_view excerpt_path,
                              std::string_view transcript_path, const std::optional<std::string>& source) {
  // Exact equality: an absent source, "Clear" or "clear " all get the delta prompt.
  if (source && *source == "clear")
    return fmt::format(REHYDRATION_PROMPT, self_id, blocks, excerpt_path, transcript_path);
  return fmt::format(DELTA_PROMPT, self_id, blocks, excerpt_path, transcript_path);
}

platform::ChildSpec build_summarizer_command(const std::filesystem::path& working_folder,
                                             std::string_view first_extra_folder,
                                             std::string_view second_extra_folder) {
  platform::ChildSpec command;
  command.program = "claude";
  // No "--resume": every summary comes from a fresh session. No
  // "--no-session-persistence": the session stays on disk to be looked at.
  command.args = {"-p",
                  "--model",
                  "haiku",
                  "--effort",
                  "low",
                  "--output-format",
                  "json",
                  "--disable-slash-commands",
                  "--allowed-tools",
                  std::string(SUMMARIZER_ALLOWED_TOOLS),
                  "--add-dir",
                  std::string(first_extra_folder),
                  "--add-dir",
                  std::string(second_extra_folder)};
  // The child inherits the parent's whole environment with two changes: the guard is set to "1",
  // which both the presence check in AutoPickEnvSnapshot::capture and the non-empty check in
  // write_more_done_sentinel see, and the parent's KIV_SESSION_ID is removed.
  command.env_mode = platform::EnvMode::Inherit;
  command.env = {{std::string(ECHO_COMMUNE_GUARD_ENV), "1"}};
  command.env_remove = {"KIV_SESSION_ID"};
  command.cwd = working_folder;
  set_no_window(command);
  return command;
}

// Example: for "a[COMMUNE]x[/COMMUNE]b[COMMUNE]y", the opener is at 1, so inner is 10 and the
// closer is at 11; "x" is taken and the search resumes at 21. The next opener, at 22, has no
// closer, so the result is {"x"}. Pairs do not nest: "[COMMUNE]a[COMMUNE]b[/COMMUNE]" yields
// "a[COMMUNE]b".
std::vector<std::string> commune_markers(std::string_view answer) {
  std::vector<std::string> markers;
  size_t from = 0;
  for (;;) {
    const size_t open = answer.find(MARKER_OPEN, from);
    if (open == std::string_view::npos) break;
    const size_t inner = open + MARKER_OPEN.size();
    const size_t close = answer.find(MARKER_CLOSE, inner);
    if (close == std::string_view::npos) break;
    // An empty pair yields an empty string, which still counts as a marker. The
    // "[COMMUNE][/COMMUNE]" the delta prompt allows is therefore a success, not a failure.
    markers.emplace_back(answer.substr(inner, close - inner));
    from = close + MARKER_CLOSE.size();
  }
  return markers;
}

Result<std::vector<std::string>, std::string> summarizer_markers(const platform::ChildResult& run,
                                                                 std::chrono::seconds timeout) {
  // The time-out is checked first, so a timed-out run reports the time-out whatever its exit code.
  if (run.timed_out) return Err{fmt::format("timed out after {}s", timeout.count())};
  if (run.exit_code != 0) {
    // A negative code is reported as a signal ending; a positive one is reported with its number,
    // e.g. 2 gives "exit status 2".
    if (run.exit_code < 0) return Err{std::string("ended by a signal")};
    return Err{fmt::format("exit status {}", run.exit_code)};
  }
  // Checked before the marker search, so an error answer that happens to contain a marker pair
  // still fails.
  if (flagged_as_error(run.out)) return Err{std::string("answer flagged is_error")};
  auto markers = commune_markers(extract_assistant_text(run.out));
  // Only a list with no pairs at all fails here; a list of empty bodies passes.
  if (markers.empty()) return Err{std::string("no [COMMUNE] marker in the answer")};
  return markers;
}

Result<std::vector<std::string>, std::string> run_summarizer(platform::ChildSpec command, std::string prompt,
                                                             std::chrono::seconds timeout) {
  // The spec is taken by value, so the caller's copy gets neither the prompt nor the time limit.
  command.stdin_data = std::move(prompt);
  command.timeout = timeout;
  auto run = platform::run_child(command);
  if (!run) {
    // No output exists when the start fails; the error names the program and the reason
    // spawn_error_reason gives.
    return Err{fmt::format("could not start {} ({})", command.program, spawn_error_reason(run.error()))};
  }
  return summarizer_markers(*run, timeout);
}

}  // namespace kiv
