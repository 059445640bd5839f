/*
 * Tests amend_signoff_result and suppress_drift_result. The first appends a stamped Post-Signoff
 * Amendment section to an agent's live_context.md, commits it in the agent worktree and writes the
 * Self's commune epoch cursor. The second writes an empty marker per agent and project. The
 * fixture makes alice's perch folder, her worktree and a live context ending in blank lines, and
 * the command tests run the binary in a fresh home.
 */
#include "live/amend.hpp"

#include <gmock/gmock.h>

#include "live/context_payload.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/stamp.hpp"
#include "store/tracked.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::count_of;
using testing::git_ok;
using testing::read_file;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The file's own front matter; each amended section carries a block of its own, which the tests
// expect with machine WS-0417, not WS-1.
const std::string HEAD_BLOCK = "---\nmachine: WS-1\nproject: proj\nbranch: main\n---\n";

class AmendTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    fs::create_directories(perch_dir(testing::id_name("alice")).value());  // the Self's perch, where its cursor lives
    ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alice")));
    write_file(live_file(), HEAD_BLOCK + "initial body\n\n\n");
  }
  fs::path agent() { return agent_worktree_path(testing::id_name("alice")).value(); }
  fs::path live_file() { return agent() / "live_context.md"; }
};

TEST_F(AmendTest, AppendsAStampedSectionAndCommitsIt) {
  auto amended = amend_signoff_result("alice", "  amendment body\n");
  ASSERT_TRUE(amended) << amended.error();
  EXPECT_TRUE(amended->amended);
  const std::string text = read_file(live_file());
  // The body's trailing blank lines are cut to one before the section is added, and the message's
  // leading spaces are trimmed.
  EXPECT_THAT(text, StartsWith(HEAD_BLOCK + "initial body\n\n## Post-Signoff Amendment ("));
  EXPECT_EQ(count_of(text, "## Post-Signoff Amendment ("), 1u);
  const std::string section = text.substr(text.find("## Post-Signoff Amendment ("));
  EXPECT_THAT(section, ::testing::MatchesRegex("## Post-Signoff Amendment \\([0-9T:-]+[+-][0-9]{2}:[0-9]{2}\\)\n"
                                               "---\nmachine: WS-0417\nproject: [^\n]+\n(.*\n)?---\n"
                                               "amendment body\n"));
  EXPECT_EQ(git_ok(agent(), {"log", "-1", "--format=%s"}), "amend-signoff: alice live_context \u2014 amendment body");
  EXPECT_EQ(git_ok(agent(), {"status", "--porcelain"}), "");
  // The cursor is a count of epoch seconds; the check asks only that it is later than 1700000000.
  auto cursor = read_file(last_commune_epoch_path(testing::perch_id("alice")).value());
  EXPECT_GT(std::stoll(cursor), 1700000000);

  // A second amendment adds a second section after the first and leaves the head and body as they
  // were.
  ASSERT_TRUE(amend_signoff_result("alice", "second amendment"));
  const std::string twice = read_file(live_file());
  EXPECT_EQ(count_of(twice, "## Post-Signoff Amendment ("), 2u);
  EXPECT_THAT(twice, HasSubstr("\namendment body\n"));
  EXPECT_THAT(twice, HasSubstr("\nsecond amendment\n"));
  EXPECT_THAT(twice, StartsWith(HEAD_BLOCK + "initial body\n"));
}

TEST_F(AmendTest, RefusesBeforeWriting) {
  struct Row {
    std::string id, message, error;
  };
  // The message is checked before the id, so "../x" with no message reports the empty body. An id
  // that fails the format reports INVALID_ID, and bob, who has nothing stored, reports NO-CONTEXT.
  const Row rows[] = {
      {"alice", "", "empty amendment body"},
      {"alice", " \n\t ", "empty amendment body"},
      {"../x", "", "empty amendment body"},
      {"../x", "note", "INVALID_ID:../x"},
      {"", "note", "INVALID_ID:"},
      {"bob", "note", "NO-CONTEXT:bob (nothing to amend \u2014 no stored context)"},
  };
  const std::string before = read_file(live_file());
  for (const Row& row : rows) {
    auto r = amend_signoff_result(row.id, row.message);
    ASSERT_FALSE(r) << row.id;
    EXPECT_EQ(r.error(), row.error);
  }
  // No refusal writes the live context or the cursor.
  EXPECT_EQ(read_file(live_file()), before);
  EXPECT_FALSE(fs::exists(last_commune_epoch_path(testing::perch_id("alice")).value()));
}

TEST_F(AmendTest, ReplacesTheFileWhole) {
  const fs::path link = dir_.path() / "old-context";
  fs::create_hard_link(live_file(), link);
  ASSERT_TRUE(amend_signoff_result("alice", "note"));
  // The hard link keeps the old text, so the amend puts a new file at the path instead of writing
  // into the existing one.
  EXPECT_EQ(read_file(link), HEAD_BLOCK + "initial body\n\n\n");
}

TEST_F(AmendTest, SuppressDriftWritesAnEmptyMarker) {
  fs::remove_all(home_.home() / "suppressions");
  for (int i = 0; i < 2; ++i) {
    // Run twice to show a second suppression leaves the marker as it was, present and empty, under
    // <agent>__<project>.marker.
    ASSERT_TRUE(suppress_drift_result("alice", "proj"));
    EXPECT_TRUE(is_suppressed(testing::agent_id("alice"), "proj"));
    EXPECT_TRUE(fs::is_empty(home_.home() / "suppressions" / "alice__proj.marker"));
  }
  fs::remove_all(home_.home() / "suppressions");
  const std::pair<std::string, std::string> refused[] = {
      {"", "proj"}, {"alice", ""}, {"alice", "foo/bar"}, {"alice", "a b"}, {"../etc", "proj"},
  };
  for (const auto& [id, project] : refused) {
    auto r = suppress_drift_result(id, project);
    ASSERT_FALSE(r) << id << " " << project;
    EXPECT_THAT(r.error(), StartsWith("INVALID_ID:"));
  }
  // An empty id or project, a slash, a space or a path step are all refused before the
  // suppressions folder is made.
  EXPECT_FALSE(fs::exists(home_.home() / "suppressions"));
}

TEST(AmendCommandTest, AmendsThroughTheBinary) {
  testing::KivHome home;
  const fs::path repo = home.root() / "proj";
  testing::make_work_repo(repo);
  fs::path live;
  {
    auto env = home.activate();
    ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alice")));
    live = agent_worktree_path(testing::id_name("alice")).value() / "live_context.md";
    write_file(live, HEAD_BLOCK + "initial body\n");
  }
  // Words after the id are joined with spaces into the message.
  auto r = home.run({"live", "amend-signoff", "alice", "first", "amendment"}, {.cwd = repo});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\x1b[36m\u2714 AMENDED:alice\x1b[0m\n");
  EXPECT_THAT(read_file(live), StartsWith(HEAD_BLOCK + "initial body\n\n## Post-Signoff Amendment ("));
  EXPECT_THAT(read_file(live), ::testing::EndsWith("---\nfirst amendment\n"));
  EXPECT_EQ(git_ok(live.parent_path(), {"log", "-1", "--format=%s"}),
            "amend-signoff: alice live_context \u2014 first amendment");

  // With no words after the id the command exits 1 with the empty-body error.
  auto empty = home.run({"live", "amend-signoff", "alice"}, {.cwd = repo});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "empty amendment body\n");
}

TEST(AmendCommandTest, WithoutGitTheCommitWarningPrintsOnce) {
  testing::KivHome home;
  const fs::path live = home.home() / "psyches" / "tracked" / "agents" / "alice" / "live_context.md";
  write_file(live, "body\n");
  const fs::path empty_bin = home.root() / "empty-bin";
  fs::create_directories(empty_bin);
  // PATH names an empty folder, so git cannot be found; the amendment is still written and the run
  // exits 0.
  auto r = home.run({"live", "amend-signoff", "alice", "note"}, {.env = {{"PATH", empty_bin.string()}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The warning is counted so that a second git failure in the same run would show it was not
  // silenced.
  EXPECT_EQ(count_of(r.err, "WARNING: tracked commit failed for alice: "), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("WARNING: tracked commit failed for alice: git unavailable \u2014 tracked-dir not "
                               "versioned (payload still on disk; further failures silenced)\n"));
  EXPECT_THAT(read_file(live), ::testing::EndsWith("---\nnote\n"));
}

}  // namespace
}  // namespace kiv
