#pragma once
// A read-only snapshot of the tracked store for `doctor`: whether git runs,
// whether the seed is bootstrapped, one row per worktree git lists, and the
// administrative records whose worktree folder has gone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

enum class WorktreeScope { Agent, Project, Bare };

struct WorktreeState {
  enum class Kind { Clean, Dirty, LocalOnly };
  Kind kind = Kind::Clean;
  std::uint64_t count = 0;  // Dirty: lines of the short status; LocalOnly: commits after the root

  static WorktreeState clean() { return {}; }
  static WorktreeState dirty(std::uint64_t modified) { return {Kind::Dirty, modified}; }
  static WorktreeState local_only(std::uint64_t commits) { return {Kind::LocalOnly, commits}; }
  bool operator==(const WorktreeState&) const = default;
  std::string debug() const;
};

struct WorktreeRow {
  WorktreeScope scope = WorktreeScope::Bare;
  std::string name;    // empty for Bare
  std::string branch;  // without "refs/heads/"; empty for Bare
  WorktreeState state;

  bool operator==(const WorktreeRow&) const = default;
  std::string debug() const;
};

struct TrackedStatus {
  std::vector<WorktreeRow> rows;
  std::vector<std::string> orphans;
  bool seed_initialized = false;
  bool git_missing = false;
};

// One record of `git worktree list --porcelain`.
struct RawWorktreeEntry {
  std::string path;
  std::optional<std::string> branch;  // a full reference
  bool bare = false;
  bool prunable = false;

  bool operator==(const RawWorktreeEntry&) const = default;
  std::string debug() const;
};

// Never fails and changes nothing (its only prune is a dry run).
TrackedStatus doctor_status();

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);
// "refs/heads/a-<id>" -> (Agent, id); "refs/heads/p-<name>" -> (Project, name).
std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view reference);
// The names in the "Removing worktrees/<name>: …" lines of a dry-run prune.
std::vector<std::string> parse_prune_orphans(std::string_view text);

std::string_view worktree_scope_name(WorktreeScope scope);

}  // namespace kiv
