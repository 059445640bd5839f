/*
 * Every git child is built from one spec by git_spec: the program name, the C locale, no terminal
 * prompt, the repository-steering variables removed, a scaled deadline, a grace before killing and
 * no window. The spec then passes through up to three layers. finish_any_status runs the child and
 * maps spawn, pipe and timeout failures to GitError. finish_both also turns a non-zero exit into
 * an error. finish trims standard output. Each public runner enters at the layer that matches what
 * it reports; git_stdout_with_timeout runs the child directly and folds every failure into absent.
 */
#include "store/git.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/deadline_scale.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace kiv {
namespace {

// Variables that would point git at another repository than the one named
// with "-C" (they are set inside git's own hooks, for instance).
constexpr const char* REPOSITORY_VARIABLES[] = {
    "GIT_DIR",           "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR",    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",     "GIT_PREFIX",
};

// Git is asked to stop first, so that it removes its lock files, and is
// killed when it has not ended shortly after.
constexpr std::chrono::milliseconds GIT_KILL_GRACE{1000};

// The public runners all start from this spec, so any setting added here reaches every git child;
// run_git_with_env appends its variables after these two defaults.
platform::ChildSpec git_spec(std::vector<std::string> args, std::chrono::milliseconds deadline) {
  platform::ChildSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  // The store matches git's English messages; a prompt would block a hook.
  spec.env = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
  // These names are dropped from the inherited environment, so a git launched from inside a git
  // hook follows "-C" rather than the hook's repository.
  for (const char* name : REPOSITORY_VARIABLES) spec.env_remove.emplace_back(name);
  spec.timeout = platform::scaled_deadline(deadline);
  spec.kill_grace = GIT_KILL_GRACE;
  set_no_window(spec);
  return spec;
}

// The exit status is returned as it is, not judged. Invalid UTF-8 in either output is replaced
// rather than refused.
Result<GitRun, GitError> finish_any_status(const platform::ChildSpec& spec) {
  auto run = platform::run_child(spec);
  if (!run) {
    // A missing program is the one case callers tell apart; failing pipes
    // are the system's trouble, not git's absence.
    if (run.error().failure == platform::SpawnFailure::Start)
      return Err{GitError{.kind = GitError::Kind::SpawnFailed}};
    return Err{GitError{.kind = GitError::Kind::Io,
                        .io = std::error_code(run.error().system_error, std::system_category())}};
  }
  // A child stopped at its deadline counts as a timeout, whatever exit code it left behind.
  if (run->timed_out) return Err{GitError{.kind = GitError::Kind::Timeout}};
  return GitRun{run->exit_code, lossy_utf8(run->out), lossy_utf8(run->err)};
}

Result<GitOutput, GitError> finish_both(const platform::ChildSpec& spec) {
  auto run = finish_any_status(spec);
  if (!run) return Err{run.error()};
  // The standard error is kept untrimmed here; display() trims it and debug() shows it whole.
  if (run->exit_code != 0) return Err{GitError{.kind = GitError::Kind::Nonzero, .stderr_text = std::move(run->err)}};
  return GitOutput{std::move(run->out), std::move(run->err)};
}

Result<std::string, GitError> finish(const platform::ChildSpec& spec) {
  auto both = finish_both(spec);
  if (!both) return Err{both.error()};
  // Only the output is trimmed, at both ends, so "abc123\n" comes back as "abc123".
  return std::string(trim(both->out));
}

}  // namespace

// The result is six arguments, three "-c" pairs. Git reads "-c" only before the subcommand, so
// callers must place them ahead of it.
std::vector<std::string> git_commit_config_args() {
  return {"-c", fmt::format("user.name={}", STORE_COMMITTER_NAME),
          "-c", fmt::format("user.email={}", STORE_COMMITTER_EMAIL),
          "-c", "commit.gpgsign=false"};
}

std::string GitError::display() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "git: spawn failed (binary missing?)";
    case Kind::Timeout:
      return "git: timed out";
    case Kind::Nonzero:
      return fmt::format("git: nonzero exit: {}", trim(stderr_text));
    case Kind::Io:
      return fmt::format("git: io error: {}", io.message());
  }
  // This return is reached only by a Kind value outside the four named ones.
  return "git: io error";
}

std::string GitError::debug() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "SpawnFailed";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Nonzero:
      return fmt::format("Nonzero {{ stderr: {:?} }}", stderr_text);
    case Kind::Io:
      return fmt::format("Io({})", io.message());
  }
  return "Io";
}

Result<std::string, GitError> run_git_with_timeout(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& input,
                                                   std::chrono::milliseconds deadline) {
  auto spec = git_spec(args, deadline);
  spec.stdin_data = input;
  return finish(spec);
}

Result<std::string, GitError> run_git_with_env(const std::vector<std::string>& args,
                                               const platform::EnvList& extra_env,
                                               std::chrono::milliseconds deadline) {
  auto spec = git_spec(args, deadline);
  spec.env.insert(spec.env.end(), extra_env.begin(), extra_env.end());
  return finish(spec);
}

Result<GitOutput, GitError> run_git_both_outputs(const std::vector<std::string>& args,
                                                 std::chrono::milliseconds deadline) {
  return finish_both(git_spec(args, deadline));
}

Result<GitRun, GitError> run_git_any_status(const std::vector<std::string>& args,
                                            std::chrono::milliseconds deadline) {
  return finish_any_status(git_spec(args, deadline));
}

std::optional<std::string> git_stdout_with_timeout(const std::vector<std::string>& args,
                                                   const std::filesystem::path& folder,
                                                   std::chrono::milliseconds deadline) {
  // "-C" and the folder must come first, ahead of the caller's arguments, so that git applies them
  // before reading the subcommand.
  std::vector<std::string> full{"-C", platform::utf8_of(folder)};
  full.insert(full.end(), args.begin(), args.end());
  auto run = platform::run_child(git_spec(std::move(full), deadline));
  // Unlike finish, this path rejects output that is not UTF-8 instead of replacing it. A start
  // failure, a non-zero exit and a timeout all give the same absent result.
  if (!run || run->timed_out || run->exit_code != 0 || !is_valid_utf8(run->out)) return std::nullopt;
  return std::string(trim(run->out));
}

std::optional<std::string> git_stdout(const std::vector<std::string>& args,
                                      const std::filesystem::path& folder) {
  return git_stdout_with_timeout(args, folder, GIT_QUERY_TIMEOUT);
}

}  // namespace kiv
