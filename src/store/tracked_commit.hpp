#pragma once
// Commits of the tracked store: the one subject format, and the commit of a
// caller's files in an agent or project worktree with the trailers of a
// fresh stamp, followed by the sync with the private remote.
//
// The caller writes its files first; a failed commit leaves them on disk.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/fs.hpp"
#include "store/stamp.hpp"
#include "store/tracked.hpp"

namespace kiv {

// "<kind>: <id> <scope> — <body>", or "<kind>: <id> <scope>" when the body
// reduces to nothing.
std::string compose_commit_subject(std::string_view kind, std::string_view id, std::string_view scope,
                                   std::string_view body);
// The first line, trimmed, capped to 50 characters and "…".
std::string cap_short_50(std::string_view text);

// The payload commits below take the worktree's files lock themselves, so
// their callers must not hold it; when it is not had in time the commit
// fails with the error of lock_timed_out and the files stay on disk.

// Agent commit with `limit` per git command; no sync.
Result<void, TrackedError> commit_agent_payload_with_timeout(const AgentId& agent_id,
                                                             const std::vector<std::string>& files,
                                                             std::string_view subject,
                                                             std::chrono::milliseconds limit);
// Agent commit with 500 ms per git command, then the sync.
Result<void, TrackedError> commit_agent_payload(const AgentId& agent_id, const std::vector<std::string>& files,
                                                std::string_view subject);
// Project commit (the worktree is made on first use), then the sync.
Result<void, TrackedError> commit_project_payload(std::string_view project_name,
                                                  const std::vector<std::string>& files, std::string_view subject);

// The same commit in a worktree that the caller has just made sure of
// (ensure_agent_worktree or ensure_project_worktree) on `branch`, with the
// trailers of `at`: a caller that writes into worktrees before it commits
// ensures each once, not twice, and takes one stamp for all its commits.
// 500 ms per git command, then the sync.
Result<void, TrackedError> commit_ensured_payload(const std::filesystem::path& worktree, std::string_view branch,
                                                  TrailerScope scope, const std::vector<std::string>& files,
                                                  std::string_view subject, const Stamp& at);

}  // namespace kiv
