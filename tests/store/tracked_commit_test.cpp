#include "store/tracked_commit.hpp"

#include <atomic>
#include <gmock/gmock.h>
#include <thread>

#include "registry/home.hpp"
#include "store/sync_settings.hpp"
#include "store/tracked_locks.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/probes.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::git_ok;
using testing::ScopedCwd;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Holds the worktree lock of the branch, as another process's sync does,
// until the file named by the second argument exists.
KIV_TEST_PROBE("hold-files-lock") {
  auto held = lock_worktree_files(args.at(0));
  if (!held) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  return testing::wait_until([&] { return fs::exists(args.at(1)); }, 60s) ? 0 : 2;
}

TEST(CommitSubjectTest, BodyIsReducedToFiftyCharacters) {
  const std::string ellipsis = "\u2026";
  struct Row {
    std::string in, out;
  };
  std::string four_byte;
  for (int i = 0; i < 60; ++i) four_byte += "\U00010348";
  const Row rows[] = {
      {"", ""},
      {"   ", ""},
      {"\n\n", ""},
      {"short body", "short body"},
      {std::string(50, 'x'), std::string(50, 'x')},
      {std::string(51, 'x'), std::string(50, 'x') + ellipsis},
      {std::string(60, 'a'), std::string(50, 'a') + ellipsis},
      {four_byte, four_byte.substr(0, 200) + ellipsis},
      {"  first \r\nsecond", "first"},
  };
  for (const Row& r : rows) EXPECT_EQ(cap_short_50(r.in), r.out) << r.in;
}

TEST(CommitSubjectTest, OneFormatForEveryKind) {
  EXPECT_EQ(compose_commit_subject("commune", "alpha", "echo", "first\nsecond"), "commune: alpha echo \u2014 first");
  EXPECT_EQ(compose_commit_subject("commune", "alpha", "echo", ""), "commune: alpha echo");
  EXPECT_EQ(compose_commit_subject("signoff", "alpha", "init_signoff", "   \n  "), "signoff: alpha init_signoff");
  for (const char* kind : {"commune", "signoff", "context-save", "amend-signoff", "sessions", "migrate"}) {
    std::string subject = compose_commit_subject(kind, "alpha", "echo", "ok");
    EXPECT_THAT(subject, StartsWith(kind));
    EXPECT_THAT(subject, HasSubstr("alpha echo \u2014 ok"));
  }
}

class TrackedCommitTest : public testing::StoreTest {
 protected:
  fs::path agent(const std::string& id) { return agent_worktree_path(testing::id_name(id)).value(); }
  std::string head_message(const fs::path& worktree) { return git_ok(worktree, {"log", "-1", "--format=%B"}); }
};

TEST_F(TrackedCommitTest, AgentCommitCarriesTheStampOfTheCallersFolder) {
  fs::path repo = dir_.path() / "ledger-tools";
  testing::make_work_repo(repo, "init: tracked seed");
  const std::string head = git_ok(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  write_file(agent("alpha") / "live_context.md", "context\n");
  const std::string subject = compose_commit_subject("commune", "alpha", "live_context", "short");
  {
    ScopedCwd cwd(repo);
    auto committed = commit_agent_payload(testing::agent_id("alpha"), {"live_context.md"}, subject);
    ASSERT_TRUE(committed) << committed.error().display();
  }
  EXPECT_EQ(head_message(agent("alpha")), subject +
                                              "\n\nMachine: WS-0417\nProject: ledger-tools\nBranch: main\n"
                                              "Head-SHA: " + head + "\nHead-Subject: init: tracked seed");
  EXPECT_EQ(git_ok(agent("alpha"), {"log", "-1", "--format=%an <%ae>|%cn"}),
            "qor-bootstrap <bootstrap@qor.invalid>|qor-bootstrap");

  // Outside any repository only the machine and the folder's name remain.
  fs::path scratch = dir_.path() / "scratch";
  fs::create_directories(scratch);
  write_file(agent("alpha") / "live_context.md", "context 2\n");
  {
    ScopedCwd cwd(scratch);
    ASSERT_TRUE(commit_agent_payload(testing::agent_id("alpha"), {"live_context.md"}, "second"));
  }
  EXPECT_EQ(head_message(agent("alpha")), "second\n\nMachine: WS-0417\nProject: scratch");
}

TEST_F(TrackedCommitTest, SeveralFilesMakeOneCommitAndTheLimitIsPerCommand) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  write_file(agent("alpha") / "live_context.md", "a\n");
  write_file(agent("alpha") / "memformat.xml", "<m/>\n");
  auto committed = commit_agent_payload_with_timeout(testing::agent_id("alpha"), {"live_context.md", "memformat.xml"},
                                                     "two files", std::chrono::milliseconds(2000));
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(git_ok(agent("alpha"), {"show", "--name-only", "--format=", "HEAD"}), "live_context.md\nmemformat.xml");
  EXPECT_THAT(head_message(agent("alpha")), StartsWith("two files\n\nMachine: "));
}

TEST_F(TrackedCommitTest, ProjectWorktreeIsMadeByItsFirstCommit) {
  fs::path project = project_worktree_path("ledger").value();
  ASSERT_FALSE(fs::exists(project));
  // The caller writes its slice before the worktree exists.
  write_file(project / "alpha.md", "slice a\n");
  ASSERT_TRUE(commit_project_payload("ledger", {"alpha.md"}, "commune: alpha project_context"));
  write_file(project / "beta.md", "slice b\n");
  ASSERT_TRUE(commit_project_payload("ledger", {"beta.md"}, "commune: beta project_context"));
  EXPECT_EQ(git_ok(project, {"symbolic-ref", "--short", "HEAD"}), "p-ledger");
  EXPECT_EQ(git_ok(project, {"rev-list", "--count", "HEAD"}), "3");
  std::string message = head_message(project);
  EXPECT_THAT(message, HasSubstr("\n\nMachine: WS-0417"));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("\nProject:")));
}

TEST_F(TrackedCommitTest, NothingToCommitFailsAndDoesNotSync) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  write_file(agent("alpha") / "live_context.md", "a\n");
  ASSERT_TRUE(commit_agent_payload(testing::agent_id("alpha"), {"live_context.md"}, "first"));
  // A sync would record the missing remote's failure.
  testing::enable_sync((dir_.path() / "no-such-remote").string());
  const SyncSettings before = read_sync_settings();
  auto again = commit_agent_payload(testing::agent_id("alpha"), {"live_context.md"}, "again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, TrackedError::Kind::GitFailed);
  EXPECT_EQ(read_sync_settings(), before);
}

TEST_F(TrackedCommitTest, MissingFileFailsTheAddAndNoCommitIsMade) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  auto committed = commit_agent_payload(testing::agent_id("alpha"), {"missing.md"}, "x");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, TrackedError::Kind::GitFailed);
  EXPECT_EQ(git_ok(agent("alpha"), {"rev-list", "--count", "HEAD"}), "1");
}

TEST_F(TrackedCommitTest, WorksWithoutAnyGitIdentityAndWithDashedFileNames) {
  // A machine without a git identity of its own.
  write_file(home_.root() / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
  ASSERT_TRUE(ensure_project_worktree("ledger"));
  write_file(project_worktree_path("ledger").value() / "-dash.md", "slice\n");
  auto committed = commit_project_payload("ledger", {"-dash.md"}, "commune: -dash project_context");
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(git_ok(project_worktree_path("ledger").value(), {"show", "--name-only", "--format=", "HEAD"}), "-dash.md");
}

// While another process holds the worktree's lock (a sync stashing and
// rebasing there), a commit neither stages nor commits; it goes on once the
// lock is let go.
TEST_F(TrackedCommitTest, CommitsWaitWhileAnotherProcessHoldsTheWorktree) {
  struct Row {
    std::string branch;
    fs::path worktree;
    std::function<Result<void, TrackedError>()> commit;
  };
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  ASSERT_TRUE(ensure_project_worktree("ledger"));
  const Row rows[] = {
      {"a-alpha", agent("alpha"), [] { return commit_agent_payload(testing::agent_id("alpha"), {"f.md"}, "saved"); }},
      {"p-ledger", project_worktree_path("ledger").value(),
       [] { return commit_project_payload("ledger", {"f.md"}, "saved"); }},
  };
  for (const Row& row : rows) {
    write_file(row.worktree / "f.md", "payload\n");
    const fs::path release = dir_.path() / ("release-" + row.branch);
    platform::ChildSpec spec = home_.spec(testing::probe_args("hold-files-lock", {row.branch, release.string()}));
    spec.program = testing::self_executable().string();
    testing::BackgroundProcess holder(spec);
    ASSERT_EQ(holder.read_line(30s), "held") << holder.err();

    std::atomic<bool> done{false};
    std::optional<Result<void, TrackedError>> outcome;
    std::thread committer([&] {
      outcome = row.commit();
      done = true;
    });
    EXPECT_FALSE(testing::wait_until([&] { return done.load(); }, 300ms)) << row.branch;
    EXPECT_EQ(git_ok(row.worktree, {"status", "--porcelain"}), "?? f.md") << row.branch;
    write_file(release, "");
    committer.join();
    EXPECT_EQ(holder.wait(30s), 0);
    ASSERT_TRUE(outcome.has_value()) << row.branch;
    ASSERT_TRUE(*outcome) << row.branch << " " << outcome->error().display();
    EXPECT_EQ(git_ok(row.worktree, {"log", "-1", "--format=%s"}), "saved") << row.branch;
    EXPECT_EQ(git_ok(row.worktree, {"status", "--porcelain"}), "") << row.branch;
  }
}

}  // namespace
}  // namespace kiv
