#include "commands/send.hpp"

#include <system_error>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "platform/fs.hpp"
#include "transport/delivery.hpp"
#include "transport/protocol.hpp"

namespace kiv {
namespace {

// The ids are checked before standard input is read, so that a mistyped id
// never waits for input that will not be sent. Without a sender the message
// is anonymous; a sender given as the empty text is refused like any other
// bad id (an unset variable, most likely), not taken for anonymous.
ExitStatus send_from_stdin(std::string_view command, std::string_view to, const std::optional<std::string>& from,
                           DeliveryMode mode) {
  if (from && from->empty()) {
    if (auto valid = validate_perch_id(to); !valid) return command_error(command, valid.error().display());
    return command_error(command, validate_perch_id(*from).error().display());
  }
  auto addressee = address_for(command, to, from.value_or(""));
  if (!addressee) return addressee.error();
  auto body = read_message_from_stdin();
  if (!body) return command_error(command, body.error());
  return deliver_for(command, *addressee, *body, mode);
}

DeliveryMode mode_of(bool deferred) { return deferred ? DeliveryMode::Deferred : DeliveryMode::Direct; }

}  // namespace

Result<std::string, std::string> read_message_from_stdin() {
  // One byte over the limit for the final line feed that is dropped.
  auto text = platform::read_standard_input(std::size_t{MAX_MESSAGE_BYTES} + 1);
  if (!text) {
    if (text.error() == std::errc::file_too_large) return Err{std::string("the message is larger than 16 MiB")};
    return Err{"could not read the message from standard input: " + text.error().message()};
  }
  std::string body = std::move(*text);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (body.size() > MAX_MESSAGE_BYTES) return Err{std::string("the message is larger than 16 MiB")};
  if (!is_valid_utf8(body)) return Err{std::string("the message is not valid UTF-8 text")};
  return body;
}

Result<Addressee, ExitStatus> address_for(std::string_view command, std::string_view to, std::string_view from) {
  auto addressee = address_message(to, from);
  if (addressee) return std::move(*addressee);
  if (addressee.error().is_stop()) return Err{stop_with(Stop{addressee.error().message})};
  return Err{ExitStatus(command_error(command, addressee.error().message))};
}

int deliver_for(std::string_view command, const Addressee& addressee, std::string_view body, DeliveryMode mode) {
  auto delivered = deliver(addressee, body, mode);
  if (delivered.outcome != DeliveryOutcome::Failed) return 0;
  return command_error(command, "could not store the message for " + addressee.to.str() + ": " + delivered.error);
}

ExitStatus run_send(const cli::Commands::Send& command) {
  if (command.reply_to)
    return send_from_stdin("send", *command.reply_to, command.from.value_or(command.target), mode_of(command.deferred));
  return send_from_stdin("send", command.target, command.from, mode_of(command.deferred));
}

ExitStatus run_reply(const cli::Commands::Reply& command) {
  return send_from_stdin("reply", command.sender, command.my_id, DeliveryMode::Direct);
}

}  // namespace kiv
