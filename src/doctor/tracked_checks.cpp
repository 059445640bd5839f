/*
 * Builds the doctor's diagnostic rows for the tracked context store and its sync.
 * check_tracked_layout reads one worktree status snapshot and turns each worktree into a row. It
 * adds record details for agent worktrees and warnings for orphans, and with `fix` it runs a git
 * worktree prune in the seed. check_sync_status reads the sync settings once and reports their
 * state through sync_row. It probes the seed for a half-finished setup when the state is unset,
 * and when sync is enabled but failing or backing off it gives one row per worktree.
 */
#include "doctor/tracked_checks.hpp"

#include <chrono>
#include <fmt/format.h>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "store/git.hpp"
#include "store/sync.hpp"
#include "store/sync_settings.hpp"
#include "store/tracked_record.hpp"
#include "store/tracked_status.hpp"

namespace kiv::doctor {
namespace fs = std::filesystem;
namespace {

// Bounds the ls-remote probe in probe_partial_sync; when that call returns no value, the row
// reports the remote as unverified rather than answered.
constexpr std::chrono::milliseconds LS_REMOTE_TIMEOUT{2000};

// Short label for a worktree state, with the count printed for Dirty and LocalOnly: Dirty with
// count 3 gives "dirty (3 modified)". The return after the switch covers a kind value outside the
// listed enumerators.
std::string state_text(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Clean:
      return "clean";
    case WorktreeState::Kind::Dirty:
      return fmt::format("dirty ({} modified)", state.count);
    case WorktreeState::Kind::LocalOnly:
      return fmt::format("{} local", state.count);
  }
  return "clean";
}

// An absent value prints as "-", so a row field never comes out empty.
std::string or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

// Maps the recorded sync state to one row: Unset warns and Failing fails. Failing leaves the
// switch so that its text can depend on last_failure_reason. remote-404 and user-disabled get
// their own advice, and any other reason gets the generic retry hint, with "(unknown)" when none
// is recorded.
DiagResult sync_row(const SyncSettings& s) {
  switch (s.state) {
    case SyncState::Unset:
      return {"sync", "not configured — run /psyche-sync-setup to enable cross-machine sync", DiagStatus::Warn};
    case SyncState::Enabled:
      return {"sync", fmt::format("enabled; remote={}", or_dash(s.remote_url))};
    case SyncState::Declined:
      return {"sync", "declined — user opted out (re-run /psyche-sync-setup to override)"};
    case SyncState::RemindLater:
      return {"sync", fmt::format("remind-later; next prompt after {}", s.remind_after_ts.value_or("(unset)"))};
    case SyncState::Failing:
      break;
  }
  if (s.last_failure_reason == "remote-404")
    return {"sync",
            "FAILING (remote-404 — repo gone or never created); run /psyche-sync-setup to re-create remote",
            DiagStatus::Fail};
  if (s.last_failure_reason == "user-disabled")
    return {"sync", "disabled by user (re-run /psyche-sync-setup without --disable to re-enable)", DiagStatus::Fail};
  return {"sync",
          fmt::format("FAILING ({}); re-run /psyche-sync-setup if persistent", s.last_failure_reason.value_or("(unknown)")),
          DiagStatus::Fail};
}

}  // namespace

// Reports from a single doctor_status snapshot. Missing git gives one failing row and an
// uninitialised seed one plain row. Otherwise it gives the seed row, each worktree row (Warn when
// dirty), agent details and orphan warnings, in that order. Only `fix` with at least one orphan
// runs a prune.
DiagRows check_tracked_layout(bool fix) {
  const TrackedStatus status = doctor_status();
  if (status.git_missing)
    return {{"tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional)", DiagStatus::Fail}};
  if (!status.seed_initialized) return {{"tracked", "not yet initialized (will auto-init on first commune/signoff)"}};
  auto seed = seed_path();
  const std::string seed_text = seed ? platform::utf8_of(*seed) : std::string("?");
  DiagRows rows;
  for (const WorktreeRow& row : status.rows) {
    // The bare scope is the seed repository itself, so it gets a location row instead of a
    // worktree row.
    if (row.scope == WorktreeScope::Bare) {
      rows.push_back({"tracked", fmt::format("seed initialized at {}", seed_text)});
      continue;
    }
    const bool agent = row.scope == WorktreeScope::Agent;
    // Label is tracked:agent:<name> or tracked:project:<name>; e.g. agent worktree "x" on branch
    // "b", Dirty with count 2, gives "x → b → dirty (2 modified)" with Warn.
    rows.push_back({fmt::format("tracked:{}:{}", agent ? "agent" : "project", row.name),
                    fmt::format("{} → {} → {}", row.name, row.branch, state_text(row.state)),
                    row.state.kind == WorktreeState::Kind::Dirty ? DiagStatus::Warn : DiagStatus::Pass});
    if (!agent) continue;
    // A worktree's folder name, read from the disk.
    auto name = validate_id_chars(row.name);
    // A name that fails the id check is never used to build a record path; its worktree row stays,
    // but no detail rows follow.
    if (!name) continue;
    auto summary = read_tracked_agent_info_or_fallback(*name);
    auto record = tracked_agent_info_path(*name);
    // Either lookup failing drops only this agent's two indented detail rows.
    if (!summary || !record) continue;
    rows.push_back({"tracked", fmt::format("  last_started={}, last_machine={}, last_project={}", summary->last_started,
                                           summary->last_machine_name, or_dash(summary->last_project_name))});
    rows.push_back({"tracked", fmt::format("  path={}", platform::utf8_of(*record))});
  }
  for (const std::string& orphan : status.orphans)
    rows.push_back({"tracked", fmt::format("orphan worktree at seed/worktrees/{} (run --fix to prune)", orphan),
                    DiagStatus::Warn});
  // One prune covers all orphans, and --expire=now removes them regardless of age. The count
  // reported is the orphans seen before pruning, not a count from git.
  if (fix && !status.orphans.empty()) {
    auto pruned = run_git_with_timeout({"-C", seed_text, "worktree", "prune", "--expire=now"}, std::nullopt,
                                       GIT_QUERY_TIMEOUT);
    if (pruned)
      rows.push_back({"tracked", fmt::format("pruned {} orphan worktree(s)", status.orphans.size())});
    else
      rows.push_back({"tracked", fmt::format("prune failed: {}", pruned.error().display()), DiagStatus::Warn});
  }
  return rows;
}

// Reads remote.origin.url straight from the seed's config file; no URL, or a blank one, means no
// row. With a URL, ls-remote only chooses the wording, since both rows warn.
std::optional<DiagResult> probe_partial_sync(const fs::path& seed) {
  auto url = git_stdout({"config", "--file", platform::utf8_of(seed / "config"), "--get", "remote.origin.url"}, seed);
  if (!url || trim(*url).empty()) return std::nullopt;
  const bool answered = git_stdout_with_timeout({"ls-remote", "origin"}, seed, LS_REMOTE_TIMEOUT).has_value();
  if (answered)
    return DiagResult{"sync:partial",
                      "partial setup — origin configured but sync state=Unset (accept_flow likely failed at settings "
                      "write); re-run /qor:psyche-sync-setup to converge.",
                      DiagStatus::Warn};
  return DiagResult{"sync:partial",
                    "origin configured locally, remote unverified — re-run /qor:psyche-sync-setup to converge.",
                    DiagStatus::Warn};
}

DiagRows check_sync_status() {
  // A file that gives no record is not the user's "not configured": what
  // they chose may be in it, out of reach.
  // Such a file reads as unset, so the partial set-up it may stand in is
  // still looked for.
  const SyncSettings settings = read_sync_settings();
  DiagRows rows;
  // An unreadable settings file replaces the state row with a warning naming why, and sync_row is
  // not consulted.
  if (auto why = sync_settings_unreadable())
    rows.push_back({"sync",
                    fmt::format("settings.json unreadable ({}) — run /psyche-sync-setup to record sync anew", *why),
                    DiagStatus::Warn});
  else
    rows.push_back(sync_row(settings));
  // Recovered rebase aborts are reported whatever the sync state.
  if (settings.recovered_aborts > 0)
    rows.push_back({"sync:recovered-aborts",
                    fmt::format("{} stale rebase state(s) auto-recovered since last enable — persistent breakage may "
                                "indicate disk/permissions issue",
                                settings.recovered_aborts),
                    DiagStatus::Warn});
  if (settings.state == SyncState::Unset)
    if (auto seed = seed_path())
      if (auto partial = probe_partial_sync(*seed)) rows.push_back(std::move(*partial));
  // Rows per worktree exist only for enabled sync; every other state stops here.
  if (settings.state != SyncState::Enabled) return rows;
  // Backoff is judged against the current UTC time, so the same settings can give different rows
  // from one run to the next.
  const bool backoff = sync::is_backoff_active(settings, platform::now_iso_utc());
  // With no failures and no backoff, one summary row replaces the rows per worktree.
  if (settings.consecutive_failures == 0 && !backoff) {
    rows.push_back({"sync:branches", "all branches clean"});
    return rows;
  }
  // These two reasons, like an active backoff, turn every worktree row from Warn to Fail. The
  // detail text comes from the settings, so all worktree rows share it.
  const bool hard_stop = settings.last_failure_reason == "remote-404" || settings.last_failure_reason == "user-disabled";
  const std::string detail = fmt::format("last-ok={} last-err={} retry-after={}", or_dash(settings.acked_ts),
                                         or_dash(settings.last_failure_reason), or_dash(settings.next_retry_after_ts));
  for (const fs::path& worktree : sync::enumerate_worktrees()) {
    // The folder the worktree sits in says its kind, whatever folders the
    // home lies below.
    const bool agent = worktree.parent_path().filename() == "agents";
    const std::string last = platform::utf8_of(worktree.filename());
    // A worktree "w1" under an "agents" folder gives the row label sync:agent:a-w1; an empty or
    // non-UTF-8 name shows as "?".
    const std::string label = last.empty() || !is_valid_utf8(last) ? "?" : fmt::format("{}-{}", agent ? "a" : "p", last);
    rows.push_back({fmt::format("sync:{}:{}", agent ? "agent" : "project", label), detail,
                    backoff || hard_stop ? DiagStatus::Fail : DiagStatus::Warn});
  }
  return rows;
}

}  // namespace kiv::doctor
