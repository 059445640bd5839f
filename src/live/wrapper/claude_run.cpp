/*
 * Runs the wrapper's turns of the CLI binary and books what they leave. run_claude starts one
 * blocking child in the psyche folder, with the composed input on standard input, a timeout and
 * capped outputs. init_session opens a new session under a fresh uuid, resume_session_with_exit
 * continues the current one, and final_session sends the last turn on an init signoff. Turns end
 * in post_run, which hands the live context routing a dispatcher whose turns are ordinary resume
 * turns of the same state. resume_session_checked adds recovery: for a session without a
 * conversation it starts a fresh one, books its boot and retries once.
 */
#include "live/wrapper/claude_run.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/captured_text.hpp"
#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "context/claude_timeout.hpp"
#include "context/context_blocks.hpp"
#include "live/psyche_status.hpp"
#include "live/wrapper/classify.hpp"
#include "live/wrapper/context_route.hpp"
#include "live/wrapper/passive_context.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "registry/home.hpp"
#include "store/session_log.hpp"
#include "store/tracked_record.hpp"

namespace kiv::wrapper {
namespace {

constexpr std::size_t PREVIEW_SENDER_CHARS = 40;
constexpr std::size_t PREVIEW_BODY_CHARS = 100;

// One finished run of `claude`, its outputs as text.
struct ClaudeRun {
  bool started = false;
  std::string start_error;
  std::string out;
  std::string err;
  // Stays -1 when the child did not start, timed out or was stopped; only a finished child's code
  // is kept.
  int exit_code = -1;
  bool timed_out = false;
  bool stopped = false;
  std::chrono::seconds timeout{};
};

ClaudeRun run_claude(const WrapperState& state, std::string_view label, std::vector<std::string> args,
                     std::string input) {
  ClaudeRun run;
  auto cwd = psyche_dir();
  if (!cwd) {
    run.start_error = cwd.error().message;
    return run;
  }
  platform::ChildSpec spec;
  spec.program = state.cli_binary;
  spec.args = std::move(args);
  spec.env_remove = {"KIV_SESSION_ID"};
  spec.cwd = std::move(*cwd);
  spec.stdin_data = std::move(input);
  // The timeout is kept in the result so that the timed-out log line and init_session's failure
  // text can name it.
  run.timeout = claude_timeout(CLAUDE_TURN_TIMEOUT);
  spec.timeout = run.timeout;
  spec.max_out_bytes = CLAUDE_OUTPUT_CAP;
  spec.max_err_bytes = CLAUDE_ERROR_CAP;
  // The spec asks for the child to be signalled if the wrapper dies and to be stopped on a stop
  // request; a stop shows up as `stopped`.
  spec.parent_death_signal = true;
  spec.stop_on_request = true;
  set_no_window(spec);

  auto child = platform::run_child(spec);
  if (!child) {
    run.start_error =
        fmt::format("could not start {} ({})", printable(state.cli_binary), spawn_error_reason(child.error()));
    return run;
  }
  run.started = true;
  run.timed_out = child->timed_out;
  run.stopped = child->stopped;
  run.exit_code = run.timed_out || run.stopped ? -1 : child->exit_code;
  run.out = lossy_utf8(child->out);
  run.err = lossy_utf8(child->err);
  if (run.timed_out) state.log.line(fmt::format("[PSYCHE] {} timed out after {}s", label, run.timeout.count()));
  if (child->out_truncated)
    state.log.line(fmt::format("[PSYCHE] {} output past {} bytes discarded", label, CLAUDE_OUTPUT_CAP));
  if (child->err_truncated)
    state.log.line(fmt::format("[PSYCHE] {} error output past {} bytes discarded", label, CLAUDE_ERROR_CAP));
  return run;
}

bool has_text(std::string_view text) { return !trim(text).empty(); }

// The routing's corrective turn is an ordinary turn of this wrapper.
class SessionDispatcher final : public ResumeRespawnDispatcher {
 public:
  explicit SessionDispatcher(WrapperState& state) : state_(state) {}
  // Returns the turn's answer and exit code; the conversation_missing flag is not passed on to the
  // router.
  std::pair<std::optional<std::string>, int> resume(std::string_view prompt) override {
    TurnResult turn = resume_session_with_exit(state_, prompt);
    return {std::move(turn.answer), turn.exit_code};
  }

 private:
  WrapperState& state_;
};

void route_after_run(WrapperState& state, const std::optional<std::string>& last_prompt) {
  SessionDispatcher dispatcher(state);
  (void)route_live_context_md_if_changed(RouteTarget{state.self_id, state.live_ctx_route_in_flight, state.log},
                                         last_prompt, dispatcher);
}

void post_run(WrapperState& state, std::string_view after, const std::optional<std::string>& last_prompt) {
  state.log.line(fmt::format("auto-commit: git_commit_context after {}", after));
  // The router commits what it writes: the run leaves nothing else to commit.
  route_after_run(state, last_prompt);
}

}  // namespace

// session_flag is RESUME_FLAG or NEW_SESSION_FLAG as the callers pass it, with session_uuid after
// it. The tool list limits the turn to reading and editing files.
std::vector<std::string> claude_session_args(std::string_view session_flag, std::string_view session_uuid) {
  return {"-p",
          std::string(session_flag),
          std::string(session_uuid),
          "--model",
          "sonnet",
          "--fallback-model",
          "opus",
          "--effort",
          "medium",
          "--dangerously-skip-permissions",
          "--disable-slash-commands",
          "--tools",
          "Read,Edit,Write"};
}

std::string compose_turn_input(const AgentId& self_id, std::string_view prompt) {
  // The result has "[Current time: <local ISO time>]" on the first line, then the prompt, then the
  // passive context directly after it, with no separator added here.
  return fmt::format("[Current time: {}]\n{}{}", platform::now_local_iso8601(), prompt,
                     compose_passive_context(self_id));
}

std::string fresh_session_prompt(const AgentId& self_id) {
  std::string doc = psyche_md(self_id);
  // Guarantees one blank line between the psyche document and the context blocks, whether or not
  // the document ended in a newline.
  if (!doc.ends_with('\n')) doc.push_back('\n');
  return doc + "\n" + build_current_context_blocks(self_id);
}

std::string message_preview_line(std::string_view message) {
  const std::string_view trimmed = trim_unicode(message);
  // Example: "ops\nhello\nworld" gives `[MSG] from=ops: "hello world"`. The sender is cut to 40
  // characters, and the joined rest to 100 before trimming.
  const auto lines = split_lines(trimmed);
  std::string sender, rest;
  if (!lines.empty()) sender = head_chars(lines.front(), PREVIEW_SENDER_CHARS);
  for (size_t i = 1; i < lines.size(); ++i) rest.append(lines[i]).push_back(' ');
  const std::string preview(trim_unicode(head_chars(rest, PREVIEW_BODY_CHARS)));
  return fmt::format("[MSG] from={}: \"{}\"", sender, preview);
}

TurnResult resume_session_with_exit(WrapperState& state, std::string_view message) {
  state.log.line(message_preview_line(message));
  // An `<EVENT ...>` message becomes a natural-language prompt first; other text goes through
  // unchanged.
  const std::string input = compose_turn_input(state.self_id, compose_llm_prompt_from_envelope(message));
  state.log.block(fmt::format("[STDIN] {} bytes to resume:", input.size()), input);
  ClaudeRun run = run_claude(state, "resume", claude_session_args(RESUME_FLAG, state.session_uuid), input);
  // An unstarted, stopped or timed-out run returns an empty TurnResult with no answer.
  if (!run.started) return {};
  if (has_text(run.err)) state.log.block("[PSYCHE] resume stderr:", run.err);
  if (run.stopped || run.timed_out) return {};
  if (run.out.empty()) {
    state.log.line(fmt::format("[PSYCHE] resume (exit={}): (no output)", run.exit_code));
    // Only a failing run with empty output whose stderr mentions a missing conversation, in any
    // case, sets conversation_missing. That flag drives the recovery in resume_session_checked.
    const bool missing =
        run.exit_code != 0 && ascii_lower(run.err).find("no conversation found") != std::string::npos;
    return TurnResult{std::nullopt, run.exit_code, missing};
  }
  std::string answer = extract_assistant_text(run.out);
  state.log.block(fmt::format("[PSYCHE] resume (exit={}):", run.exit_code), answer);
  // Routing runs only after a turn that produced output, with the full input as the last prompt.
  post_run(state, "resume_session_with_exit", input);
  // Every turn that answered is booked, whatever its message was.
  (void)append_session_entry(state.self_id, state.session_uuid, "pulse");
  return TurnResult{std::move(answer), run.exit_code, false};
}

void final_session(WrapperState& state, std::string_view message) {
  state.log.line("INIT_SIGNOFF detected, firing final context save");
  const std::string input = compose_turn_input(state.self_id, compose_llm_prompt_from_envelope(message));
  state.log.block(fmt::format("[STDIN] {} bytes to final:", input.size()), input);
  ClaudeRun run = run_claude(state, "final", claude_session_args(RESUME_FLAG, state.session_uuid), input);
  // A stop skips routing; a failed start or a timeout still routes, with no prompt.
  if (run.stopped) return;
  if (run.started && !run.timed_out) {
    if (!run.out.empty())
      state.log.block(fmt::format("[PSYCHE] final (exit={}):", run.exit_code), extract_assistant_text(run.out));
    else
      state.log.line(fmt::format("[PSYCHE] final (exit={}): (no output)", run.exit_code));
  }
  if (run.started && has_text(run.err)) state.log.block("[PSYCHE] final stderr:", run.err);
  post_run(state, "final_session", std::nullopt);
  state.log.line("Final psyche invocation complete, wrapper exiting");
}

bool init_session(WrapperState& state, FreshSession why) {
  const std::string earlier_uuid = state.session_uuid;
  const Instant earlier_launch = state.last_fresh_launch;
  state.session_uuid = random_uuid_v4();
  // The launch time is taken from the steady clock, so changes of the wall clock do not move it.
  state.last_fresh_launch = std::chrono::steady_clock::now();
  // Published before the run: `live start` waits for it only so long.
  state.publish_state();

  const std::string input = compose_turn_input(state.self_id, fresh_session_prompt(state.self_id));
  state.log.block(fmt::format("[STDIN] {} bytes to init_session:", input.size()), input);
  ClaudeRun run = run_claude(state, "init_session", claude_session_args(NEW_SESSION_FLAG, state.session_uuid), input);
  if (run.started && has_text(run.err)) state.log.block("[PSYCHE] init_session stderr:", run.err);

  // Failures are checked in order: not started, stopped, timed out, then a non-zero exit with
  // empty output. A non-zero exit that printed something still counts as success.
  std::string failure;
  if (!run.started)
    failure = run.start_error;
  else if (run.stopped)
    failure = "stopped";
  else if (run.timed_out)
    failure = fmt::format("timed out after {}s", run.timeout.count());
  else if (run.exit_code != 0 && run.out.empty())
    failure = fmt::format("exit {} without output", run.exit_code);
  if (!failure.empty()) {
    state.log.line(fmt::format("init_session FAILED: {}", failure));
    // Any reason other than ColdStart puts back the earlier uuid and launch time and republishes
    // them; a cold start keeps the new uuid published.
    if (why != FreshSession::ColdStart) {
      state.session_uuid = earlier_uuid;
      state.last_fresh_launch = earlier_launch;
      state.publish_state();
    }
    return false;
  }
  if (run.out.empty())
    state.log.line(fmt::format("[PSYCHE] init_session (exit={}): (no output)", run.exit_code));
  else
    state.log.block(fmt::format("[PSYCHE] init_session (exit={}):", run.exit_code), extract_assistant_text(run.out));
  post_run(state, "init_session", input);
  return true;
}

std::optional<std::string> resume_session_checked(WrapperState& state, std::string_view message, int& exit_code) {
  TurnResult turn = resume_session_with_exit(state, message);
  // No recovery is tried once a stop is requested, and the retry happens only when the fresh
  // session succeeded.
  if (turn.conversation_missing && !platform::stop_requested()) {
    state.log.line(fmt::format("[PSYCHE] session {} has no conversation: starting a fresh one", state.session_uuid));
    if (init_session(state, FreshSession::Recovery)) {
      emit_inwrapper_boot(state.self_id, state.session_uuid);
      turn = resume_session_with_exit(state, message);
    }
  }
  // exit_code reports the last turn run, the retry's when there was one.
  exit_code = turn.exit_code;
  return std::move(turn.answer);
}

void emit_inwrapper_boot(const AgentId& self_id, std::string_view session_uuid) {
  const auto status = read_psyche_status(self_id);
  // Without a status record the generation is 1. The seal, the boot row and the tracked record
  // update are each attempted, and their failures are ignored.
  const std::uint32_t generation = status ? status->generation : 1;
  (void)seal_and_rotate(self_id, generation);
  (void)append_session_entry(self_id, session_uuid, "boot");
  (void)bump_tracked_agent_info(self_id, "boot", {}, "");
}

}  // namespace kiv::wrapper
