#include "commands/ring.hpp"

#include <string>
#include <thread>

#include "base/text.hpp"
#include "commands/report.hpp"
#include "commands/send.hpp"
#include "platform/env.hpp"
#include "registry/perch_path.hpp"
#include "transport/event_line.hpp"
#include "transport/receiver.hpp"
#include "transport/registry.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view COMMAND = "ring";
constexpr auto CHECK_INTERVAL = 100ms;

std::chrono::seconds wait_bound() {
  auto text = platform::get_env_nonempty(RING_TIMEOUT_ENV);
  if (!text) return RING_DEFAULT_WAIT;
  auto secs = parse_decimal(*text, UINT32_MAX);
  return secs ? std::chrono::seconds(*secs) : RING_DEFAULT_WAIT;
}

}  // namespace

ExitStatus run_ring(const cli::Commands::Ring& command) {
  if (!command.from || command.from->empty())
    return command_error(
        COMMAND, "FROM is missing: name the perch that the reply comes to (kiv ring " + command.target + " <FROM>)");
  const std::string& target = command.target;
  const std::string& from = *command.from;
  if (target == from) return command_error(COMMAND, "TARGET and FROM are the same perch");
  auto addressee = address_for(COMMAND, target, from);
  if (!addressee) return addressee.error();
  // The reply comes to FROM's own folder: its spool or its inbox (FROM is
  // not empty, so the addressee holds it checked).
  auto perch = perch_path::resolve(*addressee->from, ParentHint::Infer);
  if (!perch) return command_error(COMMAND, perch.error().message);

  // What was in FROM's mailboxes before the message went out: only what
  // comes later can be the reply. No listener is bound: its registry row
  // would displace a running listener of FROM.
  Receiver receiver(*perch);
  auto mark = receiver.mark_mailboxes();
  if (!mark) return command_error(COMMAND, mark.error());
  auto body = read_message_from_stdin();
  if (!body) return command_error(COMMAND, body.error());
  if (int sent = deliver_for(COMMAND, *addressee, *body, DeliveryMode::Direct); sent != 0) return sent;

  // A message `poll` would print is a reply: a pulse line, or one that makes
  // an event line (informational notices from others make none and stay).
  const auto is_reply = [&](std::string_view sender, std::string_view text) {
    return sender == target && line_for_message(from, target, text).has_value();
  };
  const auto bound = wait_bound();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto reply = receiver.take_first_after(*mark, is_reply)) {
      if (auto line = line_for_message(from, target, reply->body)) (void)emit_event_line(*line, false);
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(CHECK_INTERVAL);
  }
  std::string text = "no reply from " + target + " to " + from + " within " + std::to_string(bound.count()) + " s";
  // A running listener of FROM receives the reply itself, over TCP.
  if (lookup_address(from, addressee->kivery))
    text += " (" + from + " has a running listener, which takes replies directly)";
  return command_error(COMMAND, text);
}

}  // namespace kiv
