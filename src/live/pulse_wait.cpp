#include "live/pulse_wait.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "commands/poll.hpp"
#include "platform/process.hpp"

namespace kiv {

ExitStatus run_live_pulse_wait(const cli::LiveCommands::PulseWait& command) {
  platform::install_stop_handlers();
  // Any count of seconds is taken; past a century it is a century, which
  // keeps the milliseconds within their type.
  constexpr std::uint64_t CENTURY_SECS = 100ULL * 365 * 24 * 3600;
  const std::chrono::seconds wait(static_cast<std::int64_t>(std::min(command.seconds, CENTURY_SECS)));
  if (!platform::sleep_unless_stopped(wait)) return 1;
  const std::string line = std::string(poll::PULSE_LINE) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv
