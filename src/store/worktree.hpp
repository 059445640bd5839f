#pragma once
// The seed repository and the making of its worktrees, below the store's
// ensure operations (which also migrate the legacy layout and register the
// remote): the bootstrap of the bare seed with its fixed root commit, and a
// worktree folder made, or repaired, on its branch.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "platform/fs.hpp"
#include "store/stamp.hpp"
#include "store/tracked_error.hpp"

namespace kiv {

enum class WorktreeKind { Agent, Project };

struct SeedReady {
  std::filesystem::path path;
  bool fresh = false;  // bootstrapped by this call
};

// The seed folder, bootstrapped when its HEAD or its "main" is missing.
Result<SeedReady, TrackedError> prepare_seed();

// agents/<name> on "a-<name>" or projects/<name> on "p-<name>" in a
// prepared seed: made when missing, its stale index lock removed otherwise.
// A worktree whose link to the seed holds, as its files show, costs no git
// child; otherwise the records of worktrees that have gone are pruned first.
Result<std::filesystem::path, TrackedError> make_worktree(const std::filesystem::path& seed, WorktreeKind kind,
                                                          const IdName& name);

// Turns a target folder that was filled before it became a worktree into
// one: its content is moved aside, the worktree made, and the content moved
// back on top.
Result<std::filesystem::path, TrackedError> salvage_pre_populated(const std::string& seed,
                                                                  const std::string& relative_target,
                                                                  const std::string& branch,
                                                                  const std::filesystem::path& target,
                                                                  std::chrono::milliseconds limit);

// The commit message of a save: the subject, then the trailers of a fresh
// stamp (where the caller stands when it saves). Taken before the worktree's
// lock, so that the lock is held for the staging and the commit only.
std::string commit_message(std::string_view subject, TrailerScope scope);
// The same with the trailers of a stamp the caller has taken already (one
// stamp for the commits of one routing).
std::string commit_message(std::string_view subject, TrailerScope scope, const Stamp& at);

// Stages each file (names relative to the worktree; "-x.md" is a file) and
// commits with `message`; no sync. `held` is the worktree's files lock
// (lock_worktree_files), which the caller holds for the call: a sync of
// another process puts uncommitted files aside and rebases under it.
Result<void, TrackedError> stage_and_commit(const std::filesystem::path& worktree,
                                            const std::vector<std::string>& files, const std::string& message,
                                            std::chrono::milliseconds limit, const platform::FileLock& held);

// stage_and_commit with the message of `subject`.
Result<void, TrackedError> commit_in_worktree(const std::filesystem::path& worktree,
                                              const std::vector<std::string>& files, std::string_view subject,
                                              TrailerScope scope, std::chrono::milliseconds limit,
                                              const platform::FileLock& held);

}  // namespace kiv
