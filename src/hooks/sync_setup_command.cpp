/*
 * Runs `psyche-sync-setup`. It first checks that the sync settings path can be had, then calls
 * sync::set_up_sync and turns its SetupReport into lines on standard output, or its error into
 * lines on standard error. run_sync_disable records a stop by the user as a failing state with the
 * reason "user-disabled".
 */
#include "hooks/sync_setup_command.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "platform/clock.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "store/sync_settings.hpp"
#include "store/sync_setup.hpp"

namespace kiv {

ExitStatus run_sync_setup() {
  // An unusable home stops the command before anything is asked of GitHub.
  if (auto path = sync_settings_path(); !path) return stop_with(path.error());
  auto done = sync::set_up_sync();
  if (!done) {
    // git's own report may run over several lines; each is shown as it is.
    const std::string said = done.error().display();
    // The error's display text is split into lines, each goes through error_line, and the exit
    // status is 1.
    for (std::string_view line : split_lines(said)) (void)error_line(line);
    return 1;
  }
  const sync::SetupReport& r = *done;
  std::string said;
  // Already enabled: only the stored remote is shown, passed through printable, with no repository
  // or branch lines.
  if (r.already_enabled) {
    // The address was read from the settings file, which anyone may edit.
    said = fmt::format("sync already enabled; remote={} (nothing changed)\n", printable(r.remote_url));
  } else {
    // `created` tells whether set_up_sync made the repository or reused one that already existed.
    said = fmt::format("{} private repository {}\n", r.created ? "created" : "reusing", r.repo);
    // One line for each branch listed in left_to_sync; an empty list prints none.
    for (const std::string& branch : r.left_to_sync)
      said += fmt::format("{}: the remote holds other commits; the next sync of this branch brings them together\n",
                          branch);
    said += fmt::format("sync enabled; remote={}\n", r.remote_url);
  }
  std::fputs(said.c_str(), stdout);
  return 0;
}

ExitStatus run_sync_disable() {
  auto path = sync_settings_path();
  if (!path) return stop_with(path.error());
  SyncSettings settings = read_sync_settings();
  settings.state = SyncState::Failing;
  settings.last_failure_reason = "user-disabled";
  settings.last_failure_ts = platform::now_iso_utc();
  settings.consecutive_failures = 0;
  settings.next_retry_after_ts.reset();
  if (auto written = write_sync_settings(settings); !written) {
    const std::string line =
        fmt::format("psyche-sync-setup: could not write {}: {}\n", platform::utf8_of(*path), written.error().message());
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  std::fputs("sync disabled; doctor will report state=failing. Re-run /qor:psyche-sync-setup without --disable to "
             "re-enable.\n",
             stdout);
  return 0;
}

}  // namespace kiv
