/*
 * Tests for ensure_seed, ensure_agent_worktree and ensure_project_worktree. ensure_seed makes or
 * completes a bare seed repository whose main branch holds a fixed root commit and fixed
 * configuration. Agent and project worktrees hang off that seed, under agents/ and projects/ on
 * branches a-<id> and p-<name>. The ensures also repair damage: deleted folders, broken links,
 * half-made seeds, folders filled early and stale locks. Probe entry points run the ensures in
 * child processes, so missing git and concurrent first use can be tested across processes.
 */
#include "store/tracked.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <functional>
#include <thread>

#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/probes.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::git_ok;
using testing::KivHome;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;

// The root commit every machine makes: all of its inputs are fixed.
constexpr const char* ROOT_COMMIT = "01ab43e7ef75c2c8dd3d42bc08c9db072fa853e5";

// Child-process entry: ensures one agent worktree, prints ok or the error text, and exits with 1
// on failure.
KIV_TEST_PROBE("ensure-agent") {
  auto made = ensure_agent_worktree(testing::agent_id(args.at(0)));
  std::printf("%s\n", made ? "ok" : made.error().display().c_str());
  return made ? 0 : 1;
}

// Calls the ensure twice in one process, so the test can tell a per-call error apart from a
// per-process warning.
KIV_TEST_PROBE("ensure-agent-twice-without-git") {
  for (int i = 0; i < 2; ++i) {
    auto made = ensure_agent_worktree(testing::agent_id(args.at(0)));
    std::printf("%s\n", made ? "ok" : made.error().display().c_str());
  }
  return 0;
}

class TrackedTest : public testing::StoreTest {
 protected:
  fs::path tracked() const { return home_.home() / "psyches" / "tracked"; }
  fs::path seed() const { return tracked() / "seed"; }
};

// Sets both access and modification time to the given number of seconds before now.
void set_age(const fs::path& path, int seconds_ago) {
  auto when = ::time(nullptr) - seconds_ago;
  struct utimbuf times{when, when};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// The root commit's identity is fixed, so its hash is the same constant on every machine, and a
// second ensure_seed adds no commits to any ref.
TEST_F(TrackedTest, ColdSeedHasTheFixedRootCommitAndItsConfiguration) {
  auto made = ensure_seed();
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, seed());
  EXPECT_EQ(git_ok(seed(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git_ok(seed(), {"rev-parse", "refs/heads/main"}), ROOT_COMMIT);
  EXPECT_EQ(git_ok(seed(), {"log", "--format=%s|%an|%ae|%cn", "main"}),
            "init: tracked seed|qor-bootstrap|bootstrap@qor.invalid|qor-bootstrap");
  EXPECT_EQ(git_ok(seed(), {"config", "gc.worktreePruneExpire"}), "never");
  EXPECT_EQ(git_ok(seed(), {"config", "core.autocrlf"}), "false");
  EXPECT_EQ(git_ok(seed(), {"config", "core.eol"}), "lf");

  auto again = ensure_seed();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, seed());
  EXPECT_EQ(git_ok(seed(), {"rev-list", "--count", "--all"}), "1");
}

// The seed passes `git fsck`: the root commit's empty tree is written, and
// a seed made before it was gets it the next time it is prepared.
TEST_F(TrackedTest, TheSeedHoldsEveryObjectItNames) {
  ASSERT_TRUE(ensure_seed());
  EXPECT_EQ(git_ok(seed(), {"fsck", "--no-dangling"}), "");
  // A seed of an earlier version: without the object, or the note of it.
  const fs::path empty_tree = seed() / "objects" / "4b" / "825dc642cb6eb9a060e54bf8d69288fbee4904";
  // Deleting both the loose object and the note makes the seed look like one made before the
  // object was written, and fsck then fails.
  ASSERT_TRUE(fs::remove(empty_tree));
  ASSERT_TRUE(fs::remove(seed() / "info" / "kiv-empty-tree"));
  ASSERT_NE(testing::git_in(seed(), {"fsck", "--no-dangling"}).exit_code, 0);
  // The next ensure writes the object again, and fsck is clean.
  ASSERT_TRUE(ensure_seed());
  EXPECT_TRUE(fs::exists(empty_tree));
  EXPECT_EQ(git_ok(seed(), {"fsck", "--no-dangling"}), "");
  // Packed by git's upkeep, it is looked for no more.
  git_ok(seed(), {"gc", "--quiet"});
  ASSERT_FALSE(fs::exists(empty_tree));
  // Every git invocation is recorded; an empty record proves this ensure_seed ran no git at all.
  testing::RecordingGit git(home_.root() / "recording");
  ASSERT_TRUE(ensure_seed());
  EXPECT_EQ(git.calls(), "");
  EXPECT_EQ(git_ok(seed(), {"fsck", "--no-dangling"}), "");
}

// A second home, made active, gets its own seed, and its root commit is the same as the first
// home's.
TEST_F(TrackedTest, EveryHomeMakesTheSameRoot) {
  ASSERT_TRUE(ensure_seed());
  KivHome other;
  auto other_active = other.activate();
  ASSERT_TRUE(ensure_seed());
  EXPECT_EQ(git_ok(other.home() / "psyches" / "tracked" / "seed", {"rev-parse", "main"}), ROOT_COMMIT);
  EXPECT_EQ(git_ok(seed(), {"rev-parse", "main"}), ROOT_COMMIT);
}

// An init --bare alone already creates HEAD, yet the ensure still finishes the root commit and
// configuration instead of treating the seed as complete.
TEST_F(TrackedTest, HalfDoneBootstrapIsCompleted) {
  // The first step alone already leaves a HEAD behind.
  fs::create_directories(seed());
  git_ok(seed(), {"init", "-q", "--bare"});
  auto made = ensure_agent_worktree(testing::agent_id("alpha"));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(git_ok(seed(), {"rev-parse", "main"}), ROOT_COMMIT);
  EXPECT_EQ(git_ok(seed(), {"config", "core.eol"}), "lf");

  // A packed "main" is as good as a loose one.
  git_ok(seed(), {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(seed() / "refs" / "heads" / "main"));
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("beta")));
  EXPECT_EQ(git_ok(seed(), {"rev-list", "--count", "main"}), "1");
}

// The static_assert shows an agent worktree needs a checked id; project names are text, so each
// bad name must fail as InvalidId before anything is made on disk.
TEST_F(TrackedTest, InvalidNamesTouchNothing) {
  // An agent worktree is named by an agent id only, which no bad name
  // becomes; a project name is text, refused where it would become one.
  static_assert(!std::is_invocable_v<decltype(&ensure_agent_worktree), std::string_view>);
  for (std::string bad : {"../etc", "", "a/b", "a.b", "a b", "..", "a;b"}) {
    EXPECT_FALSE(validate_agent_id(bad)) << bad;
    auto made = ensure_project_worktree(bad);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, TrackedError::Kind::InvalidId);
    EXPECT_EQ(made.error().display(), "invalid id: " + bad + " (must match [A-Za-z0-9_-]+)");
  }
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  EXPECT_FALSE(fs::exists(seed()));
}

TEST_F(TrackedTest, WorktreesAreMadeOnTheirBranchAndReused) {
  auto agent = ensure_agent_worktree(testing::agent_id("alpha"));
  ASSERT_TRUE(agent) << agent.error().display();
  EXPECT_EQ(*agent, tracked() / "agents" / "alpha");
  // .git in a worktree is a link file, not a folder.
  EXPECT_TRUE(fs::is_regular_file(*agent / ".git"));
  EXPECT_EQ(git_ok(*agent, {"symbolic-ref", "--short", "HEAD"}), "a-alpha");

  auto project = ensure_project_worktree("ledger");
  ASSERT_TRUE(project);
  EXPECT_EQ(*project, tracked() / "projects" / "ledger");
  EXPECT_EQ(git_ok(*project, {"symbolic-ref", "--short", "HEAD"}), "p-ledger");

  auto again = ensure_agent_worktree(testing::agent_id("alpha"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *agent);
  // Reuse must not register the worktree a second time: exactly one admin entry named alpha
  // exists.
  size_t admin = 0;
  for (const auto& e : fs::directory_iterator(seed() / "worktrees")) admin += e.path().filename() == "alpha";
  EXPECT_EQ(admin, 1u);
}

// The branch survives the folder's deletion, so rebuilding checks out the committed file again.
TEST_F(TrackedTest, DeletedWorktreeFolderIsRebuiltWithItsHistory) {
  auto agent = ensure_agent_worktree(testing::agent_id("alpha"));
  ASSERT_TRUE(agent);
  write_file(*agent / "live_context.md", "kept\n");
  git_ok(*agent, {"add", "live_context.md"});
  git_ok(*agent, {"commit", "-q", "-m", "context"});
  fs::remove_all(*agent);

  auto rebuilt = ensure_agent_worktree(testing::agent_id("alpha"));
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_TRUE(fs::exists(*rebuilt / ".git"));
  EXPECT_EQ(git_ok(*rebuilt, {"symbolic-ref", "--short", "HEAD"}), "a-alpha");
  EXPECT_EQ(testing::read_file(*rebuilt / "live_context.md"), "kept\n");
}

// An intact worktree is recognised without running git, while each kind of damage below leads to a
// worktree prune.
TEST_F(TrackedTest, AWholeWorktreeCostsNoGitAndABrokenLinkGoesToGit) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  testing::RecordingGit git(home_.root() / "recording");
  auto again = ensure_agent_worktree(testing::agent_id("alpha"));
  ASSERT_TRUE(again);
  EXPECT_EQ(git.calls(), "");

  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const fs::path admin = seed() / "worktrees" / "alpha";
  const Case cases[] = {
      {"administrative folder gone", [&] { fs::remove_all(admin); }},
      {"link names another folder", [&] { write_file(*again / ".git", "gitdir: /nowhere\n"); }},
      {"worktree folder gone", [&] { fs::remove_all(*again); }},
  };
  // Before each case the worktree is rebuilt through a prune, and the recording is cleared so only
  // the repair's git calls are checked.
  for (const Case& c : cases) {
    // Each damage starts from a whole worktree.
    fs::remove_all(*again);
    git_ok(seed(), {"worktree", "prune"});
    ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha"))) << c.name;
    git.forget();
    c.damage();
    (void)ensure_agent_worktree(testing::agent_id("alpha"));
    EXPECT_THAT(git.calls(), HasSubstr("worktree prune")) << c.name;
  }
  // The folder that was gone is made again on its branch.
  EXPECT_EQ(git_ok(*again, {"symbolic-ref", "--short", "HEAD"}), "a-alpha");
}

// Folders filled before they became worktrees are moved aside, replaced by a worktree and given
// their contents back, and no .salvage- folder is left behind.
TEST_F(TrackedTest, FolderFilledBeforeItBecameAWorktreeIsSalvaged) {
  ASSERT_TRUE(ensure_seed());
  write_file(tracked() / "projects" / "ledger" / "alpha.md", "slice\n");
  write_file(tracked() / "agents" / "beta" / "live_context.md", "early\n");

  ::testing::internal::CaptureStderr();
  auto project = ensure_project_worktree("ledger");
  auto agent = ensure_agent_worktree(testing::agent_id("beta"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(project) << project.error().display();
  ASSERT_TRUE(agent) << agent.error().display();
  EXPECT_TRUE(fs::exists(*project / ".git"));
  EXPECT_EQ(testing::read_file(*project / "alpha.md"), "slice\n");
  EXPECT_EQ(testing::read_file(*agent / "live_context.md"), "early\n");
  EXPECT_EQ(git_ok(*agent, {"symbolic-ref", "--short", "HEAD"}), "a-beta");
  for (const char* group : {"agents", "projects"})
    for (const auto& e : fs::directory_iterator(tracked() / group))
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".salvage-")));
  // The report names the project folder and counts one restored entry.
  EXPECT_THAT(err, HasSubstr("tracked: salvaged pre-populated " + project->string() +
                             " (moved aside, materialized worktree, restored 1 entries)\n"));
}

TEST_F(TrackedTest, OnlyAStaleEmptyIndexLockIsRemoved) {
  auto agent = ensure_agent_worktree(testing::agent_id("alpha"));
  ASSERT_TRUE(agent);
  const fs::path lock = seed() / "worktrees" / "alpha" / "index.lock";
  struct Case {
    std::string content;
    int age;
    bool removed;
  };
  // Removal needs both conditions: empty, and older than sixty seconds. A 61-byte old lock and a
  // fresh empty lock are both kept.
  for (const Case& c : {Case{"", 120, true}, Case{std::string(61, 'x'), 120, false}, Case{"", 0, false}}) {
    write_file(lock, c.content);
    set_age(lock, c.age);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::exists(lock), !c.removed) << c.content.size() << " bytes, " << c.age << " s";
    if (c.removed)
      EXPECT_EQ(err, "tracked: removed stale index.lock at " + lock.string() + " (>60s old, 0 bytes)\n");
    else
      EXPECT_EQ(err, "");
    // Removing the lock here gives every case the same starting point.
    fs::remove(lock);
  }
}

// With an empty PATH in the child, each call reports git as unavailable, but the warning on stderr
// appears only once per process.
TEST_F(TrackedTest, MissingGitIsReportedOnceAsUnavailable) {
  TempDir empty;
  auto run = platform::run_child({.program = testing::self_executable().string(),
                                  .args = testing::probe_args("ensure-agent-twice-without-git", {"alpha"}),
                                  .env = {{"PATH", empty.path().string()}}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out,
            "git unavailable \u2014 tracked-dir not versioned\ngit unavailable \u2014 tracked-dir not versioned\n");
  EXPECT_EQ(run->err, "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)\n");
}

// Four processes race to create one worktree; every one must report ok, and the worktree ends up
// on a-shared.
TEST_F(TrackedTest, ConcurrentCreationOfOneWorktreeAllSucceed) {
  ASSERT_TRUE(ensure_seed());
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(4);
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto run = platform::run_child({.program = testing::self_executable().string(),
                                      .args = testing::probe_args("ensure-agent", {"shared"})});
      outputs[i] = run ? run->out : "spawn failed";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : outputs) EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(git_ok(tracked() / "agents" / "shared", {"symbolic-ref", "--short", "HEAD"}), "a-shared");
}

// Six processes each make a different agent on a home with no seed yet; all succeed, and main
// still holds the single fixed root commit.
TEST_F(TrackedTest, ConcurrentFirstUseBootstrapsOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(6);
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto run = platform::run_child({.program = testing::self_executable().string(),
                                      .args = testing::probe_args("ensure-agent", {"agent" + std::to_string(i)})});
      outputs[i] = run ? run->out : "spawn failed";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : outputs) EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(git_ok(seed(), {"rev-parse", "main"}), ROOT_COMMIT);
}

TEST(TrackedErrorTest, DisplayTexts) {
  EXPECT_EQ(TrackedError{.kind = TrackedError::Kind::GitUnavailable}.display(),
            "git unavailable \u2014 tracked-dir not versioned");
  EXPECT_EQ(TrackedError::git_failed("boom").display(), "git failed: boom");
  EXPECT_EQ(TrackedError::worktree_failed("boom").display(), "worktree add failed: boom");
  EXPECT_EQ(TrackedError::invalid_trigger("x").display(),
            "invalid trigger: x (must be one of boot|pulse|commune|signoff)");
  EXPECT_THAT(TrackedError::io_error(std::make_error_code(std::errc::permission_denied)).display(),
              HasSubstr("io error: "));
  // A timeout is shown as git failed with its own text, while a nonzero exit keeps git's stderr
  // text unchanged, trailing newline included.
  EXPECT_EQ(TrackedError::from_git({.kind = GitError::Kind::Timeout}).display(), "git failed: git timed out");
  EXPECT_EQ(TrackedError::from_git({.kind = GitError::Kind::Nonzero, .stderr_text = "e\n"}).text, "e\n");
  EXPECT_EQ(TrackedError::invalid_id("x").debug(), "InvalidId(\"x\")");
}

}  // namespace
}  // namespace kiv
