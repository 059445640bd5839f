#pragma once
// The one way the program runs `git`: a child process with a deadline, a
// fixed locale and no prompt, whose outcome comes back as text or GitError.
//
// A command that concerns a repository names it with "-C <folder>" as its
// first two arguments; no git child gets a working folder of its own.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "platform/env.hpp"

namespace kiv {

// Deadlines of the store: local queries, staging and the context saves'
// commits; a commit of a command the user waits on; bootstrap and worktree
// creation; remote bookkeeping; stash, fetch, rebase and push.
//
// A context save runs inside a hook or a session's command and must not hold
// it up, so its git steps keep a query's deadline and a miss costs that save.
// A command such as `live clear-psyche` has no one to hold up: a git step
// missing 500 ms on a loaded machine would only fail it, so its steps get
// the longer deadline of a commit.
inline constexpr std::chrono::milliseconds GIT_QUERY_TIMEOUT{500};
inline constexpr std::chrono::milliseconds GIT_COMMIT_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds GIT_CREATE_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds GIT_BOOKKEEPING_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds GIT_NETWORK_TIMEOUT{30000};

// The identity of every commit the store makes: the seed's root commit, the
// context commits, and the commits a sync's stash and rebase write. The
// address lies in a domain reserved for exactly this use.
inline constexpr const char* STORE_COMMITTER_NAME = "qor-bootstrap";
inline constexpr const char* STORE_COMMITTER_EMAIL = "bootstrap@qor.invalid";

// One-off configuration for a git command that writes commits: the store's
// identity (nothing is written to any configuration file) and no signing,
// which would prompt or fail without the user's key.
std::vector<std::string> git_commit_config_args();

struct GitError {
  enum class Kind { SpawnFailed, Timeout, Nonzero, Io };
  Kind kind = Kind::SpawnFailed;
  std::string stderr_text{};  // Nonzero: the child's whole standard error, untrimmed
  std::error_code io{};       // Io

  // "git: spawn failed (binary missing?)", "git: timed out",
  // "git: nonzero exit: <stderr trimmed>", "git: io error: <text>".
  std::string display() const;
  // The variant's name (and the stderr field of Nonzero), for logs only.
  std::string debug() const;
};

// Runs git with the arguments (no shell). `input` absent: standard input is
// the null device; present (even empty): exactly those bytes, then closed.
// Past the deadline git's process group is stopped and the call returns
// Timeout. Success gives standard output trimmed at both ends, invalid UTF-8
// replaced.
Result<std::string, GitError> run_git_with_timeout(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& input,
                                                   std::chrono::milliseconds deadline);

// As run_git_with_timeout without input, with `extra_env` set for the child.
Result<std::string, GitError> run_git_with_env(const std::vector<std::string>& args,
                                               const platform::EnvList& extra_env,
                                               std::chrono::milliseconds deadline);

// Both outputs of a successful run, untrimmed (invalid UTF-8 replaced), for
// the commands that report on standard error (a dry-run prune).
struct GitOutput {
  std::string out{};
  std::string err{};
};
Result<GitOutput, GitError> run_git_both_outputs(const std::vector<std::string>& args,
                                                 std::chrono::milliseconds deadline);

// Both outputs and the exit status of a run that may end non-zero, for a
// command whose report for scripts stands on standard output either way (a
// push with --porcelain). Only a git that did not start, ran past its
// deadline or could not be read is an error; never Nonzero.
struct GitRun {
  int exit_code = -1;
  std::string out{};
  std::string err{};
};
Result<GitRun, GitError> run_git_any_status(const std::vector<std::string>& args,
                                            std::chrono::milliseconds deadline);

// A read-only query "-C <folder> <args>": trimmed standard output, or absent
// on any failure, a missed deadline or output that is not UTF-8.
std::optional<std::string> git_stdout_with_timeout(const std::vector<std::string>& args,
                                                   const std::filesystem::path& folder,
                                                   std::chrono::milliseconds deadline);
// The same with the query deadline of 500 ms.
std::optional<std::string> git_stdout(const std::vector<std::string>& args,
                                      const std::filesystem::path& folder);

}  // namespace kiv
