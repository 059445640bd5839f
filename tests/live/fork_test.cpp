/*
 * Tests forking one agent's saved context into a new agent id, both through fork_files_only in
 * this process and through the "live fork" command of the binary with real git. The in-process
 * cases check that each refusal carries its token and that checks apply in a fixed order: source
 * id, new id, distinctness, the kind of new id, perch collision, then missing context. They also
 * check that the files are still copied when git cannot be found, and that an unreadable source
 * gives COPY_FAILED. The command cases check the byte-for-byte copy, the commit's subject and file
 * list, the new agent's first session, and that refusals print only the core text with exit code
 * 1.
 */
#include "live/fork.hpp"

#include <gmock/gmock.h>

#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/tracked.hpp"
#include "support/fake_claude.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::git_ok;
using testing::read_file;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Front matter, a routing comment and an em dash, so the byte-for-byte comparisons also cover
// multi-byte UTF-8 text.
const std::string LIVE_TEXT = "---\nmachine: m\nproject: p\n---\n<!-- qor:source=direct qor:routed_at=T -->\nsrc1 "
                              "context\n\u2014 with its own id src1\n";
const std::string MEMFORMAT_TEXT = "<memformat>\n  <rule>keep</rule>\n</memformat>\n";

// Fixture on a StoreTest home, where ids resolve to agent worktrees through the registry
// functions.
class ForkTest : public testing::StoreTest {
 protected:
  // Unwrapped with value(), so only ids that resolve to a worktree path may be passed here.
  fs::path agent(const std::string& id) { return agent_worktree_path(testing::id_name(id)).value(); }
  // The worktree is ensured before writing so the files land in the agent's tracked folder;
  // memformat.xml is optional to cover forks with and without it.
  void store_context(const std::string& id, bool memformat) {
    ASSERT_TRUE(ensure_agent_worktree(testing::agent_id(id)));
    write_file(agent(id) / "live_context.md", LIVE_TEXT);
    if (memformat) write_file(agent(id) / "memformat.xml", MEMFORMAT_TEXT);
  }
};

TEST_F(ForkTest, EachRefusalHasItsTokenAndTheFirstThatAppliesWins) {
  // "taken" gets a perch with a record, so forking onto it must collide.
  testing::write_perch(perch_dir(testing::id_name("taken")).value(), {});
  // "empty" has only an info file holding an empty JSON object, which still counts as a perch for
  // the collision check.
  write_file(info_file(testing::id_name("empty")).value(), "{}");
  // A perch for dst2 nested under src1, shown at the end of the test not to block a fork to dst2.
  testing::write_perch(nested_perch_dir(testing::id_name("src1"), testing::id_name("dst2")).value(), {});
  struct Row {
    std::string src, new_id, error;
  };
  // 65 characters, one more than the 64 the id pattern allows.
  const std::string long_id(65, 'a');
  // Rows where two checks could fail show which one wins. "a.b" with "also bad" is refused for the
  // source first. "taken" twice hits the equality check before the collision. "dst1-psyche" is
  // refused by its form before src1's missing context is noticed. "nobody" and "Nobody" differ
  // only by case, so they pass the equality check and reach NO_CONTEXT.
  const Row rows[] = {
      {"a/b", "dst", "INVALID_SRC:a/b (invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64})"},
      {"a.b", "also bad", "INVALID_SRC:a.b (invalid agent_id 'a.b': must match [A-Za-z0-9_-]{1,64})"},
      {"src1", long_id, "INVALID_NEW_ID:" + long_id + " (invalid agent_id '" + long_id +
                            "': must match [A-Za-z0-9_-]{1,64})"},
      {"src1", "", "INVALID_NEW_ID: (invalid agent_id '': must match [A-Za-z0-9_-]{1,64})"},
      {"taken", "taken", "INVALID_FORK:taken src and new_id must differ"},
      {"src1", "dst1-psyche", "INVALID_NEW_ID:dst1-psyche (a Dazeza, worker, spine or touch id is not a Self's)"},
      {"nobody", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
      {"nobody", "empty", "COLLISION:empty already has a perch (use a different new_id)"},
      {"nobody", "Nobody", "NO_CONTEXT:nobody (no agents/nobody/live_context.md \u2014 nothing to fork)"},
  };
  for (const Row& row : rows) {
    auto forked = fork_files_only(row.src, row.new_id);
    // The source and new id are streamed into the failure so a failing row names itself.
    ASSERT_FALSE(forked) << row.src << " " << row.new_id;
    EXPECT_EQ(forked.error(), row.error);
  }
  // A perch folder without a record, or a perch nested under another agent,
  // does not block.
  fs::create_directories(perch_dir(testing::id_name("bare")).value());
  // The positive cases need a source context; memformat.xml is left out here.
  store_context("src1", false);
  // "bare" has a perch folder but no record in it, which does not count as a collision.
  EXPECT_TRUE(fork_files_only("src1", "bare"));
  // dst2's only perch is the one nested under src1, so dst2 is free as a flat id.
  EXPECT_TRUE(fork_files_only("src1", "dst2"));
}

TEST_F(ForkTest, WithoutGitTheFilesAreStillCopied) {
  store_context("src1", true);
  // PATH points at an empty folder so git cannot be found; the copy must still succeed, with the
  // commit failure only reported on stderr.
  testing::TempDir empty_bin;
  testing::ScopedEnv no_git("PATH", empty_bin.path().string());
  ::testing::internal::CaptureStderr();
  auto forked = fork_files_only("src1", "dst1");
  // Capture is ended before any assertion, because a failing ASSERT returns and would leave stderr
  // captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(forked) << forked.error();
  EXPECT_THAT(err, HasSubstr("[fork] tracked commit failed for dst1 (payload still on disk): "));
  EXPECT_EQ(read_file(agent("dst1") / "live_context.md"), LIVE_TEXT);
  EXPECT_EQ(read_file(agent("dst1") / "memformat.xml"), MEMFORMAT_TEXT);
}

TEST_F(ForkTest, AnUnreadableSourceIsACopyFailure) {
  store_context("src1", false);
  fs::remove(agent("src1") / "live_context.md");
  // A folder at the file's path makes reading fail. Only the prefix is compared, since the
  // system's reason text follows the opening parenthesis.
  fs::create_directories(agent("src1") / "live_context.md");  // a folder where the text should be
  auto forked = fork_files_only("src1", "dst1");
  ASSERT_FALSE(forked);
  EXPECT_THAT(forked.error(), StartsWith("COPY_FAILED:" + (agent("src1") / "live_context.md").string() + " -> " +
                                         (agent("dst1") / "live_context.md").string() + " ("));
}

// The command through the binary, with real git.
class ForkCommandTest : public ::testing::Test {
 protected:
  // Creates the work repository that each command runs in as its current folder.
  void SetUp() override { testing::make_work_repo(repo_); }
  // The worktree path is built from the home layout directly, so these tests also pin where agent
  // folders live.
  fs::path agent(const std::string& id) { return home_.home() / "psyches" / "tracked" / "agents" / id; }
  testing::KivHome home_;
  // Initialized from home_, which relies on home_ being declared above it so that it is
  // constructed first.
  fs::path repo_ = home_.root() / "proj";
};

TEST_F(ForkCommandTest, CopiesBothFilesByteForByteAndCommitsThem) {
  {
    // The guard from activate is held only for this block, so the in-process call sees this home
    // and the binary below runs without it.
    auto env = home_.activate();
    ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("src1")));
  }
  write_file(agent("src1") / "live_context.md", LIVE_TEXT);
  write_file(agent("src1") / "memformat.xml", MEMFORMAT_TEXT);
  // The run gets FakeClaude's environment, so the session started after the fork calls it and its
  // calls can be read back.
  testing::FakeClaude fake;
  auto r = home_.run({"live", "fork", "src1", "dst1"}, {.env = fake.env(), .cwd = repo_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The success line is cyan (escape 36) and reset afterwards; further lines follow it.
  EXPECT_THAT(r.err, StartsWith("\x1b[36m\u2714 FORKED:src1->dst1\x1b[0m\n"));
  EXPECT_THAT(r.err, HasSubstr("LIVE:dst1 gen 1 wrapper "));
  // The new agent's Dazeza runs: its first session is booked.
  // Its first call is read once it has ended, when all it was given is written.
  const auto calls = fake.ended_calls(1);
  // The size is checked first so that reading argv[2] stays in bounds; that argument must appear
  // in the new agent's sessions.log.
  ASSERT_FALSE(calls.empty());
  ASSERT_GE(calls[0].argv.size(), 3u);
  EXPECT_THAT(read_file(agent("dst1") / "sessions.log"), HasSubstr(calls[0].argv[2]));
  // Stops the agent the fork started so nothing outlives the test.
  EXPECT_EQ(home_.run({"live", "stop", "dst1"}).exit_code, 0);

  EXPECT_EQ(read_file(agent("dst1") / "live_context.md"), LIVE_TEXT);
  EXPECT_EQ(read_file(agent("dst1") / "memformat.xml"), MEMFORMAT_TEXT);
  EXPECT_EQ(git_ok(agent("dst1"), {"log", "-1", "--format=%s"}), "context-save: dst1 memformat \u2014 fork");
  // The fork commit holds exactly these three files and no others.
  EXPECT_EQ(git_ok(agent("dst1"), {"show", "--name-only", "--format=", "HEAD"}),
            "info.json\nlive_context.md\nmemformat.xml");
  // The boot booking after the commit is the start's, not the fork's.
  EXPECT_EQ(git_ok(agent("dst1"), {"status", "--porcelain"}), "M info.json\n?? sessions.log");
  // The source is only read.
  EXPECT_EQ(git_ok(agent("src1"), {"status", "--porcelain"}), "?? live_context.md\n?? memformat.xml");
  // The source is not started: no perch folder appears for src1.
  EXPECT_FALSE(fs::exists(home_.home() / "kivery" / "src1"));
}

TEST_F(ForkCommandTest, ARefusalIsTheCoreTextAloneWithExitOne) {
  // Perch that makes the "taken" row collide.
  testing::write_perch(home_.home() / "kivery" / "taken", {});
  struct Row {
    std::string src, new_id, err;
  };
  // The same refusal order as in process; the binary adds nothing but a trailing newline.
  const Row rows[] = {
      {"../x", "dst", "INVALID_SRC:../x (invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64})\n"},
      {"src1", "a b", "INVALID_NEW_ID:a b (invalid agent_id 'a b': must match [A-Za-z0-9_-]{1,64})\n"},
      {"src1", "src1", "INVALID_FORK:src1 src and new_id must differ\n"},
      {"src1", "taken", "COLLISION:taken already has a perch (use a different new_id)\n"},
      {"src1", "dst1", "NO_CONTEXT:src1 (no agents/src1/live_context.md \u2014 nothing to fork)\n"},
  };
  for (const Row& row : rows) {
    // No FakeClaude environment is given, since every row must be refused before anything starts.
    auto r = home_.run({"live", "fork", row.src, row.new_id}, {.cwd = repo_});
    EXPECT_EQ(r.exit_code, 1) << row.new_id;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
  // No refused fork leaves a status folder behind.
  EXPECT_FALSE(fs::exists(home_.home() / "status"));
}

}  // namespace
}  // namespace kiv
