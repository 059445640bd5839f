/*
 * Checks build_current_context_blocks, which renders alpha's stored live context and, when a
 * project is known, its project context as labelled blocks. Each block is given a fallback line
 * when its file is missing, and precedence marker lines are removed. It also covers
 * resolve_self_project_stamp and read_legacy_perch_project, which name the project from the
 * agent's perch record or, lacking one, from the current folder, and never treat the psyche folder
 * as a project. The fixture helpers point at alpha's files in its agent and project worktrees.
 */
#include "context/context_blocks.hpp"

#include <gmock/gmock.h>

#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/tracked.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string LIVE_HEADER = "CURRENT_LIVE_CONTEXT:\n";
// Fallback lines shown when no live file, or no project file, exists yet.
const std::string NO_LIVE = "(none \u2014 first commune)";
const std::string NO_PROJECT = "(none \u2014 first commune in project)";

class ContextBlocksTest : public testing::StoreTest {
 protected:
  const AgentId alpha_ = testing::agent_id("alpha");
  fs::path live_file() { return agent_worktree_path(testing::id_name("alpha")).value() / "live_context.md"; }
  fs::path project_file(const std::string& project) { return project_worktree_path(project).value() / "alpha.md"; }
  // Replaces alpha's perch record with raw text, which lets the tests feed it malformed or legacy
  // content.
  void write_record_text(const std::string& text) { write_file(info_file(testing::id_name("alpha")).value(), text); }

  fs::path repo_ = dir_.path() / "ledger-tools";
};

TEST_F(ContextBlocksTest, LiveAndProjectBlocksFromTheStore) {
  testing::make_work_repo(repo_);
  testing::write_self_record("alpha", repo_);
  // The separator and header that come between the live block and the project block.
  const std::string block = "\n\nCURRENT_PROJECT_CONTEXT (name=ledger-tools):\n";
  // Nothing stored yet: both fallbacks.
  EXPECT_EQ(build_current_context_blocks(alpha_), LIVE_HEADER + NO_LIVE + block + NO_PROJECT);

  struct Row {
    const char* name;
    std::optional<std::string> live, project;
    std::string expected;
  };
  // An empty file yields an empty block, not the fallback. A marker line is dropped whether it
  // comes first or right after front matter. The rest of the text, trailing newline included, is
  // kept as stored.
  const Row rows[] = {
      {"one_line", "one line\n", std::nullopt, LIVE_HEADER + "one line\n" + block + NO_PROJECT},
      {"empty_file", "", std::nullopt, LIVE_HEADER + block + NO_PROJECT},
      {"front_matter_and_marker", "---\nmachine: m\nproject: p\n---\n<!-- qor:source=direct qor:routed_at=T -->\nbody",
       std::nullopt, LIVE_HEADER + "---\nmachine: m\nproject: p\n---\nbody" + block + NO_PROJECT},
      {"both", "<!-- qor:source=llm qor:routed_at=T -->\nlive", "<!-- qor:source=direct qor:routed_at=T -->\nproj\n",
       LIVE_HEADER + "live" + block + "proj\n"},
  };
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  ASSERT_TRUE(ensure_project_worktree("ledger-tools"));
  for (const Row& row : rows) {
    // Each row starts with neither file present, so no earlier row's text can leak into it.
    fs::remove(live_file());
    fs::remove(project_file("ledger-tools"));
    if (row.live) write_file(live_file(), *row.live);
    if (row.project) write_file(project_file("ledger-tools"), *row.project);
    const std::string text = build_current_context_blocks(alpha_);
    EXPECT_EQ(text, row.expected) << row.name;
    EXPECT_THAT(text, Not(HasSubstr("<!-- qor:source="))) << row.name;
  }
  // The header names the same project as the Self's stamp.
  EXPECT_EQ(resolve_self_project_stamp(alpha_).project, "ledger-tools");
}

TEST_F(ContextBlocksTest, WithoutARecordTheCurrentFolderNamesTheProject) {
  testing::make_work_repo(repo_);
  fs::create_directories(repo_ / "sub");
  // With no perch record, the project is named after repo_, even when the current folder is a
  // subfolder of it.
  testing::ScopedCwd in_sub(repo_ / "sub");
  EXPECT_EQ(build_current_context_blocks(alpha_),
            LIVE_HEADER + NO_LIVE + "\n\nCURRENT_PROJECT_CONTEXT (name=ledger-tools):\n" + NO_PROJECT);
  EXPECT_EQ(resolve_self_project_stamp(alpha_).project, "ledger-tools");
}

TEST_F(ContextBlocksTest, ThePsycheFolderIsNeverAProject) {
  const fs::path psyche = psyche_dir().value();
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));  // the psyche folder becomes a repository's folder
  testing::write_self_record("alpha", psyche);
  // A record that points at the psyche folder must not give the header a "tracked" project name.
  EXPECT_THAT(build_current_context_blocks(alpha_), Not(HasSubstr("(name=tracked)")));
  fs::remove(info_file(testing::id_name("alpha")).value());
  {
    testing::ScopedCwd in_psyche(psyche);
    // Inside the psyche folder with no record, only the live block is built, and the stamp's
    // project is empty.
    EXPECT_EQ(build_current_context_blocks(alpha_), LIVE_HEADER + NO_LIVE);
    EXPECT_EQ(resolve_self_project_stamp(alpha_).project, "");
  }
  // A real project that happens to be called "tracked" keeps its name.
  const fs::path other = dir_.path() / "tracked";
  testing::make_work_repo(other);
  testing::write_self_record("alpha", other);
  EXPECT_THAT(build_current_context_blocks(alpha_), HasSubstr("(name=tracked)"));
}

TEST_F(ContextBlocksTest, LegacyRecordKeysNameTheStampsProject) {
  const fs::path psyche = psyche_dir().value();
  const fs::path real_tracked = dir_.path() / "tracked";
  testing::make_work_repo(real_tracked);
  const std::string scratch = dir_.path().filename().string();  // the current folder's own name
  struct Row {
    const char* name;
    std::string record;
    std::string project;
  };
  // A legacy "project" value is taken as given, even "tracked" with a real cwd or with no cwd. It
  // falls back to the current folder's name when the value is empty, not a string, or "tracked"
  // with a cwd in the psyche folder, and also when the record isn't JSON at all.
  const Row rows[] = {
      {"project", R"({"project":"billing"})", "billing"},
      {"tracked_real_cwd", R"({"project":"tracked","cwd":")" + real_tracked.string() + R"("})", "tracked"},
      {"tracked_no_cwd", R"({"project":"tracked"})", "tracked"},
      {"tracked_psyche_cwd", R"({"project":"tracked","cwd":")" + psyche.string() + R"("})", scratch},
      {"empty", R"({"project":""})", scratch},
      {"number", R"({"project":7})", scratch},
      {"null", R"({"project":null})", scratch},
      {"not_json", "project: billing", scratch},
  };
  for (const Row& row : rows) {
    write_record_text(row.record);
    EXPECT_EQ(resolve_self_project_stamp(alpha_).project, row.project) << row.name;
  }
  // A cwd that isn't a string is dropped on its own, while the project is still read.
  write_record_text(R"({"project":"billing","cwd":7})");
  auto legacy = read_legacy_perch_project(alpha_);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->first, "billing");
  EXPECT_EQ(legacy->second, std::nullopt);
  // JSON that isn't an object still yields a result, with both parts empty, rather than no result.
  write_record_text("[1]");
  EXPECT_EQ(read_legacy_perch_project(alpha_),
            std::make_optional(std::make_pair(std::optional<std::string>(), std::optional<std::string>())));
}

TEST_F(ContextBlocksTest, AnIdThatIsNoAgentIdReadsNothing) {
  // A file where "../x" would lead must not be read: the readers take an
  // agent id, never text, and the check that makes one refuses "../x".
  write_file(kivery_dir().value().parent_path() / "x" / "info.json", R"({"project":"leaked"})");
  // These fail to compile if any reader could be called with plain text instead of an AgentId.
  static_assert(!std::is_invocable_v<decltype(&read_legacy_perch_project), std::string_view>);
  static_assert(!std::is_invocable_v<decltype(&resolve_self_project_stamp), std::string_view>);
  static_assert(!std::is_invocable_v<decltype(&build_current_context_blocks), std::string_view>);
  EXPECT_FALSE(validate_agent_id("../x"));
}

}  // namespace
}  // namespace kiv
