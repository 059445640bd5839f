/*
 * Handles `psyche-sync-setup --disable`: it reads the current sync settings and marks them failing
 * with the reason "user-disabled". It stamps the current time, zeroes the failure count, clears
 * the retry time, writes the record back and only then prints the confirmation.
 */
#include "hooks/sync_setup.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "commands/report.hpp"
#include "platform/clock.hpp"
#include "registry/home.hpp"
#include "store/sync_settings.hpp"

namespace kiv {

ExitStatus run_sync_disable() {
  auto path = sync_settings_path();
  // A home that cannot be had stops the command before any settings are read or written.
  if (!path) return stop_with(path.error());
  SyncSettings settings = read_sync_settings();
  settings.state = SyncState::Failing;
  settings.last_failure_reason = "user-disabled";
  settings.last_failure_ts = platform::now_iso_utc();
  settings.consecutive_failures = 0;
  settings.next_retry_after_ts.reset();
  if (auto written = write_sync_settings(settings); !written) {
    const std::string line =
        fmt::format("psyche-sync-setup: could not write {}: {}\n", path->string(), written.error().message());
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  std::fputs("sync disabled; doctor will report state=failing. Re-run /qor:psyche-sync-setup without --disable to "
             "re-enable.\n",
             stdout);
  return 0;
}

}  // namespace kiv
