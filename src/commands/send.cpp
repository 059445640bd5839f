#include "commands/send.hpp"

#include <cstdio>
#include <system_error>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"
#include "transport/delivery.hpp"
#include "transport/protocol.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

Result<void, std::string> check_id(std::string_view id) {
  if (auto valid = validate_perch_id(id); !valid) return Err{valid.error().display()};
  return {};
}

// Checks the ids before standard input is read, so that a mistyped id never
// waits for input that will not be sent. Without a sender the message is
// anonymous; a sender given as the empty text is refused like any other bad
// id (an unset variable, most likely), not taken for anonymous.
ExitStatus send_from_stdin(std::string_view command, std::string_view to, const std::optional<std::string>& from,
                           bool deferred) {
  if (auto ok = check_id(to); !ok) return command_error(command, ok.error());
  if (from)
    if (auto ok = check_id(*from); !ok) return command_error(command, ok.error());
  if (auto kivery = kivery_dir(); !kivery) return stop_with(kivery.error());
  auto body = read_message_from_stdin();
  if (!body) return command_error(command, body.error());
  if (auto sent = send_message(to, from.value_or(""), *body, deferred); !sent)
    return command_error(command, sent.error());
  return 0;
}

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

Result<void, std::string> send_message(std::string_view to, std::string_view from, std::string_view body,
                                       bool deferred) {
  if (auto ok = check_id(to); !ok) return ok;
  if (!from.empty())
    if (auto ok = check_id(from); !ok) return ok;
  if (deferred) {
    auto stored = spool_message_deferred(to, from, body);
    if (!stored) return Err{"could not store the message for " + std::string(to) + ": " + stored.error().message};
    return {};
  }
  auto delivered = deliver_to_perch(to, from, body);
  if (delivered.outcome == DeliveryOutcome::Failed)
    return Err{"could not store the message for " + std::string(to) + ": " + delivered.error};
  return {};
}

ExitStatus run_send(const cli::Commands::Send& command) {
  if (command.reply_to)
    return send_from_stdin("send", *command.reply_to, command.from.value_or(command.target), command.deferred);
  return send_from_stdin("send", command.target, command.from, command.deferred);
}

ExitStatus run_reply(const cli::Commands::Reply& command) {
  return send_from_stdin("reply", command.sender, command.my_id, false);
}

}  // namespace kiv
