#include "live/signoff.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/event_escape.hpp"
#include "base/id_validate.hpp"
#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "commands/stop_listener.hpp"
#include "context/context_blocks.hpp"
#include "context/wrapper_state.hpp"
#include "live/self_id.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "store/project_names.hpp"
#include "store/session_log.hpp"
#include "store/tracked_record.hpp"
#include "transport/delivery.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t SUBJECT_CHARS = 80;

void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
}

// The Dazeza steps: the envelope, the final message, the cursor, the session
// row and the sweep. Absent when the Dazeza was not reachable (no `ready`);
// else how the message was routed, when there was one.
std::optional<std::optional<RouteOutcome>> sign_off_with_dazeza(const AgentId& id,
                                                                std::optional<std::string_view> message) {
  const PerchId psyche_id = psyche_id_of(id);
  auto ready = perch_path::resolve_ready_file(psyche_id, ParentHint::Explicit(id));
  std::error_code ec;
  if (!ready || !fs::exists(*ready, ec)) return std::nullopt;

  const std::string envelope = compose_init_signoff_payload(id, platform::format_timestamp(), stamp(), message);
  // An envelope that reaches neither the listener nor the spool would leave
  // the Dazeza running: say so, and go on with the rest of the signoff.
  if (DeliveryResult sent = deliver_to_perch(psyche_id, std::nullopt, envelope);
      sent.outcome == DeliveryOutcome::Failed)
    print_line(fmt::format("WARNING: init_signoff for {} not delivered: {} (continuing)", psyche_id, sent.error));
  std::optional<RouteOutcome> routed;
  if (message) routed = route_two_slice_signoff(id, *message);
  write_last_commune_epoch_now(id);
  emit_signoff_trigger(id, psyche_id);
  if (auto swept = sweep_own_orphaned_workers(id); swept && *swept > 0)
    print_line(fmt::format("cleaned {} orphaned worker perches", *swept));
  return routed;
}

ExitStatus run_signoff_command(std::string_view command, const std::string& id_text,
                               const std::optional<std::string>& has_psyche,
                               const std::optional<std::string>& message) {
  // The id becomes perch paths, the Dazeza's id and a branch.
  auto valid = validate_agent_id(id_text);
  if (!valid) return refuse_invalid_id(id_text);
  const AgentId& id = *valid;
  auto with_psyche = parse_has_psyche(has_psyche);
  if (!with_psyche) return command_error(command, "HAS_PSYCHE must be 1, true, yes, psyche, 0, false or no");
  if (auto kivery = kivery_dir(); !kivery) return stop_with(kivery.error());
  // Routed, a blank message would empty the stored context.
  std::optional<std::string_view> final_message;
  if (message && !trim_unicode(*message).empty()) final_message = *message;
  auto outcome = signoff_result(id, *with_psyche, final_message);
  if (!outcome) return error_line(outcome.error());
  // The signoff itself is done; a slice of the final message that was not
  // stored must not pass for stored.
  std::vector<std::string> unstored;
  if (outcome->routed)
    for (const UnstoredSlice& slice : unstored_slices(*outcome->routed)) {
      kiv_warn(fmt::format("final message of {}: {} slice not stored ({})", id, slice.slice, slice.why));
      unstored.push_back(slice.slice);
    }
  kiv_status("\u2714", unstored.empty()
                           ? "SIGNOFF:" + id.str()
                           : fmt::format("SIGNOFF:{} ({} slice not stored)", id, fmt::join(unstored, " and ")));
  return 0;
}

}  // namespace

std::string compose_init_signoff_payload(const AgentId& self_id, std::string_view timestamp, const Stamp& stamp,
                                         std::optional<std::string_view> message) {
  std::string text = "Signoff initiated by Self\n\n" + build_current_context_blocks(self_id);
  if (message) {
    text += "\n\nFINAL COMMUNE:\n";
    text += *message;
  }
  // Escaped whole, the envelope stays one line whatever the message holds:
  // the Dazeza's listener passes a one-line envelope on as it is, and the
  // wrapper's one decoding gives the text back.
  return fmt::format("<EVENT type=\"init_signoff\" timestamp=\"{}\"{}>{}</EVENT>", timestamp, event_attrs(stamp),
                     event_body_escape(text));
}

std::string signoff_subject(std::string_view message) { return first_text_line(message, SUBJECT_CHARS, "signoff"); }

std::string slice_state_label(const SliceWriteState& state) {
  switch (state.kind) {
    case SliceWriteState::Kind::Written: return "written";
    case SliceWriteState::Kind::SkippedNoSlice: return "skipped(no-slice)";
    case SliceWriteState::Kind::SkippedNoProjectName: return "skipped(no-project-name)";
    case SliceWriteState::Kind::IoError: return fmt::format("io-error({})", state.error);
  }
  return {};
}

std::vector<UnstoredSlice> unstored_slices(const RouteOutcome& outcome) {
  std::vector<UnstoredSlice> unstored;
  const auto note = [&](std::string_view slice, const SliceWriteState& state) {
    // A slice the message did not hold is not missed.
    if (state.kind == SliceWriteState::Kind::SkippedNoProjectName || state.kind == SliceWriteState::Kind::IoError)
      unstored.push_back(UnstoredSlice{std::string(slice), slice_state_label(state)});
  };
  note("live", outcome.live);
  note("project", outcome.project);
  return unstored;
}

RouteOutcome route_two_slice_signoff(const AgentId& self_id, std::string_view message) {
  RouteOutcome outcome =
      route_two_slice_with_precedence(self_id, message, "signoff", signoff_subject(message), "direct");
  print_line(fmt::format("[FILE-DROP] route_two_slice_signoff for {} (signoff; live={}, project={})", self_id,
                         slice_state_label(outcome.live), slice_state_label(outcome.project)));
  if (outcome.live.kind == SliceWriteState::Kind::IoError || outcome.project.kind == SliceWriteState::Kind::IoError)
    print_line(fmt::format("[FILE-DROP] route failed for {} (signoff continues): live={} project={}", self_id,
                           outcome.live.debug(), outcome.project.debug()));
  return outcome;
}

void emit_signoff_trigger(const AgentId& self_id, const PerchId& psyche_id) {
  auto state = read_wrapper_state_with_retry(self_id, psyche_id, "signoff");
  if (!state) return;
  if (auto appended = append_session_entry(self_id, state->session_uuid, "signoff"); !appended)
    print_line(fmt::format("WARNING: sessions log signoff append failed for {}: {} (continuing)", self_id,
                           appended.error().display()));
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  (void)bump_tracked_agent_info(self_id, "signoff", derive_current_repo_names(),
                                head_branch_or_empty(ec ? fs::path() : cwd));
}

Result<SignoffOutcome, std::string> signoff_result(const AgentId& id, bool has_psyche,
                                                   std::optional<std::string_view> message) {
  auto self_perch = perch_dir(id);
  if (!self_perch) return Err{self_perch.error().message};

  std::optional<std::optional<RouteOutcome>> reached;
  if (has_psyche) reached = sign_off_with_dazeza(id, message);
  if (!reached && message)
    print_line(fmt::format("WARNING: final message of {} not stored: no reachable Dazeza (use `live amend-signoff "
                           "{}`)",
                           id, id));

  // The record's pid is ended only while it is this Self's listener: a pid
  // the system has given to another process since is left alone.
  if (ListenerStop ended = end_listener(*self_perch); ended.end == ListenerEnd::NotListener)
    print_line(fmt::format("WARNING: pid {} is not the listener of {}; not stopped", ended.pid, id));
  (void)reset_perch_markers(*self_perch, id);
  return SignoffOutcome{true, has_psyche, reached ? std::move(*reached) : std::nullopt};
}

std::optional<bool> parse_has_psyche(const std::optional<std::string>& word) {
  if (!word) return true;
  const std::string lowered = ascii_lower(*word);
  for (std::string_view yes : {"1", "true", "yes", "psyche"})
    if (lowered == yes) return true;
  for (std::string_view no : {"0", "false", "no"})
    if (lowered == no) return false;
  return std::nullopt;
}

ExitStatus run_live_signoff(const cli::LiveCommands::Signoff& command) {
  return run_signoff_command("live signoff", command.id, command.has_psyche, command.message);
}

ExitStatus run_signoff(const cli::Commands::Signoff& command) {
  return run_signoff_command("signoff", command.id, command.has_psyche, std::nullopt);
}

ExitStatus run_stash(const cli::Commands::Stash& command) {
  return run_signoff_command("stash", command.id, command.has_psyche, std::nullopt);
}

}  // namespace kiv
