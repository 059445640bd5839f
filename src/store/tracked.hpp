#pragma once
// The tracked store: one bare seed repository under the home folder with a
// fixed root commit on "main", and one linked worktree per agent
// (agents/<id>, branch "a-<id>") and per project (projects/<name>, branch
// "p-<name>"). Every ensure looks at the disk afresh and repairs what a user
// or a crash left behind: a deleted worktree folder, a stale lock file, a
// folder filled before it became a worktree, a bootstrap that stopped half
// way.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "store/git.hpp"
#include "base/result.hpp"

namespace kiv {

// The error of every operation of the tracked store.
struct TrackedError {
  enum class Kind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger };
  Kind kind = Kind::Io;
  std::string text{};    // GitFailed, InvalidId, WorktreeFailed, InvalidTrigger
  std::error_code io{};  // Io

  static TrackedError io_error(std::error_code ec);
  static TrackedError git_failed(std::string text);
  static TrackedError invalid_id(std::string_view id);
  static TrackedError worktree_failed(std::string text);
  static TrackedError invalid_trigger(std::string_view trigger);
  // SpawnFailed becomes GitUnavailable and prints the git-unavailable
  // warning the first time in the process; Timeout becomes GitFailed
  // "git timed out"; Nonzero GitFailed with git's standard error.
  static TrackedError from_git(const GitError& error);

  // "git unavailable — tracked-dir not versioned", "git failed: …",
  // "io error: …", "invalid id: … (must match [A-Za-z0-9_-]+)",
  // "worktree add failed: …", "invalid trigger: … (must be one of
  // boot|pulse|commune|signoff)".
  std::string display() const;
  std::string debug() const;
};

enum class WorktreeKind { Agent, Project };

// The seed folder, bootstrapped when its HEAD or its "main" is missing; the
// legacy flat layout is migrated on the way.
Result<std::filesystem::path, TrackedError> ensure_seed();

// agents/<id> on "a-<id>" (registering "origin" when sync is enabled).
Result<std::filesystem::path, TrackedError> ensure_agent_worktree(std::string_view agent_id);
// projects/<name> on "p-<name>" (registering "origin" when sync is enabled).
Result<std::filesystem::path, TrackedError> ensure_project_worktree(std::string_view project_name);
// The common core of the two, without the remote.
Result<std::filesystem::path, TrackedError> ensure_worktree(WorktreeKind kind, std::string_view name);

// Turns a target folder that was filled before it became a worktree into
// one: its content is moved aside, the worktree made, and the content moved
// back on top.
Result<std::filesystem::path, TrackedError> salvage_pre_populated(const std::string& seed,
                                                                  const std::string& relative_target,
                                                                  const std::string& branch,
                                                                  const std::filesystem::path& target,
                                                                  std::chrono::milliseconds limit);

}  // namespace kiv
