#include "store/tracked_commit.hpp"

#include <fmt/format.h>

#include "store/git.hpp"
#include "registry/home.hpp"
#include "base/subject_text.hpp"
#include "store/sync.hpp"
#include "base/text.hpp"
#include "store/tracked_locks.hpp"

namespace kiv {
namespace {

// The subject and the trailers of a fresh stamp: where the caller stands when
// it saves. Taken before the worktree's lock, so that the lock is held for
// the staging and the commit only.
std::string commit_message(std::string_view subject, TrailerScope scope) {
  std::string trailers = commit_trailers(stamp(), scope);
  return trailers.empty() ? std::string(subject) : fmt::format("{}\n\n{}", subject, trailers);
}

// Runs under the worktree's files lock: a sync of another process puts the
// uncommitted files aside and rebases with that lock held, and would
// otherwise take a file away between its writing and its staging, or have
// the commit land on the detached HEAD of a rebase that is then aborted.
Result<void, TrackedError> stage_and_commit(const std::filesystem::path& worktree,
                                            const std::vector<std::string>& files, const std::string& message,
                                            std::chrono::milliseconds limit) {
  const std::string dir = worktree.string();
  for (const auto& file : files) {
    // "--": a name such as "-x.md" (valid ids may begin with "-") is a file.
    auto added = run_git_with_timeout({"-C", dir, "add", "--", file}, std::nullopt, limit);
    if (!added) return Err{TrackedError::from_git(added.error())};
  }
  std::vector<std::string> args{"-C", dir};
  for (auto& a : git_commit_config_args()) args.push_back(std::move(a));
  args.insert(args.end(), {"commit", "--allow-empty-message", "-m", message});
  auto committed = run_git_with_timeout(args, std::nullopt, limit);
  if (!committed) return Err{TrackedError::from_git(committed.error())};
  return {};
}

}  // namespace

std::string cap_short_50(std::string_view text) {
  std::string_view line = first_line(text);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return cap_chars(trim_unicode(line), 50);
}

std::string compose_commit_subject(std::string_view kind, std::string_view id, std::string_view scope,
                                   std::string_view body) {
  std::string short_body = cap_short_50(body);
  if (short_body.empty()) return fmt::format("{}: {} {}", kind, id, scope);
  return fmt::format("{}: {} {} \u2014 {}", kind, id, scope, short_body);
}

Result<void, TrackedError> commit_in_worktree(const std::filesystem::path& worktree,
                                              const std::vector<std::string>& files, std::string_view subject,
                                              TrailerScope scope, std::chrono::milliseconds limit,
                                              const platform::FileLock& /*held*/) {
  return stage_and_commit(worktree, files, commit_message(subject, scope), limit);
}

Result<void, TrackedError> commit_agent_payload_with_timeout(std::string_view agent_id,
                                                             const std::vector<std::string>& files,
                                                             std::string_view subject,
                                                             std::chrono::milliseconds limit) {
  auto worktree = ensure_agent_worktree(agent_id);
  if (!worktree) return Err{worktree.error()};
  const std::string message = commit_message(subject, TrailerScope::Agent);
  auto held = lock_worktree_files(agent_branch(agent_id));
  if (!held) return Err{lock_timed_out()};
  return stage_and_commit(*worktree, files, message, limit);
}

Result<void, TrackedError> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                                std::string_view subject) {
  auto committed = commit_agent_payload_with_timeout(agent_id, files, subject, GIT_QUERY_TIMEOUT);
  if (!committed) return committed;
  // The lock is let go by now: the sync takes it itself.
  sync::sync_after_commit(agent_branch(agent_id), agent_worktree_path(agent_id));
  return {};
}

Result<void, TrackedError> commit_project_payload(std::string_view project_name,
                                                  const std::vector<std::string>& files, std::string_view subject) {
  auto worktree = ensure_project_worktree(project_name);
  if (!worktree) return Err{worktree.error()};
  const std::string message = commit_message(subject, TrailerScope::Project);
  {
    auto held = lock_worktree_files(project_branch(project_name));
    if (!held) return Err{lock_timed_out()};
    auto committed = stage_and_commit(*worktree, files, message, GIT_QUERY_TIMEOUT);
    if (!committed) return committed;
  }
  sync::sync_after_commit(project_branch(project_name), *worktree);
  return {};
}

}  // namespace kiv
