#pragma once
// Signoff: the final context save of a live agent. With a reachable Dazeza
// the Self sends it the init_signoff envelope (its last `claude` turn, after
// which its wrapper ends), stores the final message's slices, moves the
// commune cursor, books the signoff in sessions.log and sweeps its offline
// workers; in every case it then ends the Self's listener and clears the
// Self's markers.
//
// The init_signoff envelope composed here is the only form of it: the
// Dazeza wrapper composes it with the same call when a signoff comes as a
// drop file or when it finds its Self gone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "base/stop.hpp"
#include "context/slice_router.hpp"
#include "store/stamp.hpp"

namespace kiv {

struct SignoffOutcome {
  bool self_cleaned = true;  // the listener stop and the marker reset ran
  bool has_psyche = false;   // as the caller said, reachable or not
  // How the final message was stored, when it was routed (a reachable
  // Dazeza and a message).
  std::optional<RouteOutcome> routed{};
};

// A slice of a routed final message that was not stored: "live" or
// "project", and why (its state's label).
struct UnstoredSlice {
  std::string slice;
  std::string why;
  bool operator==(const UnstoredSlice&) const = default;
};
// Empty when every slice the message held was stored.
std::vector<UnstoredSlice> unstored_slices(const RouteOutcome& outcome);

// <EVENT type="init_signoff" timestamp="<timestamp>"<stamp attributes>><body>
// </EVENT>, one line. The body is "Signoff initiated by Self", a blank line
// and the Self's current context blocks, then, with a message, a blank line,
// "FINAL COMMUNE:" and the message on the next line: all of it escaped once
// as an event body, so that its line breaks become "<br>" and one decoding
// gives it back exactly. The timestamp is inserted as it is. Reads the
// stored context; writes nothing.
std::string compose_init_signoff_payload(const AgentId& self_id, std::string_view timestamp, const Stamp& stamp,
                                         std::optional<std::string_view> message);

// The commit subject of a final message: its first line with text, trimmed,
// cut to 80 characters; "signoff" when no line has text.
std::string signoff_subject(std::string_view message);

// "written", "skipped(no-slice)", "skipped(no-project-name)" or
// "io-error(<text>)".
std::string slice_state_label(const SliceWriteState& state);

// Routes the final message (whole, untrimmed) as a "direct" write with the
// trigger "signoff", and says on standard error how each slice went.
RouteOutcome route_two_slice_signoff(const AgentId& self_id, std::string_view message);

// Books the signoff of the Dazeza's current session (from its
// wrapper-state.json, waited for up to 20 s) in sessions.log and updates the
// Self's tracked record; nothing without a published session.
void emit_signoff_trigger(const AgentId& self_id, const PerchId& psyche_id);

// The signoff of the Self `id`; `message`, when given, is stored as the
// Self's final context (only through a reachable Dazeza: without one a
// warning says it was not). Fails only for a home that cannot be had; every
// other failure on the way is a warning.
Result<SignoffOutcome, std::string> signoff_result(const AgentId& id, bool has_psyche,
                                                   std::optional<std::string_view> message);

// HAS_PSYCHE: absent, "1", "true", "yes" or "psyche" (any case) is true;
// "0", "false" or "no" is false; anything else is absent.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& word);

// `live signoff ID [HAS_PSYCHE] [-m MESSAGE]`: "✔ SIGNOFF:<id>" on standard
// error, followed by what of the final message was not stored, if anything
// (each also said in a warning of its own). A message blank after trimming
// counts as none.
ExitStatus run_live_signoff(const cli::LiveCommands::Signoff& command);
// The older `signoff ID [HAS_PSYCHE]` and `stash ID [HAS_PSYCHE]`: the same
// without a message.
ExitStatus run_signoff(const cli::Commands::Signoff& command);
ExitStatus run_stash(const cli::Commands::Stash& command);

}  // namespace kiv
