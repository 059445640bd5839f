#include "store/sync.hpp"

#include <chrono>
#include <fmt/format.h>
#include <limits>

#include "base/id_validate.hpp"
#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "store/gh.hpp"
#include "store/repo_files.hpp"
#include "store/tracked_locks.hpp"

namespace kiv::sync {
namespace {

using namespace std::chrono_literals;
using Outcome = Result<void, GitError>;

constexpr std::chrono::milliseconds GH_PROBE_WAIT{500};
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

std::vector<std::string> in_dir(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", platform::utf8_of(dir)});
  return args;
}

// The same with the store's one-off identity, for commands that write
// commits (a stash, a rebase): they must work on machines without a git
// identity of their own.
std::vector<std::string> in_dir_committing(const fs::path& dir, std::vector<std::string> args) {
  auto config = git_commit_config_args();
  args.insert(args.begin(), config.begin(), config.end());
  return in_dir(dir, std::move(args));
}

Result<std::string, GitError> git(const fs::path& dir, std::vector<std::string> args,
                                  std::chrono::milliseconds deadline) {
  return run_git_with_timeout(in_dir(dir, std::move(args)), std::nullopt, deadline);
}

Outcome as_outcome(const Result<std::string, GitError>& run) {
  if (run) return {};
  return Err{run.error()};
}

bool gate_open(const SyncSettings& settings) {
  return settings.state == SyncState::Enabled && !is_backoff_active(settings, platform::now_iso_utc());
}

// ---- Putting uncommitted changes aside and back ---------------------------

// Splits NUL-separated output.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Writes the stashed content of `paths` from `tree` into the worktree and
// leaves them unstaged, whatever the rebased branch holds there.
bool take_paths_from(const fs::path& dir, const std::string& tree, const std::vector<std::string>& paths) {
  if (paths.empty()) return true;
  std::vector<std::string> checkout{"checkout", tree, "--"};
  checkout.insert(checkout.end(), paths.begin(), paths.end());
  std::vector<std::string> reset{"reset", "-q", "--"};
  reset.insert(reset.end(), paths.begin(), paths.end());
  return git(dir, checkout, GIT_NETWORK_TIMEOUT) && git(dir, reset, GIT_NETWORK_TIMEOUT);
}

// When the stash does not apply on top of the rebased branch, the worktree's
// own uncommitted content wins, path by path: it is this machine's newest
// state, and the rebase let local commits win their clashes the same way.
bool restore_by_paths(const fs::path& dir, const std::string& stash) {
  auto changed = git(dir, {"diff", "--name-status", "-z", "--no-renames", stash + "^1", stash},
                     GIT_NETWORK_TIMEOUT);
  if (!changed) return false;
  std::vector<std::string> fields = split_nul(*changed);
  std::vector<std::string> present, deleted;
  for (size_t i = 0; i + 1 < fields.size(); i += 2)
    (fields[i] == "D" ? deleted : present).push_back(fields[i + 1]);
  bool ok = take_paths_from(dir, stash, present);
  for (const auto& path : deleted) {
    std::error_code ec;
    fs::remove(dir / platform::path_from_utf8(path), ec);
  }
  if (!deleted.empty()) {
    std::vector<std::string> reset{"reset", "-q", "--"};
    reset.insert(reset.end(), deleted.begin(), deleted.end());
    ok = git(dir, reset, GIT_NETWORK_TIMEOUT) && ok;
  }
  // The third parent holds the untracked files, when there were any.
  if (git(dir, {"rev-parse", "-q", "--verify", stash + "^3"}, GIT_BOOKKEEPING_TIMEOUT)) {
    auto untracked = git(dir, {"ls-tree", "-r", "-z", "--name-only", stash + "^3"}, GIT_NETWORK_TIMEOUT);
    ok = untracked && take_paths_from(dir, stash + "^3", split_nul(*untracked)) && ok;
  }
  return ok;
}

// Brings back what the stash entry holds (index included when it applies
// cleanly); `stash` is its commit or a name such as "stash@{0}".
bool bring_back(const fs::path& dir, const std::string& stash) {
  if (git(dir, {"stash", "apply", "--index", stash}, GIT_NETWORK_TIMEOUT)) return true;
  return restore_by_paths(dir, stash);
}

// Removes our entry from the stash list, wherever other entries moved it;
// the caller holds the stash list's lock.
void drop_stash_entry_locked(const fs::path& dir, const std::string& stash) {
  auto list = git(dir, {"stash", "list", "--format=%H"}, GIT_BOOKKEEPING_TIMEOUT);
  if (!list) return;
  auto entries = split_lines(*list);
  for (size_t index = 0; index < entries.size(); ++index) {
    if (trim(entries[index]) != stash) continue;
    (void)git(dir, {"stash", "drop", "-q", fmt::format("stash@{{{}}}", index)}, GIT_BOOKKEEPING_TIMEOUT);
    return;
  }
}

void drop_stash_entry(const fs::path& dir, const std::string& stash) {
  auto lock = lock_stash_list();
  if (lock) drop_stash_entry_locked(dir, stash);
}

// The commit of the stash entry whose message ends with `label`; absent when
// the list holds none.
Result<std::optional<std::string>, GitError> find_stash_entry(const fs::path& dir, std::string_view label) {
  auto list = git(dir, {"stash", "list", "--format=%H %gs"}, GIT_BOOKKEEPING_TIMEOUT);
  if (!list) return Err{list.error()};
  for (std::string_view line : split_lines(*list)) {
    line = trim(line);
    auto blank = line.find(' ');
    if (blank != std::string_view::npos && line.ends_with(label))
      return std::optional<std::string>(std::string(line.substr(0, blank)));
  }
  return std::optional<std::string>();
}

// Puts every uncommitted change (untracked files included) into a stash
// entry of its own and returns that entry's commit, absent when there was
// nothing to put aside. An error means the worktree is busy (the stash list
// stayed locked, or another git holds the index) and was left as it was:
// no rebase may follow.
Result<std::optional<std::string>, GitError> stash_aside(const fs::path& dir, std::string_view branch) {
  // The stash list is shared by all worktrees: while we hold its lock, the
  // newest entry is the one our push made.
  auto lock = lock_stash_list();
  if (!lock) return Err{GitError{.kind = GitError::Kind::Timeout}};
  // The message tells our entry from every other, a leftover of this
  // process's own earlier sync included.
  const std::string label = fmt::format("kiv sync {} {} {}", branch, platform::current_pid(), random_uuid_v4());
  auto push = run_git_with_timeout(in_dir_committing(dir, {"stash", "push", "--include-untracked", "-m", label}),
                                   std::nullopt, GIT_NETWORK_TIMEOUT);
  // Whether there is an entry of ours is read from the list, not from the
  // push's outcome: a push stopped at its deadline, or failing while it
  // tidies the worktree, may have made one.
  auto entry = find_stash_entry(dir, label);
  if (!entry) {
    // The entry cannot be named for the restore after a rebase; the newest
    // one is ours, so the work goes straight back instead.
    if (push && push->starts_with("Saved working directory") && bring_back(dir, "stash@{0}"))
      (void)git(dir, {"stash", "drop", "-q", "stash@{0}"}, GIT_BOOKKEEPING_TIMEOUT);
    return Err{entry.error()};
  }
  if (!*entry) {
    if (!push) return Err{push.error()};
    return std::optional<std::string>();
  }
  if (push) return *entry;
  // Half done: whatever it took from the worktree goes back before anyone
  // can rebase over the gap.
  if (bring_back(dir, **entry)) drop_stash_entry_locked(dir, **entry);
  return Err{push.error()};
}

// Brings back exactly what stash_aside put away and drops the entry. When
// nothing works the entry stays in the stash list, so that nothing is lost.
void restore_aside(const fs::path& dir, const std::string& stash) {
  if (bring_back(dir, stash)) drop_stash_entry(dir, stash);
}

enum class PullStage { FetchFailed, Busy, RebaseFailed, Done };

struct PullResult {
  PullStage stage = PullStage::Done;
  Outcome outcome;
};

PullResult pull(std::string_view branch, const fs::path& dir) {
  const std::string b(branch);
  {
    // Under the lock, rebase state is a leftover of a process that died,
    // never the rebase of another sync that is still running.
    auto files = lock_worktree_files(branch);
    if (files) (void)abort_stale_rebase(dir);
  }
  // The fetch leaves the worktree alone, so nothing is put aside before it
  // and nothing at all when it fails.
  auto fetch = git(dir, {"fetch", "origin", b}, GIT_NETWORK_TIMEOUT);
  if (!fetch) return {PullStage::FetchFailed, Err{fetch.error()}};

  // Rows of sessions.log and the tracked record are rewritten in place; they
  // wait while their worktree is put aside, so no rewrite is lost to it.
  auto files = lock_worktree_files(branch);
  if (!files) return {PullStage::Busy, Err{GitError{.kind = GitError::Kind::Timeout}}};
  auto put_aside = stash_aside(dir, branch);
  if (!put_aside) return {PullStage::Busy, Err{put_aside.error()}};
  const std::optional<std::string>& aside = *put_aside;
  auto rebase = run_git_with_timeout(in_dir_committing(dir, {"rebase", "-X", "theirs", "origin/" + b}),
                                     std::nullopt, GIT_NETWORK_TIMEOUT);
  Outcome outcome = as_outcome(rebase);
  classify(outcome, branch);
  // A rebase left stopped would take the next commits onto a detached HEAD.
  if (!rebase) (void)git(dir, {"rebase", "--abort"}, GIT_BOOKKEEPING_TIMEOUT);
  if (aside) restore_aside(dir, *aside);
  return {rebase ? PullStage::Done : PullStage::RebaseFailed, std::move(outcome)};
}

}  // namespace

// ---- Set-up flow errors ----------------------------------------------------

std::string SyncError::display() const {
  switch (kind) {
    case Kind::GhMissing:
      return "gh CLI not found on PATH";
    case Kind::GhAuthMissing:
      return "gh CLI is not authenticated";
    case Kind::ScopeFallbackToBrowser:
      return "gh token missing 'repo' scope \u2014 create the repo via browser";
    case Kind::RepoCreateFailed:
      return fmt::format("gh repo create failed: {}", trim(text));
    case Kind::GhTimedOut:
      return fmt::format("gh timed out: {}", text);
    case Kind::RemoteRefused:
      // The address is gh's answer, shown as text and nothing else.
      return fmt::format("gh gave an address that is not https://, ssh:// or user@host:path: {}", printable(text));
    case Kind::GitFailed:
      return fmt::format("git push failed during seeding: {}", text);
    case Kind::Io:
      return fmt::format("settings.json write failed: {}", io.message());
  }
  return "settings.json write failed";
}

std::string SyncError::debug() const {
  switch (kind) {
    case Kind::GhMissing:
      return "GhMissing";
    case Kind::GhAuthMissing:
      return "GhAuthMissing";
    case Kind::ScopeFallbackToBrowser:
      return "ScopeFallbackToBrowser";
    case Kind::RepoCreateFailed:
      return fmt::format("RepoCreateFailed({:?})", text);
    case Kind::GhTimedOut:
      return fmt::format("GhTimedOut({:?})", text);
    case Kind::RemoteRefused:
      return fmt::format("RemoteRefused({:?})", text);
    case Kind::GitFailed:
      return fmt::format("GitFailed({:?})", text);
    case Kind::Io:
      return fmt::format("Io({})", io.message());
  }
  return "Io";
}

// ---- Remote and gate ---------------------------------------------------------

void maybe_add_origin(const fs::path& dir) {
  SyncSettings settings = read_sync_settings();
  if (settings.state != SyncState::Enabled || !settings.remote_url) return;
  // Every ensure of a worktree comes here: the seed's configuration shows an
  // origin already there without asking git.
  if (origin_in_repo_config(dir)) return;
  if (auto remotes = git(dir, {"remote"}, GIT_BOOKKEEPING_TIMEOUT))
    for (std::string_view line : split_lines(*remotes))
      if (trim(line) == "origin") return;
  (void)git(dir, {"remote", "add", "origin", *settings.remote_url}, GIT_BOOKKEEPING_TIMEOUT);
}

void sync_after_commit(std::string_view branch, const fs::path& dir) {
  if (!gate_open(read_sync_settings())) return;
  PullResult pulled = pull(branch, dir);
  // A failed fetch is often a branch the remote does not have yet: the push
  // creates it. After a failed rebase the branch was never brought in step,
  // and a busy worktree was not rebased at all: no push then.
  if (pulled.stage == PullStage::RebaseFailed || pulled.stage == PullStage::Busy) return;
  (void)push_branch(branch, dir);
}

void async_pull(const IdName& agent, const std::optional<std::string>& project) {
  if (!gate_open(read_sync_settings())) return;
  if (auto dir = agent_worktree_path(agent)) (void)pull(agent_branch(agent), *dir);
  if (!project) return;
  if (auto dir = project_worktree_path(*project)) (void)pull(project_branch(*project), *dir);
}

Result<void, GitError> pull_rebase(std::string_view branch, const fs::path& dir) {
  return pull(branch, dir).outcome;
}

Result<void, GitError> push_branch(std::string_view branch, const fs::path& dir) {
  Outcome outcome = as_outcome(git(dir, {"push", "origin", std::string(branch)}, GIT_NETWORK_TIMEOUT));
  classify(outcome, branch);
  return outcome;
}

void classify(const Result<void, GitError>& outcome, std::string_view /*branch*/) {
  SyncSettings s = read_sync_settings();
  const std::string now = platform::now_iso_utc();
  if (outcome) {
    s.consecutive_failures = 0;
    s.last_failure_ts.reset();
    s.last_failure_reason.reset();
    s.next_retry_after_ts.reset();
  } else if (const GitError& e = outcome.error();
             e.kind == GitError::Kind::Nonzero && is_remote_404(e.stderr_text)) {
    s.state = SyncState::Failing;
    s.last_failure_reason = "remote-404";
    s.last_failure_ts = now;
  } else {
    if (s.consecutive_failures < U32_MAX) ++s.consecutive_failures;
    s.last_failure_ts = now;
    switch (e.kind) {
      case GitError::Kind::Timeout:
        s.last_failure_reason = "timeout";
        break;
      case GitError::Kind::Nonzero:
        s.last_failure_reason = fmt::format("nonzero: {}", trim(e.stderr_text));
        break;
      case GitError::Kind::Io:
        s.last_failure_reason = fmt::format("io: {}", e.io.message());
        break;
      case GitError::Kind::SpawnFailed:
        s.last_failure_reason = "spawn-failed";
        break;
    }
    std::uint32_t step = s.consecutive_failures == 0 ? 0 : s.consecutive_failures - 1;
    s.next_retry_after_ts = schedule_next_retry(now, next_delay(step));
  }
  (void)write_sync_settings(s);
}

bool is_remote_404(std::string_view stderr_text) {
  for (std::string_view phrase : {"Repository not found", "remote: Repository", "HTTP 404", "404 Not Found"})
    if (stderr_text.find(phrase) != std::string_view::npos) return true;
  return false;
}

std::chrono::seconds next_delay(std::uint32_t step) {
  constexpr std::chrono::seconds SCHEDULE[] = {60s, 300s, 900s, 3600s, 21600s};
  return step < std::size(SCHEDULE) ? SCHEDULE[step] : std::chrono::seconds(86400);
}

std::string schedule_next_retry(std::string_view timestamp, std::chrono::seconds delay) {
  auto secs = parse_rfc3339(timestamp);
  if (!secs) return std::string(timestamp);
  return iso_utc(*secs + delay.count());
}

bool is_backoff_active(const SyncSettings& settings, std::string_view now) {
  return settings.next_retry_after_ts && now < std::string_view(*settings.next_retry_after_ts);
}

// ---- Stale rebases -----------------------------------------------------------

bool abort_stale_rebase(const fs::path& dir) {
  fs::path git_folder = dir / ".git";
  bool found =
      platform::entry_exists(git_folder / "rebase-merge") || platform::entry_exists(git_folder / "rebase-apply");
  bool linked = worktree_rebase_in_progress(dir);
  if (!found && !linked) return false;
  (void)git(dir, {"rebase", "--abort"}, GIT_BOOKKEEPING_TIMEOUT);
  bump_recovered_aborts();
  return true;
}

bool worktree_rebase_in_progress(const fs::path& dir) {
  fs::path dot_git = dir / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(dot_git, ec)) return false;
  auto text = platform::read_record_file(dot_git);
  if (!text) return false;
  for (std::string_view line : split_lines(*text)) {
    line = trim(line);
    if (!line.starts_with("gitdir:")) continue;
    fs::path gitdir = platform::path_from_utf8(trim(line.substr(7)));
    if (platform::entry_exists(gitdir / "rebase-merge") || platform::entry_exists(gitdir / "rebase-apply")) return true;
  }
  return false;
}

void bump_recovered_aborts() {
  SyncSettings s = read_sync_settings();
  if (s.recovered_aborts < U32_MAX) ++s.recovered_aborts;
  (void)write_sync_settings(s);
}

// ---- Listings and probes -----------------------------------------------------

Result<std::vector<std::string>, GitError> list_local_branches(const fs::path& dir) {
  auto out = git(dir, {"branch", "--format=%(refname:short)"}, GIT_BOOKKEEPING_TIMEOUT);
  if (!out) return Err{out.error()};
  std::vector<std::string> names;
  for (std::string_view line : split_lines(*out))
    if (std::string_view name = trim(line); !name.empty()) names.emplace_back(name);
  return names;
}

std::vector<fs::path> enumerate_worktrees() {
  std::vector<fs::path> found;
  auto tracked = tracked_root();
  if (!tracked) return found;
  const fs::path& root = *tracked;
  for (const char* group : {"agents", "projects"}) {
    std::error_code ec;
    fs::directory_iterator it(root / group, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      if (it->is_directory(entry_ec) && platform::entry_exists(it->path() / ".git")) found.push_back(it->path());
    }
  }
  return found;
}

bool gh_present() {
  auto run = run_gh({"--version"}, GH_PROBE_WAIT);
  return run && !run->timed_out && run->exit_code == 0;
}

}  // namespace kiv::sync
