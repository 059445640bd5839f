#pragma once
// Advisory locks between the processes that work in the tracked store
// (hooks, commands, the listener, the wrapper). Each guards one short
// read-modify-write; a lock not obtained within its deadline is absent and
// the caller decides how to go on. Lock files live in the tracked root's
// ".locks" folder, named after the worktree's branch.

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "store/tracked_error.hpp"

namespace kiv {

// Held while the seed is bootstrapped and while its records of worktrees
// change (a prune, a worktree add): a prune in one process would otherwise
// take away the record that an add in another is still filling in.
std::optional<platform::FileLock> lock_seed_records();

// Held while files of the worktree that are rewritten without a commit
// (sessions.log, the tracked agent record) are read and rewritten, while a
// commit stages and commits, and while a sync has the worktree's
// uncommitted changes put aside and rebases. Not re-entrant: a second
// acquisition in the same process waits for the first like any other.
std::optional<platform::FileLock> lock_worktree_files(std::string_view branch);

// The error of an operation of the store whose lock was not had in time.
TrackedError lock_timed_out();
// The same for a writer that reports text: "the files lock of <branch> was
// not had in time".
std::string files_lock_missed(std::string_view branch);

// Held while a sync pushes or drops its entry of the seed's stash list,
// which every worktree shares.
std::optional<platform::FileLock> lock_stash_list();

}  // namespace kiv
