#include "store/git.hpp"

#include <chrono>
#include <gmock/gmock.h>

#include "platform/deadline_scale.hpp"
#include "support/harness.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing::FakeGit;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(GitRunnerTest, MissingGitIsSpawnFailed) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto run = run_git_with_timeout({"--version"}, std::nullopt, 500ms);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, GitError::Kind::SpawnFailed);
  EXPECT_EQ(run.error().display(), "git: spawn failed (binary missing?)");
  EXPECT_EQ(git_stdout({"status"}, empty.path()), std::nullopt);
}

TEST(GitRunnerTest, NonzeroKeepsStderrAndDisplaysItTrimmed) {
  TempDir dir;
  auto run = run_git_with_timeout({"-C", (dir.path() / "missing").string(), "status"}, std::nullopt, 5s);
  ASSERT_FALSE(run);
  ASSERT_EQ(run.error().kind, GitError::Kind::Nonzero);
  EXPECT_TRUE(run.error().stderr_text.ends_with("\n"));
  std::string line = run.error().stderr_text.substr(0, run.error().stderr_text.size() - 1);
  EXPECT_EQ(run.error().display(), "git: nonzero exit: " + line);
}

TEST(GitRunnerTest, DisplayTextsShowNoDebugRendering) {
  const GitError errors[] = {
      {.kind = GitError::Kind::SpawnFailed},
      {.kind = GitError::Kind::Timeout},
      {.kind = GitError::Kind::Nonzero, .stderr_text = "fatal: boom\n"},
      {.kind = GitError::Kind::Io, .io = std::make_error_code(std::errc::broken_pipe)},
  };
  for (const auto& e : errors) {
    EXPECT_THAT(e.display(), Not(HasSubstr("{"))) << e.debug();
    EXPECT_THAT(e.display(), HasSubstr("git: "));
  }
  EXPECT_EQ(errors[1].display(), "git: timed out");
  EXPECT_EQ(errors[2].display(), "git: nonzero exit: fatal: boom");
  EXPECT_THAT(errors[3].display(), HasSubstr("git: io error: "));
}

TEST(GitRunnerTest, HangingGitIsStoppedAtItsDeadline) {
  testing::RealDeadlines real;
  TempDir dir;
  FakeGit fake(dir.path() / "bin", "echo started; sleep 300");
  auto start = std::chrono::steady_clock::now();
  auto run = run_git_with_timeout({"status"}, std::nullopt, 200ms);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, GitError::Kind::Timeout);
  EXPECT_EQ(git_stdout_with_timeout({"status"}, dir.path(), 200ms), std::nullopt);
  // Two deadlines and the stop of the fake's process group, not its sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::HUNG_AFTER);
}

// Git is asked to stop first, so that it can remove its lock files, and is
// killed only when it has not ended after a grace.
TEST(GitRunnerTest, TimedOutGitIsAskedToStopBeforeItIsKilled) {
  testing::RealDeadlines real;
  TempDir dir;
  const std::filesystem::path asked = dir.path() / "asked";
  const std::filesystem::path ready = dir.path() / "ready";
  // The fake notes the request and goes on, so only the kill can end it.
  FakeGit fake(dir.path() / "bin", "trap 'echo asked > " + asked.string() + "' TERM\n: > " + ready.string() +
                                       "\nwhile :; do sleep 0.05; done");
  // A fake that had not yet set its trap when the deadline came shows
  // nothing: on a busy machine the deadline grows until it had.
  for (std::chrono::milliseconds deadline = 200ms;; deadline *= 4) {
    std::filesystem::remove(ready);
    const auto start = std::chrono::steady_clock::now();
    auto run = run_git_with_timeout({"status"}, std::nullopt, deadline);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, GitError::Kind::Timeout);
    if (!std::filesystem::exists(ready) && deadline < testing::HUNG_AFTER) continue;
    EXPECT_EQ(testing::read_file(asked), "asked\n");
    EXPECT_GE(took, deadline + 500ms);  // the deadline, then a grace before the kill
    EXPECT_LT(took, testing::HUNG_AFTER + deadline);
    break;
  }
}

// The test suite's stretch of the program's deadlines reaches every git
// command: a git slower than the deadline as given finishes within it as
// stretched, and times out without the stretch.
TEST(GitRunnerTest, TheDeadlineIsStretchedByTheTestScale) {
  TempDir dir;
  FakeGit fake(dir.path() / "bin", "sleep 0.3; echo done");
  {
    ScopedEnv scale(std::string(platform::DEADLINE_SCALE_ENV), "100");
    EXPECT_EQ(run_git_with_timeout({"status"}, std::nullopt, 100ms).value(), "done");  // 10 s as stretched
  }
  testing::RealDeadlines real;
  auto run = run_git_with_timeout({"status"}, std::nullopt, 100ms);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, GitError::Kind::Timeout);
}

TEST(GitRunnerTest, OutputIsTrimmedAndDecoded) {
  TempDir dir;
  {
    FakeGit fake(dir.path() / "a", "printf '  \\n hello\\nworld \\n\\n'");
    auto run = run_git_with_timeout({"x"}, std::nullopt, 5s);
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, "hello\nworld");
    EXPECT_EQ(git_stdout({"x"}, dir.path()), "hello\nworld");
  }
  {
    FakeGit fake(dir.path() / "b", "printf '\\377abc'");
    auto run = run_git_with_timeout({"x"}, std::nullopt, 5s);
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, "\xEF\xBF\xBD" "abc");
    EXPECT_EQ(git_stdout({"x"}, dir.path()), std::nullopt);
  }
}

TEST(GitRunnerTest, InputIsAPipeOnlyWhenGiven) {
  TempDir dir;
  FakeGit fake(dir.path() / "bin", "if [ -p /dev/stdin ]; then echo pipe; else echo other; fi; cat");
  EXPECT_EQ(run_git_with_timeout({"x"}, std::string(), 5s).value(), "pipe");
  EXPECT_EQ(run_git_with_timeout({"x"}, std::string("data"), 5s).value(), "pipe\ndata");
  EXPECT_EQ(run_git_with_timeout({"x"}, std::nullopt, 5s).value(), "other");
}

TEST(GitRunnerTest, ChildEnvironmentIsFixedAndNamesNoOtherRepository) {
  TempDir dir;
  FakeGit fake(dir.path() / "bin", "echo \"$LC_ALL $GIT_TERMINAL_PROMPT ${GIT_DIR-unset} ${GIT_WORK_TREE-unset}\"");
  ScopedEnv git_dir("GIT_DIR", "/somewhere/else");
  ScopedEnv work_tree("GIT_WORK_TREE", "/somewhere");
  ScopedEnv lang("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(run_git_with_timeout({"x"}, std::nullopt, 5s).value(), "C 0 unset unset");
}

TEST(GitStdoutTest, AbsentOutsideARepositoryAndEmptyForEmptyOutput) {
  testing::KivHome home;
  auto active = home.activate();
  TempDir dir;
  EXPECT_EQ(git_stdout({"rev-parse", "HEAD"}, dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(git_stdout({"rev-parse", "HEAD"}, dir.path()), std::nullopt);
  testing::git_ok(dir.path(), {"init", "-q"});
  EXPECT_EQ(git_stdout({"status", "--porcelain"}, dir.path()), "");
}

}  // namespace
}  // namespace kiv
