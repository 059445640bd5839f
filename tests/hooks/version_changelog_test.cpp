/*
 * Tests the version-change reminder. It covers parsing changelog release headings and sections,
 * choosing the sections and step count between two versions, and building the block text given to
 * the session. It also covers reading and writing the last-seen-version sentinel, and the full
 * flow through the binary's hook-prompt and version-remind commands. Parsing and block building
 * are tested on literal strings. The sentinel and spool tests use a test home with one live perch,
 * ada, whose spool receives the announcement. Tests fix the running version with
 * QOR_OVERRIDE_PKG_VERSION and point CLAUDE_PLUGIN_ROOT at a folder holding the changelog.
 */
#include "hooks/version_changelog.hpp"

#include <gmock/gmock.h>

#include "base/package_version.hpp"
#include "hooks/primer.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/hook_support.hpp"
#include "transport/hook_output.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;
using V = Version;

// ---- The changelog --------------------------------------------------------------

TEST(ChangelogTest, ReleaseHeadings) {
  struct Case {
    std::string line;
    std::optional<ChangelogHeading> heading;
  };
  // Only "## [X.Y.Z] - NNNN-NN-NN" is a release heading. A leading BOM, trailing spaces and a
  // trailing CR are allowed, and the date is checked for its shape only. Other heading levels, a
  // leading space, a missing or extra part, a pre-release or two-part version, spaces inside the
  // brackets, and link-reference lines all give nullopt.
  const Case cases[] = {
      {"## [1.10.10] - 2026-05-16", ChangelogHeading{V{1, 10, 10}, "2026-05-16"}},
      {"## [0.9.3] - 2025-12-01", ChangelogHeading{V{0, 9, 3}, "2025-12-01"}},
      {"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", ChangelogHeading{V{1, 10, 10}, "2026-05-16"}},
      {"## [1.10.10] - 2026-05-16  ", ChangelogHeading{V{1, 10, 10}, "2026-05-16"}},
      {"## [1.10.10] - 2026-05-16\r", ChangelogHeading{V{1, 10, 10}, "2026-05-16"}},
      {"## [1.10.10] - 9999-99-99", ChangelogHeading{V{1, 10, 10}, "9999-99-99"}},  // the shape only
      {"# [1.10.10] - 2026-05-16", std::nullopt},
      {"### [1.10.10] - 2026-05-16", std::nullopt},
      {" ## [1.10.10] - 2026-05-16", std::nullopt},
      {"## [1.10.10]", std::nullopt},
      {"## ", std::nullopt},
      {"## [1.10.10] - 2026/05/16", std::nullopt},
      {"## [Unreleased]", std::nullopt},
      {"## [1.10.10] - 2026-05-16 (yanked)", std::nullopt},
      {"## [1.10.10-rc1] - 2026-05-16", std::nullopt},
      {"## [1.10] - 2026-05-16", std::nullopt},
      {"## [1] - 2026-05-16", std::nullopt},
      {"## [ 1.10.10 ] - 2026-05-16", std::nullopt},
      {"## [1.10.10] -2026-05-16", std::nullopt},
      {"## [1.10.10 - 2026-05-16", std::nullopt},
      {"[1.10.10]: https://example.invalid/compare/v1.10.9...v1.10.10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_h2(c.line), c.heading) << c.line;
}

TEST(ChangelogTest, EntriesInFileOrderWithTheirBodies) {
  // The text mixes CRLF and LF, starts with a BOM and has Unreleased sections. Anything before the
  // first release heading belongs to no entry, so "- soon" is dropped.
  const auto entries = parse_changelog(
      "\xEF\xBB\xBF# Changelog\r\n\r\n## [Unreleased]\r\n- soon\r\n"
      "## [1.10.10] - 2026-05-16\r\n- ten\r\n## [1.10.9] - 2026-05-15\n\n- nine\n### BTS\n## [Unreleased]\n\n"
      "## [1.10.5] - 2026-05-01\n- five");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].version, (V{1, 10, 10}));
  EXPECT_EQ(entries[0].date, "2026-05-16");
  EXPECT_EQ(entries[0].body, "- ten");
  EXPECT_EQ(entries[1].version, (V{1, 10, 9}));
  // A body runs until the next release heading. 1.10.9's body therefore keeps its ### line and the
  // later Unreleased heading, and its blank lines stay as empty lines joined by newlines.
  EXPECT_EQ(entries[1].body, "\n- nine\n### BTS\n## [Unreleased]\n");
  EXPECT_EQ(entries[2].body, "- five");

  const auto two = parse_changelog(
      "## [1.0.0] - 2026-01-01\n\n- Bullet one\n- Bullet two\n\n## [0.9.0] - 2025-12-01\n- older\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].body, "\n- Bullet one\n- Bullet two\n");
  EXPECT_EQ(two[1].body, "- older");
  // A text with no release heading gives no entries.
  EXPECT_TRUE(parse_changelog("# Changelog\nnothing released\n").empty());
}

// The plugin carries the project's changelog: a release without its section
// would give the version reminder nothing to show.
TEST(ChangelogTest, TheShippedChangelogOpensWithThisVersion) {
  // KIV_SOURCE_DIR points at the source tree. The first entry there must be this build's package
  // version and must have at least one ### subsection.
  const auto entries = parse_changelog(read_file(std::filesystem::path(KIV_SOURCE_DIR) / "CHANGELOG.md"));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().version, parse_version(package_version()));
  EXPECT_THAT(entries.front().body, HasSubstr("### "));
}

TEST(ChangelogTest, SectionsBetweenOldestFirst) {
  const auto entries = parse_changelog(
      "## [1.10.8] - 2026-05-08\n## [1.10.7] - 2026-05-07\n## [1.10.6] - 2026-05-06\n## [1.10.5] - 2026-05-05\n");
  const auto versions = [](const std::vector<const ChangelogEntry*>& kept) {
    std::vector<Version> out;
    for (const ChangelogEntry* e : kept) out.push_back(e->version);
    return out;
  };
  // The range excludes the old version and includes the new one. Results come oldest first, though
  // the file lists newest first: (1.10.5, 1.10.7] gives 1.10.6 then 1.10.7.
  EXPECT_EQ(versions(sections_between(entries, V{1, 10, 5}, V{1, 10, 7})), (std::vector<V>{{1, 10, 6}, {1, 10, 7}}));
  EXPECT_EQ(versions(sections_between(entries, V{0, 0, 0}, V{9, 0, 0})).size(), 4u);
  // Equal or reversed bounds give an empty range.
  EXPECT_TRUE(sections_between(entries, V{1, 10, 7}, V{1, 10, 7}).empty());
  EXPECT_TRUE(sections_between(entries, V{1, 10, 8}, V{1, 10, 5}).empty());
}

TEST(ChangelogTest, StepCounts) {
  const auto entries = parse_changelog(
      "## [1.12.0] - 2026-06-01\n## [1.11.2] - 2026-05-20\n## [1.11.1] - 2026-05-19\n## [1.10.9] - 2026-05-15\n");
  struct Case {
    bool resolved;
    const char* old_version;
    const char* new_version;
    std::uint64_t steps;
  };
  // Resolved counts are headings inside (old, new]. For 1.10.9 to 1.12.0, those are 1.11.1, 1.11.2
  // and 1.12.0, which makes 3. Unresolved counts use the minor numbers only: 14 - 10 gives 4.
  const Case cases[] = {
      {true, "1.10.9", "1.12.0", 3},   // every heading in range, patches too
      {true, "1.11.1", "1.11.2", 1},
      {true, "1.12.0", "1.10.9", 1},   // a downgrade: an empty range, raised to 1
      {true, "1.12.5", "1.12.9", 1},   // neither has a heading
      {true, "1.0.99999999999", "1.12.0", 4},  // no 32-bit form counts as 0.0.0
      {false, "1.10.5", "1.14.0", 4},  // the minor numbers' distance
      {false, "1.10.5", "1.10.9", 1},  // a patch change gives 0, raised
      {false, "1.10.5", "2.0.0", 1},   // another major number
      {false, "1.14.0", "1.10.5", 1},
  };
  // A null pointer stands for a changelog that could not be read.
  for (const Case& c : cases)
    EXPECT_EQ(changelog_step_count(c.resolved ? &entries : nullptr, c.old_version, c.new_version), c.steps)
        << c.old_version << " -> " << c.new_version << (c.resolved ? " resolved" : "");
}

// ---- The block ------------------------------------------------------------------

TEST(ChangelogBlockTest, TheResolvedBlock) {
  // With one step, the example question has no "(N versions)" suffix. No "{}" placeholder may be
  // left unfilled in the text.
  const std::string block = build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true);
  EXPECT_TRUE(block.starts_with(
      "<qor-version-changelog>\n  <old>1.10.9</old>\n  <new>1.10.10</new>\n  <old_date>2026-05-15</old_date>\n"
      "  <new_date>2026-05-16</new_date>\n  <step_count>1</step_count>\n"
      "  <changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n  <instructions>\n"
      "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this QOR plugin "
      "update.\n\n"))
      << block;
  EXPECT_TRUE(block.ends_with(
      "before this prompt.\n  </instructions>\n</qor-version-changelog>"));
  EXPECT_THAT(block, HasSubstr("e.g. \"QOR plugin updated v1.10.9 → v1.10.10. Print changelog?\" (released "
                               "2026-05-15 → released 2026-05-16)."));
  for (const char* part : {"\"Yes, full changelog\"", "\"Yes, highlights only\"", "\"Skip\"", "Do NOT draw from",
                           "### BTS", "read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md", "1.10.9 < version <= 1.10.10"})
    EXPECT_THAT(block, HasSubstr(part));
  EXPECT_THAT(block, Not(HasSubstr("versions)")));
  EXPECT_THAT(block, Not(HasSubstr("{}")));
  EXPECT_EQ(testing::count_of(block, "\n\n"), 8u);  // nine paragraphs

  // With five steps, the suffix reads "(5 versions)". A missing old date leaves its tag empty
  // rather than dropping it.
  const std::string five = build_block_reason("1.10.5", "1.10.10", std::nullopt, "2026-05-16", 5, true);
  EXPECT_THAT(five, HasSubstr("<step_count>5</step_count>"));
  EXPECT_THAT(five, HasSubstr("QOR plugin updated v1.10.5 → v1.10.10 (5 versions). Print changelog?\"."));
  EXPECT_THAT(five, HasSubstr("<old_date></old_date>"));
  // The block prints the step count it is given, and 0 is not raised.
  EXPECT_THAT(build_block_reason("1.0.0", "1.0.1", {}, {}, 0, true), HasSubstr("<step_count>0</step_count>"));
}

TEST(ChangelogBlockTest, TheDegradedBlockNeverSendsClaudeToTheFile) {
  // Without a resolved changelog, the path tag reads NOT_RESOLVED, both dates are empty and the
  // session is told not to read the file. The same three answer choices and nine paragraphs
  // remain.
  const std::string block = build_block_reason("1.10.9", "1.11.0", std::nullopt, std::nullopt, 1, false);
  for (const char* part :
       {"<changelog_path>NOT_RESOLVED</changelog_path>", "<old_date></old_date>", "<new_date></new_date>",
        "not available", "Do NOT attempt to read", "\"Yes, full changelog\"", "\"Yes, highlights only\"", "\"Skip\"",
        "\"QOR plugin updated v1.10.9 → v1.11.0. Detailed changelog not available right now.\""})
    EXPECT_THAT(block, HasSubstr(part));
  EXPECT_THAT(block, Not(HasSubstr("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md")));
  EXPECT_EQ(testing::count_of(block, "\n\n"), 8u);
}

// ---- The sentinel and the check ---------------------------------------------------

class VersionCheckTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path sentinel = home.home() / "last-seen-version.json";
  // One live perch whose session is s-ada. The version announcement lands in its spool.
  fs::path ada = testing::write_perch(home, {.id = "ada", .state = "live", .session_id = "s-ada"});

  // A perch with no spool yet yields an empty list instead of an error.
  std::vector<SpooledMessage> spooled() {
    if (!spool_exists_at(ada)) return {};
    return peek_all_at(ada).value();
  }

  // The check as a hook makes it: the first run here records the version
  // and has nothing to announce.
  static bool prompt_from_sentinel(std::string_view self_id) {
    const auto last = read_sentinel();
    if (!last) {
      (void)write_sentinel(current_version());
      return true;
    }
    return version_prompt(testing::perch_id(self_id), *last);
  }
};

TEST_F(VersionCheckTest, OnlyAPlainVersionReadsFromTheSentinel) {
  EXPECT_EQ(read_sentinel(), std::nullopt);  // missing
  // Only an object whose "version" is a string of three numeric parts is read. Other keys are
  // ignored, and every other shape reads as nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"not json", std::nullopt},
      {R"({"other":"1.10.10"})", std::nullopt},
      {R"({"version":"1.10"})", std::nullopt},
      {R"({"version":"abc"})", std::nullopt},
      {R"({"version":"1.10.10-rc1"})", std::nullopt},
      {R"({"version":"1.10.10.10"})", std::nullopt},
      {R"({"version":""})", std::nullopt},
      {R"x({"version":"$(touch x)"})x", std::nullopt},
      {R"({"version":11010})", std::nullopt},
      {R"({"version":"1.10.10"})", "1.10.10"},
      {R"({"other":1,"version":"1.10.10"})", "1.10.10"},
  };
  for (const auto& [text, version] : cases) {
    write_file(sentinel, text);
    EXPECT_EQ(read_sentinel(), version) << text;
  }
  ASSERT_TRUE(write_sentinel("2.3.4"));
  // The sentinel is written as compact JSON with only the version key.
  EXPECT_EQ(read_file(sentinel), R"({"version":"2.3.4"})");
  EXPECT_EQ(read_sentinel(), "2.3.4");
  // No .tmp file is left in the home after the write.
  for (const auto& entry : fs::directory_iterator(home.home()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(VersionCheckTest, AChangeIsOfferedOnceAfterTheFirstRun) {
  testing::ScopedEnv version("QOR_OVERRIDE_PKG_VERSION", "1.10.10");
  EXPECT_TRUE(prompt_from_sentinel("ada"));  // the first run records the version
  EXPECT_EQ(read_sentinel(), "1.10.10");
  // A second run at the same version offers nothing and spools nothing.
  EXPECT_TRUE(prompt_from_sentinel("ada"));
  EXPECT_TRUE(spooled().empty());

  ASSERT_TRUE(write_sentinel("1.10.9"));
  // After a roll-back to 1.10.9, the next run spools one block and moves the sentinel to the
  // running version. The run after that is quiet again.
  EXPECT_FALSE(prompt_from_sentinel("ada"));
  EXPECT_EQ(read_sentinel(), "1.10.10");
  EXPECT_TRUE(prompt_from_sentinel("ada"));
  const auto messages = spooled();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from_id, "version-change");
  // No changelog here: the degraded block, the step estimated from the numbers.
  EXPECT_EQ(messages[0].body, build_block_reason("1.10.9", "1.10.10", std::nullopt, std::nullopt, 1, false));
}

// A dev build offers nothing and leaves the recorded 1.10.9 unchanged, so a later plain version
// can still be compared against it.
TEST_F(VersionCheckTest, AVersionThatIsNotPlainIsNeverAnnounced) {
  ASSERT_TRUE(write_sentinel("1.10.9"));
  testing::ScopedEnv version("QOR_OVERRIDE_PKG_VERSION", "1.11.0-dev");
  EXPECT_TRUE(prompt_from_sentinel("ada"));
  EXPECT_EQ(read_sentinel(), "1.10.9");
  EXPECT_TRUE(spooled().empty());
}

TEST_F(VersionCheckTest, TheChangelogGivesTheDatesAndTheSteps) {
  testing::TempDir plugin;
  write_file(plugin.path() / "CHANGELOG.md",
             "# Changelog\n\n## [1.12.0] - 2026-06-01\n- new\n## [1.11.5] - 2026-05-25\n- fix\n"
             "## [1.11.0] - 2026-05-20\n- old\n");
  testing::ScopedEnv root("CLAUDE_PLUGIN_ROOT", plugin.path().string());
  testing::ScopedEnv version("QOR_OVERRIDE_PKG_VERSION", "1.12.0");
  ASSERT_TRUE(write_sentinel("1.11.0"));
  EXPECT_FALSE(prompt_from_sentinel("ada"));
  const auto messages = spooled();
  ASSERT_EQ(messages.size(), 1u);
  // Two steps, because (1.11.0, 1.12.0] holds 1.11.5 and 1.12.0. The dates come from the 1.11.0
  // and 1.12.0 headings.
  EXPECT_EQ(messages[0].body, build_block_reason("1.11.0", "1.12.0", "2026-05-20", "2026-06-01", 2, true));

  // A folder of that name is no changelog.
  testing::TempDir folder;
  // A directory named CHANGELOG.md does not resolve, so the reminder falls back to the degraded
  // block.
  fs::create_directories(folder.path() / "CHANGELOG.md");
  testing::ScopedEnv other("CLAUDE_PLUGIN_ROOT", folder.path().string());
  EXPECT_EQ(resolve_changelog_path(), std::nullopt);
  EXPECT_EQ(read_changelog(), std::nullopt);
}

// ---- Through the binary -------------------------------------------------------------

using VersionHookTest = testing::HookTest;

TEST_F(VersionHookTest, VersionRemindRollsTheSentinelBack) {
  fs::remove(version_sentinel);
  // An invalid old version fails with exit code 1 and writes no sentinel.
  testing::RunResult bad = home.run({"version-remind", "not-a-version"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "error: <old version> must match X.Y.Z semver\n");
  EXPECT_FALSE(fs::exists(version_sentinel));

  // A valid old version is written as the sentinel, silently.
  testing::RunResult good = home.run({"version-remind", "1.10.9"});
  EXPECT_EQ(good.exit_code, 0);
  EXPECT_EQ(good.out + good.err, "");
  EXPECT_EQ(read_file(version_sentinel), R"({"version":"1.10.9"})");
}

TEST_F(VersionHookTest, ThePrimerOnceThenOneChangelogBlockAfterARollBack) {
  testing::write_perch(home, {.id = "ada", .state = "live", .session_id = "s-ada"});
  testing::TempDir plugin;
  write_file(plugin.path() / "CHANGELOG.md",
             "# Changelog\n## [1.11.24] - 2026-06-01\n- now\n## [1.11.0] - 2026-05-20\n- then\n"
             "## [1.10.10] - 2026-05-16\n- before\n## [1.10.9] - 2026-05-15\n- long ago\n");
  const platform::EnvList plugin_env{{"CLAUDE_PLUGIN_ROOT", plugin.path().string()}};
  const auto prompt = [&](const std::string& session) {
    return hook("hook-prompt", testing::hook_json(session, "UserPromptSubmit", R"("prompt":"hi")"), plugin_env);
  };
  fs::remove(version_sentinel);

  // Neither an agent's session nor the summarizer's run takes the primer.
  EXPECT_EQ(hook("hook-prompt",
                 testing::hook_json("s-ada", "UserPromptSubmit", R"("prompt":"hi","agent_id":"a1","agent_type":"x")"))
                .out,
            "");
  EXPECT_EQ(hook("hook-prompt", testing::hook_json("s-ada", "UserPromptSubmit", R"("prompt":"hi")"),
                 {{"KIV_ECHO_COMMUNE", "1"}})
                .out,
            "");
  EXPECT_FALSE(fs::exists(version_sentinel));

  // A session with no Self gets the primer, and this run also records the running version, which
  // is 1.11.24 here.
  testing::RunResult first = prompt("s-new");  // a session without a Self
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(context_of(first, "UserPromptSubmit"), build_primer_body());
  EXPECT_EQ(read_file(version_sentinel), R"({"version":"1.11.24"})");
  // The primer comes once: ada's next prompt gets nothing.
  EXPECT_EQ(prompt("s-ada").out, "");

  ASSERT_EQ(home.run({"version-remind", "1.10.9"}).exit_code, 0);
  testing::RunResult announced = prompt("s-ada");
  // Three steps, because (1.10.9, 1.11.24] holds 1.10.10, 1.11.0 and 1.11.24. The dates come from
  // the 1.10.9 and 1.11.24 headings.
  const std::string block = build_block_reason("1.10.9", "1.11.24", "2026-05-15", "2026-06-01", 3, true);
  EXPECT_EQ(context_of(announced, "UserPromptSubmit"), format_kiv_messages({{"version-change", block}}));
  // The block is announced once, and the sentinel is back at the running version.
  EXPECT_EQ(prompt("s-ada").out, "");
  EXPECT_EQ(read_file(version_sentinel), R"({"version":"1.11.24"})");
}

}  // namespace
}  // namespace kiv
