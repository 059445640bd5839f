/*
 * Builds the doctor's snapshot of the tracked store from git's own output. doctor_status first
 * checks that git can be started and that the seed has a HEAD. It then parses `worktree list
 * --porcelain` into rows for the bare, agent and project worktrees, each given a state from its
 * status and commit count. Orphan names come from prunable entries and from a dry-run prune's
 * report, merged without duplicates. Queries go through git_or_empty, so a failing command yields
 * fewer rows or a clean state rather than an error.
 */
#include "store/tracked_status.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "store/git.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Strips trailing spaces and the ASCII controls from tab through carriage return.
std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.remove_suffix(1);
  return text;
}

// Any git failure, including a timeout, becomes empty text, which callers read as no output.
std::string git_or_empty(std::vector<std::string> args) {
  auto out = run_git_with_timeout(args, std::nullopt, GIT_QUERY_TIMEOUT);
  return out ? std::move(*out) : std::string();
}

// Empty or unparsable text gives 0, which state_of then reports as clean.
std::uint64_t parse_u64_or_zero(std::string_view text) { return parse_decimal(trim(text), UINT64_MAX).value_or(0); }

// Uncommitted changes outrank local commits: one changed file gives Dirty(1) whatever the commit
// count. Otherwise a count of 4 gives LocalOnly(3), and a count of 1 gives Clean.
WorktreeState state_of(const std::string& path) {
  std::string status = git_or_empty({"-C", path, "status", "--porcelain"});
  auto modified = static_cast<std::uint64_t>(split_lines(status).size());
  if (modified > 0) return WorktreeState::dirty(modified);
  std::uint64_t commits = parse_u64_or_zero(git_or_empty({"-C", path, "rev-list", "--count", "HEAD"}));
  // The root commit every branch starts from does not count.
  if (commits > 1) return WorktreeState::local_only(commits - 1);
  return WorktreeState::clean();
}

}  // namespace

std::string_view worktree_scope_name(WorktreeScope scope) {
  switch (scope) {
    case WorktreeScope::Agent:
      return "Agent";
    case WorktreeScope::Project:
      return "Project";
    case WorktreeScope::Bare:
      return "Bare";
  }
  // Reached only by a value outside the enumerators.
  return "Bare";
}

std::string WorktreeState::debug() const {
  switch (kind) {
    case Kind::Clean:
      return "Clean";
    case Kind::Dirty:
      // The doubled braces are fmt's escapes for literal braces.
      return fmt::format("Dirty {{ modified: {} }}", count);
    case Kind::LocalOnly:
      return fmt::format("LocalOnly {{ commits: {} }}", count);
  }
  return "Clean";
}

std::string WorktreeRow::debug() const {
  // The {:?} fields print the strings quoted and escaped.
  return fmt::format("WorktreeRow {{ scope: {}, name: {:?}, branch: {:?}, state: {} }}", worktree_scope_name(scope),
                     name, branch, state.debug());
}

std::string RawWorktreeEntry::debug() const {
  return fmt::format("RawWorktreeEntry {{ path: {:?}, branch: {}, bare: {}, prunable: {} }}", path,
                     branch ? fmt::format("Some({:?})", *branch) : std::string("None"), bare, prunable);
}

TrackedStatus doctor_status() {
  TrackedStatus status;
  auto version = run_git_with_timeout({"--version"}, std::nullopt, GIT_QUERY_TIMEOUT);
  // Only a failed spawn counts as git missing; a --version that exits nonzero or times out still
  // goes on to the seed check.
  if (!version && version.error().kind == GitError::Kind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }
  auto seed = seed_path();
  std::error_code ec;
  // With no seed path or no HEAD, seed_initialized stays false and there are no rows or orphans.
  if (!seed || !fs::exists(*seed / "HEAD", ec)) return status;
  const std::string s = platform::utf8_of(*seed);

  for (const auto& entry : parse_worktree_porcelain(git_or_empty({"-C", s, "worktree", "list", "--porcelain"}))) {
    if (entry.bare) {
      status.rows.push_back({WorktreeScope::Bare, "", "", WorktreeState::clean()});
    } else if (entry.prunable) {
      // The orphan's name is the last component of its folder path; a name that is not valid UTF-8
      // is dropped.
      std::string name = platform::utf8_of(platform::path_from_utf8(entry.path).filename());
      if (!name.empty() && is_valid_utf8(name)) status.orphans.push_back(std::move(name));
    } else if (entry.branch) {
      // A branch outside the a-/p- form gets no row, and neither does a worktree without a branch
      // line.
      if (auto mapped = reverse_map_branch(*entry.branch)) {
        std::string branch = entry.branch->substr(std::string_view("refs/heads/").size());
        status.rows.push_back({mapped->first, mapped->second, std::move(branch), state_of(entry.path)});
      }
    }
  }
  // Git reports what a prune would remove on standard error.
  auto dry_run = run_git_both_outputs({"-C", s, "worktree", "prune", "--dry-run", "--verbose"}, GIT_QUERY_TIMEOUT);
  // The newline keeps the last line of standard output from running into the first line of
  // standard error.
  std::string report = dry_run ? dry_run->out + "\n" + dry_run->err : std::string();
  for (auto& name : parse_prune_orphans(report))
    if (std::find(status.orphans.begin(), status.orphans.end(), name) == status.orphans.end())
      status.orphans.push_back(std::move(name));
  // Set even when the listing or the dry run failed, since git_or_empty turns those failures into
  // empty text.
  status.seed_initialized = true;
  return status;
}

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  // A CR is dropped only before an LF, so CRLF output still splits on "\n\n"; a lone CR stays.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) normalized.push_back(text[i]);
  std::vector<RawWorktreeEntry> entries;
  std::string_view rest = normalized;
  while (true) {
    // Records are separated by a blank line, and the last one runs to the end of the text.
    auto gap = rest.find("\n\n");
    std::string_view record = rest.substr(0, gap);
    RawWorktreeEntry e;
    bool has_path = false;
    for (std::string_view line : split_lines(record)) {
      line = trim_end(line);
      if (line.empty()) continue;
      if (line.starts_with("worktree ")) {
        e.path = std::string(line.substr(9));
        has_path = true;
      } else if (line.starts_with("branch ")) {
        e.branch = std::string(line.substr(7));
      } else if (line == "bare") {
        e.bare = true;
      } else if (line == "prunable" || line.starts_with("prunable ")) {
        e.prunable = true;
      }
    }
    // A record with no worktree line is skipped, such as the single empty record from blank
    // output.
    if (has_path) entries.push_back(std::move(e));
    if (gap == std::string_view::npos) break;
    rest = rest.substr(gap + 2);
  }
  return entries;
}

std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view reference) {
  constexpr std::string_view HEADS = "refs/heads/";
  if (!reference.starts_with(HEADS)) return std::nullopt;
  std::string_view rest = reference.substr(HEADS.size());
  WorktreeScope scope;
  if (rest.starts_with("a-"))
    scope = WorktreeScope::Agent;
  else if (rest.starts_with("p-"))
    scope = WorktreeScope::Project;
  else
    return std::nullopt;
  std::string_view name = rest.substr(2);
  // "refs/heads/a-" with nothing after the prefix maps to no worktree.
  if (name.empty()) return std::nullopt;
  return std::pair{scope, std::string(name)};
}

std::vector<std::string> parse_prune_orphans(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    auto at = line.find("worktrees/");
    // Example: "Removing worktrees/foo: gitdir file points to non-existent location" gives "foo",
    // cut at the first colon or whitespace.
    if (at == std::string_view::npos || !line.starts_with("Removing")) continue;
    std::string_view name = line.substr(at + 10);
    auto end = name.find_first_of(": \t\r\n\v\f");
    name = name.substr(0, end);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

}  // namespace kiv
