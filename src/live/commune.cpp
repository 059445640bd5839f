/*
 * Builds a commune envelope from the trimmed message, checks that it fits in one frame, and hands
 * it to the Dazeza perch through the shared delivery path, which either sends it to the listener
 * or spools it. The commune cursor and the agent list move only after delivery reports success, so
 * a failed commune leaves both as they were. The command entry settles the Self id, checks the
 * home, reads standard input and prints the outcome.
 */
#include "live/commune.hpp"

#include <fmt/format.h>

#include "base/event_escape.hpp"
#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "commands/send.hpp"
#include "live/self_id.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "transport/agent_ids.hpp"
#include "transport/delivery.hpp"
#include "transport/protocol.hpp"

namespace kiv {

std::string compose_commune_envelope(std::string_view timestamp, const Stamp& stamp, std::string_view body) {
  return fmt::format("<EVENT type=\"commune\" timestamp=\"{}\"{}>{}</EVENT>", timestamp, event_attrs(stamp),
                     event_body_escape(body));
}

Result<CommuneOutcome, std::string> commune_result(const AgentId& self_id, std::string_view message) {
  const std::string_view body = trim_unicode(message);
  if (body.empty()) return Err{std::string("empty commune body")};
  const PerchId psyche_id = psyche_id_of(self_id);
  const std::string envelope = compose_commune_envelope(platform::format_timestamp(), stamp(), body);
  // Every failure after the empty-body check carries the psyche id and the reason in parentheses,
  // so the caller can tell which Dazeza refused.
  auto failed = [&](std::string_view why) { return Err{fmt::format("COMMUNE_FAILED:{} ({})", psyche_id, why)}; };
  // The frame carries the envelope and one line feed.
  if (envelope.size() + 1 > MAX_MESSAGE_BYTES) return failed("the commune envelope is larger than 16 MiB");

  auto ready = perch_path::resolve_ready_file(psyche_id, ParentHint::Explicit(self_id));
  std::error_code ec;
  // Online needs all three: a ready file resolved under this Self, that file existing, and the
  // target answering as a send target. An error from the existence check counts as offline.
  const bool online = ready && fs::exists(*ready, ec) && is_send_target_online(psyche_id);
  // An offline Dazeza that still has a perch gets the envelope in its spool; the commune is
  // refused only when there is no perch at all.
  if (!online && !perch_exists(psyche_id))
    return Err{fmt::format("NO_PERCH:{} has no perch (start a live session first)", psyche_id)};
  // One road for both cases: delivery says which way the envelope went, and
  // whether it was stored at all.
  const DeliveryResult sent = deliver_to_perch(psyche_id, std::nullopt, envelope);
  if (sent.outcome == DeliveryOutcome::Failed) return failed(sent.error);

  // Reached only when delivery did not fail, so the cursor and the agent list move only for an
  // envelope that was sent or stored.
  write_last_commune_epoch_now(self_id);
  agent_ids::bump_local(self_id, BumpKind::Commune);
  return CommuneOutcome{psyche_id.str(), sent.outcome == DeliveryOutcome::SentOverTcp};
}

ExitStatus run_live_commune(const cli::LiveCommands::Commune& command) {
  auto self_id = settle_self_id("commune", command.self_id);
  if (!self_id) return self_id.error();
  if (auto home = qor_home(); !home) return stop_with(home.error());
  auto message = read_message_from_stdin();
  if (!message) return command_error("live commune", message.error());
  auto outcome = commune_result(*self_id, *message);
  if (!outcome) return error_line(outcome.error());
  kiv_status("\u2714", fmt::format("COMMUNE:{} {}", outcome->target, outcome->delivered ? "delivered" : "spooled"));
  return 0;
}

}  // namespace kiv
