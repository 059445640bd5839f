#pragma once
// The message commands `send` (alias `deliver`) and `reply`, and the two
// steps that `ring` shares with them: reading the message text and handing
// it to delivery.

#include <string>
#include <string_view>

#include "base/stop.hpp"
#include "cli/commands.hpp"

namespace kiv {

// The message of a command: standard input to its end, less one final line
// feed. Fails (with the text to show) on input that is not UTF-8, which a
// listener would drop after the sender had reported success, and on input
// over the largest frame a listener takes.
Result<std::string, std::string> read_message_from_stdin();

// Checks both ids and hands the message over: delivery (a listener's TCP
// wake-up, else the spool), or with `deferred` the spool alone as a row that
// only the hooks' drain takes. An empty `from` sends anonymously. The error
// says why the message was neither sent nor stored.
Result<void, std::string> send_message(std::string_view to, std::string_view from, std::string_view body,
                                       bool deferred);

// Sends standard input to `target` (with `--reply-to R`: to R, from FROM or
// else from TARGET, the form the hook texts print). Exit 0 when sent or
// stored; 1 with the reason on standard error otherwise.
ExitStatus run_send(const cli::Commands::Send& command);
// As `send --reply-to SENDER MY_ID`; anonymous without MY_ID.
ExitStatus run_reply(const cli::Commands::Reply& command);

}  // namespace kiv
