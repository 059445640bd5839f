#include "live/clear_psyche.hpp"

#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <system_error>

#include "commands/report.hpp"
#include "live/context_payload.hpp"
#include "live/psyche_status.hpp"
#include "live/self_id.hpp"
#include "live/start.hpp"
#include "platform/atomic_write.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "store/git.hpp"
#include "store/stamp.hpp"
#include "store/sync.hpp"
#include "store/tracked.hpp"
#include "store/tracked_commit.hpp"
#include "store/tracked_locks.hpp"
#include "store/worktree.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view COMMAND = "live clear-psyche";
// What the Dazeza wrote of the Self: the payload hands out both.
constexpr std::array<std::string_view, 2> CONTEXT_FILES{"live_context.md", "memformat.xml"};
constexpr std::array<std::string_view, 2> DROP_KINDS{"commune", "signoff"};
constexpr std::string_view SESSIONS_LOG = "sessions.log";

bool any_there(const fs::path& folder, const std::array<std::string_view, 2>& names) {
  for (std::string_view name : names)
    if (platform::entry_exists(folder / name)) return true;
  return false;
}

// Removes what is at `path` (a link itself, never what it points to); a
// folder there is no file of ours and stays. True when something went.
Result<bool, std::string> remove_entry(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  if (!fs::remove(path, ec) && ec)
    return Err{fmt::format("could not remove {}: {}", platform::utf8_of(path), ec.message())};
  return true;
}

// Takes the context files out of the worktree and empties sessions.log,
// whose rows the worktree's last commit holds by now (a later seal would
// otherwise find nothing to commit). True when anything changed.
Result<bool, std::string> take_out_context(const fs::path& worktree) {
  bool changed = false;
  for (std::string_view name : CONTEXT_FILES) {
    auto removed = remove_entry(worktree / name);
    if (!removed) return Err{removed.error()};
    changed = changed || *removed;
  }
  const fs::path log = worktree / SESSIONS_LOG;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(log, ec)) && fs::file_size(log, ec) > 0 && !ec) {
    if (auto emptied = atomic_write_string(log, ""); !emptied)
      return Err{fmt::format("could not empty {}: {}", platform::utf8_of(log), emptied.error().message())};
    changed = true;
  }
  return changed;
}

// The agent worktree's part. Whatever the worktree holds that is not
// committed (the session rows and the tracked record, which the store keeps
// uncommitted, pending sections) is committed first, so that the parent of
// the clearing commit holds everything as it was; then the context files go
// in one commit. The drop files of `project` are folded into live_context.md
// before, as a download does, so that their text reaches history too. True
// when a commit was made.
Result<bool, std::string> clear_worktree(const AgentId& self_id, const std::optional<fs::path>& project) {
  auto folder = agent_worktree_path(self_id);
  if (!folder) return Err{folder.error().message};
  bool drops = false;
  if (project)
    for (std::string_view kind : DROP_KINDS)
      drops = drops || platform::entry_exists(drop_file_path(*project, self_id, kind));
  // Nothing stored: no git child at all.
  if (!drops && !any_there(*folder, CONTEXT_FILES)) return false;
  auto worktree = ensure_agent_worktree(self_id);
  if (!worktree) return Err{worktree.error().display()};
  if (drops) {
    std::string unused;
    (void)append_pending_sections(unused, *project, self_id);
  }

  const std::string dir = platform::utf8_of(*worktree);
  const std::string branch = agent_branch(self_id);
  const Stamp at = stamp();
  bool committed = false;
  {
    // No hook, download or sync of another process changes the worktree
    // between the two commits.
    auto held = lock_worktree_files(branch);
    if (!held) return Err{files_lock_missed(branch)};
    // Every git call here writes (status refreshes the index it reads):
    // each has the deadline of a commit.
    auto changes = run_git_with_timeout({"-C", dir, "status", "--porcelain"}, std::nullopt, GIT_COMMIT_TIMEOUT);
    if (!changes) return Err{changes.error().display()};
    if (!changes->empty()) {
      const std::string subject = compose_commit_subject("clear-psyche", self_id, "save", "what was not committed yet");
      if (auto saved = stage_and_commit(*worktree, {"."}, commit_message(subject, TrailerScope::Agent, at),
                                        GIT_COMMIT_TIMEOUT, *held);
          !saved)
        return Err{"could not commit what was not committed yet: " + saved.error().display()};
      committed = true;
    }
    auto taken = take_out_context(*worktree);
    bool cleared = taken && *taken;
    std::string failure = taken ? std::string() : taken.error();
    if (cleared) {
      const std::string subject = compose_commit_subject("clear-psyche", self_id, "live_context", "cleared");
      if (auto done = stage_and_commit(*worktree, {"."}, commit_message(subject, TrailerScope::Agent, at),
                                       GIT_COMMIT_TIMEOUT, *held);
          !done)
        failure = done.error().display();
    }
    if (!failure.empty()) {
      // The last commit holds everything as it was: the files come back
      // from it.
      (void)run_git_with_timeout({"-C", dir, "reset", "-q", "--hard"}, std::nullopt, GIT_COMMIT_TIMEOUT);
      return Err{std::move(failure)};
    }
    committed = committed || cleared;
  }
  // The lock is let go by now: the sync takes it itself.
  if (committed) sync::sync_after_commit(branch, *worktree);
  return committed;
}

// What would hand the old context out again, outside the worktree: the
// drop files of `project`, a leftover wrapper-state.json (a wrapper taking
// it over would resume the old `claude` session), and the status record.
// True when anything went.
Result<bool, std::string> remove_hand_outs(const AgentId& self_id, const std::optional<fs::path>& project) {
  std::vector<fs::path> files;
  if (project)
    for (std::string_view kind : DROP_KINDS) files.push_back(drop_file_path(*project, self_id, kind));
  for (fs::path& file : wrapper_state_files(self_id, psyche_id_of(self_id))) files.push_back(std::move(file));
  auto status = psyche_status_path(self_id);
  if (!status) return Err{status.error().message};
  files.push_back(std::move(*status));
  bool removed = false;
  for (const fs::path& file : files) {
    auto gone = remove_entry(file);
    if (!gone) return Err{gone.error()};
    removed = removed || *gone;
  }
  return removed;
}

// The wrapper's presence besides its pid file, which may be gone while it
// runs: a wrapper goes on for as long as its Dazeza's `ready` is there, and
// its end (or `live stop`) takes that away.
bool dazeza_present(const AgentId& self_id) {
  auto dazeza = nested_perch_dir(self_id, psyche_id_of(self_id));
  return dazeza && platform::entry_exists(ready_file_at(*dazeza));
}

}  // namespace

ExitStatus run_live_clear_psyche(const cli::LiveCommands::ClearPsyche& command) {
  auto self_id = settle_self_id("clear-psyche", command.self_id);
  if (!self_id) return self_id.error();
  const AgentId& id = *self_id;
  // Only a Self has a Dazeza.
  if (perch_path::classify(id) != PerchKind::Self_) return refuse_invalid_id(id);
  if (auto home = qor_home(); !home) return stop_with(home.error());
  if (auto running = running_wrapper_pid(id))
    return command_error(COMMAND, fmt::format("the Dazeza wrapper of {} is running (pid {}); stop it first with "
                                              "`live stop {}`",
                                              id, *running, id));
  if (dazeza_present(id))
    return command_error(COMMAND, fmt::format("the Dazeza wrapper of {} is running (its perch {} is present); stop it "
                                              "first with `live stop {}`",
                                              id, psyche_id_of(id), id));
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  const std::optional<fs::path> project = ec ? std::nullopt : std::optional<fs::path>(here);

  auto committed = clear_worktree(id, project);
  if (!committed) return command_error(COMMAND, fmt::format("could not clear {}: {}", id, committed.error()));
  auto removed = remove_hand_outs(id, project);
  if (!removed) return command_error(COMMAND, fmt::format("could not clear {}: {}", id, removed.error()));
  kiv_status("\u2714",
             *committed || *removed ? "CLEARED:" + id.str() : "CLEARED:" + id.str() + " (nothing was stored)");
  return 0;
}

}  // namespace kiv
