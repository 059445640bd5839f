#pragma once
// `live pulse-wait SECONDS`: a timed wake-up for whoever runs it.

#include "args/commands.hpp"
#include "base/stop.hpp"

namespace kiv {

// "PULSE_TRIGGER" on standard output after the seconds, exit 0; a stop
// signal (termination, interrupt, hang-up) ends the wait silently, exit 1.
ExitStatus run_live_pulse_wait(const cli::LiveCommands::PulseWait& command);

}  // namespace kiv
