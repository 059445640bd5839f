#pragma once
// The message commands `send` (alias `deliver`) and `reply`, and the two
// steps that `ring` shares with them: reading the message text and handing
// it to delivery.

#include <string>
#include <string_view>

#include "args/commands.hpp"
#include "base/stop.hpp"
#include "transport/delivery.hpp"

namespace kiv {

// The message of a command: standard input to its end, less one final line
// feed. Fails (with the text to show) on input that is not UTF-8, which a
// listener would drop after the sender had reported success, and on input
// over the largest frame a listener takes.
Result<std::string, std::string> read_message_from_stdin();

// The checked addressee of a command's message (an empty `from` is
// anonymous); else what the command ends with: the refusal printed as
// "kiv <command>: <why>", or the home's stop.
Result<Addressee, ExitStatus> address_for(std::string_view command, std::string_view to, std::string_view from);

// Hands the message over; 0, or 1 with "kiv <command>: could not store the
// message for <to>: <why>" when it was neither sent nor stored.
int deliver_for(std::string_view command, const Addressee& addressee, std::string_view body, DeliveryMode mode);

// Sends standard input to `target` (with `--reply-to R`: to R, from FROM or
// else from TARGET, the form the hook texts print). Exit 0 when sent or
// stored; 1 with the reason on standard error otherwise.
ExitStatus run_send(const cli::Commands::Send& command);
// As `send --reply-to SENDER MY_ID`; anonymous without MY_ID.
ExitStatus run_reply(const cli::Commands::Reply& command);

}  // namespace kiv
