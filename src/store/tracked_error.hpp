#pragma once
// The error of every operation of the tracked store.

#include <string>
#include <string_view>
#include <system_error>

#include "base/stop.hpp"
#include "store/git.hpp"

namespace kiv {

struct TrackedError {
  enum class Kind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger, Stop };
  Kind kind = Kind::Io;
  std::string text{};    // GitFailed, InvalidId, WorktreeFailed, InvalidTrigger, Stop
  std::error_code io{};  // Io

  static TrackedError io_error(std::error_code ec);
  static TrackedError git_failed(std::string text);
  static TrackedError invalid_id(std::string_view id);
  static TrackedError worktree_failed(std::string text);
  static TrackedError invalid_trigger(std::string_view trigger);
  // The home's tree could not be made: its message is shown unchanged.
  static TrackedError stopped(const Stop& stop);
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

}  // namespace kiv
