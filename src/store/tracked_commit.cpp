/*
 * Builds the one commit subject format and commits files a caller has already written into an
 * agent or project worktree. Each payload commit first ensures its worktree, then commit_locked
 * takes the branch's files lock and stages and commits under it. commit_ensured_payload runs the
 * sync only after commit_locked has returned, so the lock is let go before the sync takes it
 * again. The variant with a caller's limit skips the sync.
 */
#include "store/tracked_commit.hpp"

#include <fmt/format.h>

#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "registry/home.hpp"
#include "store/git.hpp"
#include "store/sync.hpp"
#include "store/tracked.hpp"
#include "store/tracked_locks.hpp"
#include "store/worktree.hpp"

namespace kiv {

// Only the first line counts, and a trailing '\r' from CRLF text is cut before the trim: for "fix
// parser\r\nmore" the result is "fix parser".
std::string cap_short_50(std::string_view text) {
  std::string_view line = first_line(text);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return cap_chars(trim_unicode(line), 50);
}

std::string compose_commit_subject(std::string_view kind, std::string_view id, std::string_view scope,
                                   std::string_view body) {
  std::string short_body = cap_short_50(body);
  // A body whose first line is empty or only blank space gives, for kind "signoff", id "a1" and
  // scope "agent", just "signoff: a1 agent".
  if (short_body.empty()) return fmt::format("{}: {} {}", kind, id, scope);
  return fmt::format("{}: {} {} \u2014 {}", kind, id, scope, short_body);
}

namespace {

Result<void, TrackedError> commit_locked(const std::filesystem::path& worktree, std::string_view branch,
                                         const std::vector<std::string>& files, const std::string& message,
                                         std::chrono::milliseconds limit) {
  // The lock lives in this function's local, so it is let go on return, before any sync the caller
  // runs.
  auto held = lock_worktree_files(branch);
  if (!held) return Err{lock_timed_out()};
  return stage_and_commit(worktree, files, message, limit, *held);
}

}  // namespace

Result<void, TrackedError> commit_agent_payload_with_timeout(const AgentId& agent_id,
                                                             const std::vector<std::string>& files,
                                                             std::string_view subject,
                                                             std::chrono::milliseconds limit) {
  auto worktree = ensure_agent_worktree(agent_id);
  if (!worktree) return Err{worktree.error()};
  // The caller's limit applies to each git command, and no sync follows.
  return commit_locked(*worktree, agent_branch(agent_id), files, commit_message(subject, TrailerScope::Agent), limit);
}

Result<void, TrackedError> commit_ensured_payload(const std::filesystem::path& worktree, std::string_view branch,
                                                  TrailerScope scope, const std::vector<std::string>& files,
                                                  std::string_view subject, const Stamp& at) {
  auto committed = commit_locked(worktree, branch, files, commit_message(subject, scope, at), GIT_QUERY_TIMEOUT);
  // A failed commit returns before the sync; once the commit is made, success is returned whatever
  // the sync does.
  if (!committed) return committed;
  // The lock is let go by now: the sync takes it itself.
  sync::sync_after_commit(branch, worktree);
  return {};
}

Result<void, TrackedError> commit_agent_payload(const AgentId& agent_id, const std::vector<std::string>& files,
                                                std::string_view subject) {
  auto worktree = ensure_agent_worktree(agent_id);
  if (!worktree) return Err{worktree.error()};
  // Each call takes its own stamp, so two commits made this way carry different trailers.
  return commit_ensured_payload(*worktree, agent_branch(agent_id), TrailerScope::Agent, files, subject, stamp());
}

Result<void, TrackedError> commit_project_payload(std::string_view project_name,
                                                  const std::vector<std::string>& files, std::string_view subject) {
  auto worktree = ensure_project_worktree(project_name);
  if (!worktree) return Err{worktree.error()};
  return commit_ensured_payload(*worktree, project_branch(project_name), TrailerScope::Project, files, subject,
                                stamp());
}

}  // namespace kiv
