#pragma once
// The `ring` command (alias `ask`): send a message and wait for the answer.

#include <chrono>
#include <string_view>

#include "args/commands.hpp"
#include "base/stop.hpp"

namespace kiv {

// How long `ring` waits for the reply: under the two minutes after which
// Claude Code's command runner gives up on a command by default, so that the
// caller still sees why nothing came. KIV_RING_TIMEOUT_SECS overrides it.
inline constexpr std::chrono::seconds RING_DEFAULT_WAIT{110};
inline constexpr std::string_view RING_TIMEOUT_ENV = "KIV_RING_TIMEOUT_SECS";

// Sends standard input to TARGET from FROM like `send`, then waits for the
// first message from TARGET to FROM that arrives after it, in FROM's spool or
// inbox (binding no listener, whose registry row would displace a running
// listener of FROM), takes that message alone and prints it as `poll` would.
// Exit 0 with the reply; 1 when FROM is missing, the send fails or no reply
// comes in time.
ExitStatus run_ring(const cli::Commands::Ring& command);

}  // namespace kiv
