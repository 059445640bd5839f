/*
 * Tests for doctor_status and the parsers under it. doctor_status reports whether the seed exists,
 * whether git can be found, one row per worktree with its scope, name, branch and state, and the
 * names of orphaned worktrees. The parsers turn git's worktree porcelain listing into raw entries,
 * map branch refs back to agents or projects, and pick orphan names out of prune output. Debug
 * strings are checked last.
 */
#include "store/tracked_status.hpp"

#include <gmock/gmock.h>

#include "store/tracked.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::git_ok;
using testing::ScopedEnv;
using testing::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;

class StatusTest : public testing::StoreTest {
 protected:
  // Returns the first row with the given name, or nothing if no row has it.
  std::optional<WorktreeRow> row_of(const TrackedStatus& s, const std::string& name) {
    for (const auto& r : s.rows)
      if (r.name == name) return r;
    return std::nullopt;
  }
};

TEST_F(StatusTest, NoSeedNoRows) {
  TrackedStatus s = doctor_status();
  EXPECT_FALSE(s.seed_initialized);
  EXPECT_FALSE(s.git_missing);
  EXPECT_TRUE(s.rows.empty());
  EXPECT_TRUE(s.orphans.empty());

  // PATH points at an empty temporary directory, so git cannot be found and the status says so.
  ScopedEnv no_git("PATH", dir_.path().string());
  EXPECT_TRUE(doctor_status().git_missing);
}

TEST_F(StatusTest, RowsFollowTheWorktreesState) {
  auto wt = ensure_agent_worktree(testing::agent_id("alpha"));
  ASSERT_TRUE(wt);
  TrackedStatus s = doctor_status();
  EXPECT_TRUE(s.seed_initialized);
  // The bare seed is a row of its own, with an empty name and branch.
  EXPECT_THAT(s.rows, Contains(WorktreeRow{WorktreeScope::Bare, "", "", WorktreeState::clean()}));
  EXPECT_EQ(row_of(s, "alpha"), (WorktreeRow{WorktreeScope::Agent, "alpha", "a-alpha", WorktreeState::clean()}));

  write_file(*wt / "new.md", "x\n");
  auto dirty = row_of(doctor_status(), "alpha");
  ASSERT_TRUE(dirty);
  // One untracked file is enough to make the state dirty, with a count of one.
  EXPECT_EQ(dirty->state, WorktreeState::dirty(1));

  git_ok(*wt, {"add", "new.md"});
  git_ok(*wt, {"commit", "-q", "-m", "one"});
  // Once committed, the tree is clean again, and the one new commit shows as local_only(1).
  EXPECT_EQ(row_of(doctor_status(), "alpha")->state, WorktreeState::local_only(1));

  ASSERT_TRUE(ensure_project_worktree("ledger"));
  EXPECT_EQ(row_of(doctor_status(), "ledger"),
            (WorktreeRow{WorktreeScope::Project, "ledger", "p-ledger", WorktreeState::clean()}));
}

TEST_F(StatusTest, DeletedWorktreeIsOneOrphanAndNoRow) {
  auto wt = ensure_agent_worktree(testing::agent_id("alpha"));
  ASSERT_TRUE(wt);
  // With the folder gone, the worktree is listed only as an orphan under its admin name and gets
  // no row.
  fs::remove_all(*wt);
  TrackedStatus s = doctor_status();
  EXPECT_THAT(s.orphans, ElementsAre("alpha"));
  EXPECT_FALSE(row_of(s, "alpha"));
  // Read-only: the record is still there for the doctor's repair.
  EXPECT_TRUE(fs::exists(home_.home() / "psyches" / "tracked" / "seed" / "worktrees" / "alpha"));
}

// Records are separated by blank lines; bare sets a flag, branch keeps the full ref, and a
// prunable line sets prunable whatever reason text follows it.
TEST(StatusParseTest, PorcelainRecords) {
  const std::string text =
      "worktree /q/seed\nbare\n\nworktree /q/agents/alpha\nHEAD 0123abcd\nbranch refs/heads/a-alpha\n\n"
      "worktree /q/agents/gone\nHEAD 0123abcd\nbranch refs/heads/a-gone\n"
      "prunable gitdir file points to non-existent location\n\n";
  auto entries = parse_worktree_porcelain(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (RawWorktreeEntry{"/q/seed", std::nullopt, true, false}));
  EXPECT_EQ(entries[1], (RawWorktreeEntry{"/q/agents/alpha", "refs/heads/a-alpha", false, false}));
  EXPECT_TRUE(entries[2].prunable);
  // Inserting a CR before every LF must yield the same entries, so Windows line endings parse the
  // same.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(parse_worktree_porcelain(crlf), entries);
  EXPECT_TRUE(parse_worktree_porcelain("").empty());
  // A bare prunable line with no reason still counts.
  EXPECT_EQ(parse_worktree_porcelain("worktree /x\nprunable\n")[0].prunable, true);
}

TEST(StatusParseTest, BranchesMapBackToAgentsAndProjects) {
  // Only refs/heads/a-<name> and refs/heads/p-<name> with a non-empty name map back; other
  // prefixes, tags, short refs and empty names do not.
  for (const char* none : {"refs/heads/main", "refs/heads/x-foo", "refs/heads/a-", "refs/heads/p-", "a-foo", "refs/tags/a-x"})
    EXPECT_EQ(reverse_map_branch(none), std::nullopt) << none;
  EXPECT_EQ(reverse_map_branch("refs/heads/a-alpha"), std::pair(WorktreeScope::Agent, std::string("alpha")));
  EXPECT_EQ(reverse_map_branch("refs/heads/p-ledger"), std::pair(WorktreeScope::Project, std::string("ledger")));
}

TEST(StatusParseTest, PruneReportNames) {
  // Only lines of the form Removing worktrees/<name>: yield a name, a trailing CR is dropped, and
  // other lines are ignored even if they mention worktrees/.
  EXPECT_THAT(parse_prune_orphans("Removing worktrees/alpha: gitdir file points to non-existent location\n"
                                  "Removing worktrees/beta: gitdir file points to non-existent location\r\n"
                                  "Something else worktrees/x\n"),
              ElementsAre("alpha", "beta"));
  EXPECT_TRUE(parse_prune_orphans("").empty());
  EXPECT_TRUE(parse_prune_orphans("\n").empty());
}

TEST(StatusParseTest, DebugForms) {
  // Debug strings spell out the variant name and its count.
  EXPECT_EQ(WorktreeState::dirty(3).debug(), "Dirty { modified: 3 }");
  EXPECT_EQ((WorktreeRow{WorktreeScope::Agent, "a", "a-a", WorktreeState::local_only(1)}).debug(),
            "WorktreeRow { scope: Agent, name: \"a\", branch: \"a-a\", state: LocalOnly { commits: 1 } }");
}

}  // namespace
}  // namespace kiv
