/*
 * Tests that legacy flat files under the tracked root move into per-agent worktrees, and that a
 * tracked info.json can be built from the older perch record. Migration is driven either through
 * ensure_seed, which runs it as part of preparing the seed, or directly through migrate_legacy,
 * whose result counts the agents committed. Results are checked in three places: on disk, in git
 * history (the last commit's subject and file list), and on stderr, where every migration report
 * and warning is written. A file is claimed by the agent named by its stem, and each agent gets
 * its own commit.
 */
#include <utime.h>

#include <gmock/gmock.h>

#include "registry/records.hpp"
#include "store/tracked.hpp"
#include "store/tracked_migrate.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::git_ok;
using testing::write_file;
using ::testing::HasSubstr;

// Fixture helpers resolve an agent's worktree under the tracked root and read its newest commit
// through git, so tests can assert exactly what one migration commit contained.
class MigrateTest : public testing::StoreTest {
 protected:
  fs::path root() const { return home_.home() / "psyches" / "tracked"; }
  fs::path agent(const std::string& id) const { return root() / "agents" / id; }
  // %s prints only the subject line of HEAD, which is where migration records whether it ran as
  // orphan recovery.
  std::string head_subject(const std::string& id) { return git_ok(agent(id), {"log", "-1", "--format=%s"}); }
  std::string head_files(const std::string& id) {
    // The empty --format= drops the commit header, leaving only the changed paths, one per line in
    // git's sorted order.
    return git_ok(agent(id), {"show", "--name-only", "--format=", "HEAD"});
  }
  // ensure_seed with its standard error.
  std::string ensure_seed_err() {
    ::testing::internal::CaptureStderr();
    // The success check sits inside the helper so callers get back only the captured stderr text.
    auto made = ensure_seed();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(made);
    return err;
  }
};

// Three legacy files for one agent become daemon.log, live_context.md and memformat.xml in that
// agent's worktree; the agent is counted once, not once per file.
TEST_F(MigrateTest, FlatFilesMoveIntoTheAgentsWorktreeInOneCommit) {
  write_file(root() / "alpha.log", "log bytes\n");
  write_file(root() / "alpha.md", "context bytes\n");
  write_file(root() / "alpha-memformat.xml", "<mem/>\n");
  std::string err = ensure_seed_err();
  EXPECT_THAT(err, HasSubstr("migrated 1 agents to forked layout\n"));
  EXPECT_EQ(testing::read_file(agent("alpha") / "daemon.log"), "log bytes\n");
  EXPECT_EQ(testing::read_file(agent("alpha") / "live_context.md"), "context bytes\n");
  EXPECT_EQ(testing::read_file(agent("alpha") / "memformat.xml"), "<mem/>\n");
  for (const char* name : {"alpha.log", "alpha.md", "alpha-memformat.xml"}) EXPECT_FALSE(fs::exists(root() / name));
  EXPECT_EQ(head_subject("alpha"), "migrate: alpha \u2014 import legacy flat layout");
  // info.json is in the commit even though no legacy file supplied it: migration adds a
  // synthesized record alongside the moved files.
  EXPECT_EQ(head_files("alpha"), "daemon.log\ninfo.json\nlive_context.md\nmemformat.xml");

  // A second call finds nothing and says nothing.
  ::testing::internal::CaptureStderr();
  // With the flat files gone, the rerun finds no candidates, returns zero and prints no summary
  // line.
  EXPECT_EQ(migrate_legacy(true).value(), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The seed already exists before the flat files appear, so their migration is labelled orphan
// recovery; each agent's commit holds only the files carrying its own stem.
TEST_F(MigrateTest, LateFilesAreMigratedAsOrphanRecoveryAndAgentsStayApart) {
  ASSERT_TRUE(ensure_seed());
  write_file(root() / "alpha.md", "a\n");
  write_file(root() / "beta.md", "b\n");
  write_file(root() / "beta.log", "bl\n");
  std::string err = ensure_seed_err();
  EXPECT_THAT(err, HasSubstr("migrated 2 agents to forked layout\n"));
  EXPECT_EQ(head_subject("alpha"), "migrate: alpha \u2014 import legacy flat layout (orphan recovery)");
  EXPECT_EQ(head_subject("beta"), "migrate: beta \u2014 import legacy flat layout (orphan recovery)");
  // alpha had only a .md file, so its commit has no daemon.log or memformat.xml.
  EXPECT_EQ(head_files("alpha"), "info.json\nlive_context.md");
  EXPECT_EQ(head_files("beta"), "daemon.log\ninfo.json\nlive_context.md");
  EXPECT_FALSE(fs::exists(agent("alpha") / "daemon.log"));
  EXPECT_FALSE(fs::exists(agent("alpha") / "memformat.xml"));
  EXPECT_EQ(testing::read_file(agent("beta") / "live_context.md"), "b\n");
}

// An empty root must not cause migration to create the agents or seed folders as a side effect.
TEST_F(MigrateTest, NothingToMigrateCreatesNothing) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(migrate_legacy(false).value(), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(root() / "agents"));
  EXPECT_FALSE(fs::exists(root() / "seed"));
}

// Candidates are filtered by stem and by file type: a stem with a blank is not a valid id, and the
// stems seed, agents and projects match folder names the tracked layout itself uses.
TEST_F(MigrateTest, OnlyRegularFilesWithAValidIdMigrate) {
  write_file(root() / "has blank.md", "x\n");
  for (const char* reserved : {"seed.md", "agents.log", "projects-memformat.xml"}) write_file(root() / reserved, "r\n");
  // gamma.log is a regular file with a valid stem, so it migrates even though gamma.md is a
  // directory and is skipped.
  write_file(root() / "gamma.log", "g\n");
  fs::create_directories(root() / "gamma.md");
  write_file(root() / "target.txt", "t\n");
  // delta.md is a symlink, so it is skipped with a warning, while delta.log next to it still
  // migrates; that is why delta's commit lacks live_context.md.
  fs::create_symlink(root() / "target.txt", root() / "delta.md");
  write_file(root() / "delta.log", "d\n");

  std::string err = ensure_seed_err();
  EXPECT_TRUE(fs::exists(root() / "has blank.md"));
  EXPECT_FALSE(fs::exists(agent("has blank")));
  EXPECT_FALSE(fs::exists(agent("has")));
  for (const char* reserved : {"seed.md", "agents.log", "projects-memformat.xml"})
    EXPECT_TRUE(fs::exists(root() / reserved)) << reserved;
  EXPECT_TRUE(fs::exists(agent("gamma") / "daemon.log"));
  EXPECT_TRUE(fs::is_directory(root() / "gamma.md"));
  EXPECT_THAT(err, HasSubstr("WARNING: skipping non-regular legacy file " + (root() / "gamma.md").string() + "\n"));
  EXPECT_TRUE(fs::is_symlink(root() / "delta.md"));
  EXPECT_THAT(err, HasSubstr("WARNING: skipping symlinked legacy file " + (root() / "delta.md").string() + "\n"));
  EXPECT_EQ(head_files("delta"), "daemon.log\ninfo.json");
}

// A .git folder at the tracked root is deleted before migration goes ahead, and the second
// ensure_seed has nothing left to report.
TEST_F(MigrateTest, GhostGitFolderIsRemovedOnce) {
  write_file(root() / ".git" / "config", "[core]\n");
  write_file(root() / "alpha.md", "a\n");
  std::string err = ensure_seed_err();
  EXPECT_THAT(err, HasSubstr("tracked: removed Phase 23-era ghost .git/ at " + (root() / ".git").string() + "\n"));
  EXPECT_FALSE(fs::exists(root() / ".git"));
  EXPECT_TRUE(fs::exists(agent("alpha") / "live_context.md"));
  EXPECT_THAT(ensure_seed_err(), ::testing::Not(HasSubstr("ghost")));
}

// A failed commit is reported per agent, and the agent is left out of the count and out of the
// summary line; the move on disk is not undone.
TEST_F(MigrateTest, FailedCommitLeavesFilesMovedAndUncounted) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  // A live lock of another git: every add in the worktree fails.
  write_file(root() / "seed" / "worktrees" / "alpha" / "index.lock", "busy");
  write_file(root() / "alpha.md", "a\n");
  ::testing::internal::CaptureStderr();
  auto migrated = migrate_legacy(true);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(migrated.value(), 0u);
  EXPECT_THAT(err, HasSubstr("WARNING: migration commit failed for alpha: "));
  EXPECT_THAT(err, HasSubstr("(files moved on disk but not committed)\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("migrated")));
  EXPECT_TRUE(fs::exists(agent("alpha") / "live_context.md"));
  EXPECT_FALSE(fs::exists(root() / "alpha.md"));
}

// The perch's project_history mixes bare names, a number, an incomplete object and one full
// record; only the names and the full record survive into the synthesized record.
TEST_F(MigrateTest, RecordIsSynthesizedFromThePerchRecord) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  fs::path perch = home_.home() / "kivery" / "alpha" / "info.json";
  write_file(perch, R"({"kiv_id":"alpha","project_history":["ledger","tools",7,{"name":"x"},)"
                    R"({"name":"full","branch":"dev","first_seen":"f","last_seen":"l"}]})");
  // Pinning the perch's modification time to a known second makes every derived timestamp
  // predictable, since the names and the single machine entry take their first_seen and last_seen
  // from it.
  struct utimbuf times{1779580800, 1779580800};  // 2026-05-24T00:00:00Z
  ASSERT_EQ(::utime(perch.c_str(), &times), 0);
  ASSERT_TRUE(synthesize_tracked_info(testing::id_name("alpha")));
  const std::string written = testing::read_file(agent("alpha") / "info.json");
  const std::string ts = "2026-05-24T00:00:00Z";
  // The expected text shows the rules: bare names become records with an empty branch, the full
  // record is copied as is, and last_project_name is the first name.
  EXPECT_EQ(written, R"({"agent_id":"alpha","last_started":")" + ts +
                         R"(","last_machine_name":"WS-0417","last_project_name":"ledger",)"
                         R"("machine_history":[{"name":"WS-0417","first_seen":")" + ts + R"(","last_seen":")" + ts +
                         R"("}],"project_history":[{"name":"ledger","branch":"","first_seen":")" + ts +
                         R"(","last_seen":")" + ts + R"("},{"name":"tools","branch":"","first_seen":")" + ts +
                         R"(","last_seen":")" + ts +
                         R"("},{"name":"full","branch":"dev","first_seen":"f","last_seen":"l"}]})");

  // An existing record is never touched.
  auto mtime = fs::last_write_time(agent("alpha") / "info.json");
  // A second synthesize returns false, and neither the content nor the modification time of the
  // existing record changes.
  EXPECT_FALSE(synthesize_tracked_info(testing::id_name("alpha")));
  EXPECT_EQ(testing::read_file(agent("alpha") / "info.json"), written);
  EXPECT_EQ(fs::last_write_time(agent("alpha") / "info.json"), mtime);
}

// alpha has no perch at all; beta has a perch with an empty history; neither gives a project, so
// the key is left out rather than written as null.
TEST_F(MigrateTest, RecordWithoutPerchOrProjectsHasNoProjectName) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("beta")));
  write_file(home_.home() / "kivery" / "beta" / "info.json", R"({"project_history":[]})");
  for (const char* id : {"alpha", "beta"}) {
    ASSERT_TRUE(synthesize_tracked_info(testing::id_name(id)));
    std::string text = testing::read_file(agent(id) / "info.json");
    EXPECT_THAT(text, ::testing::Not(HasSubstr("last_project_name"))) << id;
    auto info = TrackedAgentInfo::parse(text);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->last_started.empty());
    EXPECT_TRUE(info->project_history.empty());
    ASSERT_EQ(info->machine_history.size(), 1u);
    // Without a perch, last_started and the machine entry's first_seen still come out equal and
    // non-empty.
    EXPECT_EQ(info->machine_history[0].first_seen, info->last_started);
  }
}

}  // namespace
}  // namespace kiv
