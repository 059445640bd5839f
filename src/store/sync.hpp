#pragma once
// Synchronisation of the tracked store's branches with the private remote
// (the git remote "origin" of every worktree): pull with rebase and push
// after each commit, a pull-only run for the UserPromptSubmit hook, the
// classification of every outcome into the sync record with its backoff,
// and the probes the doctor and the set-up flow use.
//
// Best effort throughout: nothing here prints, and callers drop the results.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "store/git.hpp"
#include "store/sync_settings.hpp"

namespace kiv::sync {

namespace fs = std::filesystem;

// The error of the sync set-up flow.
struct SyncError {
  enum class Kind {
    GhMissing,
    GhAuthMissing,
    ScopeFallbackToBrowser,
    RepoCreateFailed,
    GhTimedOut,
    RemoteRefused,
    GitFailed,
    Io
  };
  Kind kind = Kind::GhMissing;
  // RepoCreateFailed, GitFailed; GhTimedOut: the gh call ("gh repo view
  // ..."); RemoteRefused: the address gh gave.
  std::string text{};
  std::error_code io{};  // Io

  std::string display() const;
  std::string debug() const;
};

// Registers the configured remote as "origin" of the worktree when sync is
// enabled, a URL is set and no "origin" exists yet.
void maybe_add_origin(const fs::path& dir);

// After a commit: when sync is enabled and not backing off, pull with rebase
// and then push. No push follows a rebase that failed (it was aborted).
void sync_after_commit(std::string_view branch, const fs::path& dir);

// Pull without push of the agent's branch and, given a project, of the
// project's branch, behind the same gate.
void async_pull(const IdName& agent, const std::optional<std::string>& project);

// Aborts a stale rebase, fetches, puts uncommitted changes aside, rebases
// onto the remote branch (aborting at once when that fails) and brings the
// uncommitted changes back. The rebase's outcome is recorded. A busy
// worktree (its lock or the stash list not had in time, or its changes not
// put aside) is left as it was: no rebase, nothing recorded, an error.
Result<void, GitError> pull_rebase(std::string_view branch, const fs::path& dir);
// Pushes the branch to "origin" and records the outcome.
Result<void, GitError> push_branch(std::string_view branch, const fs::path& dir);

// Records one outcome in the sync record: a success clears the failure data,
// a missing remote stops sync ("remote-404"), anything else counts up and
// sets the retry gate.
void classify(const Result<void, GitError>& outcome, std::string_view branch);

bool is_remote_404(std::string_view stderr_text);
// 60 s, 5 min, 15 min, 1 h, 6 h, then a day.
std::chrono::seconds next_delay(std::uint32_t step);
// The RFC 3339 time moved forward, as YYYY-MM-DDTHH:MM:SSZ; a text that
// does not parse comes back unchanged.
std::string schedule_next_retry(std::string_view timestamp, std::chrono::seconds delay);
// The retry gate lies after `now` (both compared as text).
bool is_backoff_active(const SyncSettings& settings, std::string_view now);

// A half-done rebase in the worktree is aborted and counted; true when one
// was found.
bool abort_stale_rebase(const fs::path& dir);
// The worktree's own git folder (named by its ".git" file) holds rebase state.
bool worktree_rebase_in_progress(const fs::path& dir);
void bump_recovered_aborts();

Result<std::vector<std::string>, GitError> list_local_branches(const fs::path& dir);
// The agent and project folders of the tracked root that hold a ".git".
std::vector<fs::path> enumerate_worktrees();
// `gh --version` runs and succeeds within half a second.
bool gh_present();


}  // namespace kiv::sync
