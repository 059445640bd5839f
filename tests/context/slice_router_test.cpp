/*
 * Checks routing an agent's output into two slices. The <live-context> text goes to
 * live_context.md in the agent's worktree, and the <project-context> text goes to the agent's file
 * in its project's worktree; each is written under a precedence marker and committed. The route
 * guard can hold back an "llm" live write soon after a "direct" one, with its window read from a
 * project setting. Further tests cover the marker-free routers, the SliceWriteState each slice
 * reports, whole-file replacement, and two writer processes started through a test probe.
 */
#include "context/slice_router.hpp"

#include <unistd.h>

#include <gmock/gmock.h>

#include "base/time.hpp"
#include "context/precedence.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "store/tracked.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/probes.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::git_ok;
using testing::read_file;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using State = SliceWriteState;
using namespace std::chrono_literals;

// Routes `count` live slices of 200,000 copies of one character, "direct".
KIV_TEST_PROBE("route-many") {
  // The args are the agent name, the fill character and the count. Each writer's text is one
  // repeated letter, so any interleaving of two writers would show as a mixed file.
  const std::string body = "<live-context>" + std::string(200000, args.at(1).at(0)) + "</live-context>";
  for (int i = 0; i < std::stoi(args.at(2)); ++i)
    if (route_two_slice_with_precedence(testing::agent_id(args.at(0)), body, "commune", "many", "direct").live !=
        State::written())
      return 1;
  return 0;
}

// The file's marker (which must be its first line) and the text after it.
std::pair<PrecedenceMarker, std::string> split_marker(const std::string& file) {
  // With no newline, the whole file is the marker line and the rest is empty; a missing marker
  // fails the current test and yields an empty marker.
  auto nl = file.find('\n');
  auto marker = parse_precedence_marker_line(file.substr(0, nl));
  EXPECT_TRUE(marker.has_value()) << file;
  return {marker.value_or(PrecedenceMarker{}), nl == std::string::npos ? "" : file.substr(nl + 1)};
}

class SliceRouterTest : public testing::StoreTest {
 protected:
  // Each test starts with a work repository named ledger-tools and a perch record for alpha
  // pointing at it, which is where the project slice's project name comes from.
  void SetUp() override {
    testing::make_work_repo(repo_);
    testing::write_self_record("alpha", repo_);
  }
  fs::path agent() { return agent_worktree_path(testing::id_name("alpha")).value(); }
  fs::path project() { return project_worktree_path("ledger-tools").value(); }
  fs::path live_file() { return agent() / "live_context.md"; }
  fs::path project_file() { return project() / "alpha.md"; }
  // Counts the commits reachable from HEAD, used to see whether a route added one.
  int commits(const fs::path& worktree) { return std::stoi(git_ok(worktree, {"rev-list", "--count", "HEAD"})); }
  RouteOutcome route(const std::string& body, std::string_view source) {
    // The summary's first line is what follows the em dash in commit subjects.
    return route_two_slice_with_precedence(alpha_, body, "commune-inbound", "first line\nsecond", source);
  }

  fs::path repo_ = dir_.path() / "ledger-tools";
  const AgentId alpha_ = testing::agent_id("alpha");
};

TEST_F(SliceRouterTest, BothSlicesAreWrittenUnderTheirMarkersAndCommitted) {
  // Taken before routing, so the marker's time can be bounded between this and a reading taken
  // afterwards.
  const std::int64_t before = platform::unix_now();
  ::testing::internal::CaptureStderr();
  RouteOutcome out = route("<live-context>\nLIVE BODY\n</live-context>\n<project-context>PROJECT BODY</project-context>",
                           "direct");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, (RouteOutcome{State::written(), State::written()}));
  // Each file holds the marker line, then the slice with the newlines around it inside its tags
  // trimmed.
  for (const auto& [file, text] : {std::pair{live_file(), "LIVE BODY"}, std::pair{project_file(), "PROJECT BODY"}}) {
    auto [marker, rest] = split_marker(read_file(file));
    EXPECT_EQ(marker.source, "direct");
    auto routed = parse_rfc3339(marker.routed_at);
    ASSERT_TRUE(routed);
    EXPECT_GE(*routed, before);
    EXPECT_LE(*routed, platform::unix_now());
    EXPECT_THAT(marker.routed_at, ::testing::EndsWith("Z"));
    EXPECT_EQ(rest, text);
  }
  // Subjects read "<reason>: <agent> <slice> — <first line of summary>", and no change is left
  // uncommitted.
  EXPECT_EQ(git_ok(agent(), {"log", "-1", "--format=%s"}), "commune-inbound: alpha live_context \u2014 first line");
  EXPECT_EQ(git_ok(project(), {"log", "-1", "--format=%s"}),
            "commune-inbound: alpha project_context \u2014 first line");
  EXPECT_EQ(git_ok(agent(), {"status", "--porcelain"}), "");
  // A direct write logs that it proceeds without consulting any existing marker.
  EXPECT_THAT(err, HasSubstr("[ROUTE-GUARD] decision=PROCEED for alpha slice=live (source=direct; always writes)\n"));
  EXPECT_THAT(err, HasSubstr("[ROUTE-GUARD] decision=PROCEED for alpha slice=project (source=direct; always writes)\n"));
}

TEST_F(SliceRouterTest, AMissingSliceLeavesItsFileAlone) {
  const std::string prior = "PRIOR LIVE CONTEXT \u2014 MUST SURVIVE";
  struct Row {
    const char* name;
    std::string body;
    RouteOutcome out;
    std::optional<std::string> live_text;  // absent: the prior file stays
    bool project_file;
  };
  // Untagged text, trimmed, becomes the live slice. Empty or blank text still writes an empty live
  // slice, and only a body with just a project tag leaves the live file as it was. The project
  // file appears only when a project slice is given.
  const Row rows[] = {
      {"live_only", "<live-context>only live</live-context>", {State::written(), State::skipped_no_slice()},
       "only live", false},
      {"project_only", "<project-context>only project</project-context>",
       {State::skipped_no_slice(), State::written()}, std::nullopt, true},
      {"no_tags", "  plain prose without any tags  ", {State::written(), State::skipped_no_slice()},
       "plain prose without any tags", false},
      {"empty", "", {State::written(), State::skipped_no_slice()}, "", false},
      {"blank", " \n\t ", {State::written(), State::skipped_no_slice()}, "", false},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
    write_file(live_file(), prior);
    // Removing the project worktree lets each row show whether routing creates the project file
    // anew.
    fs::remove_all(project());
    EXPECT_EQ(route(row.body, "direct"), row.out) << row.name;
    if (row.live_text) {
      auto [marker, rest] = split_marker(read_file(live_file()));
      EXPECT_EQ(rest, *row.live_text) << row.name;
    } else {
      EXPECT_EQ(read_file(live_file()), prior) << row.name;
    }
    EXPECT_EQ(fs::exists(project_file()), row.project_file) << row.name;
  }
}

TEST_F(SliceRouterTest, AnLlmWriteWithinTheWindowOfADirectOneIsSuppressed) {
  ASSERT_EQ(route("<live-context>DIRECT TEXT</live-context>", "direct").live, State::written());
  // The commit count after the direct write, showing that the suppressed write adds no commit.
  const int after_direct = commits(agent());
  ::testing::internal::CaptureStderr();
  RouteOutcome out = route("<live-context>LLM TEXT</live-context>", "llm");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A suppressed write reports skipped_no_slice, the same state as a missing slice, and leaves the
  // direct text in place.
  EXPECT_EQ(out.live, State::skipped_no_slice());
  EXPECT_THAT(read_file(live_file()), HasSubstr("DIRECT TEXT"));
  EXPECT_THAT(read_file(live_file()), Not(HasSubstr("LLM TEXT")));
  EXPECT_EQ(commits(agent()), after_direct);
  EXPECT_THAT(err, HasSubstr("[ROUTE-GUARD] decision=SUPPRESS for alpha slice=live (existing source=direct"));
  EXPECT_THAT(err, HasSubstr("; window=60s; delta="));

  // The window is the current folder's project setting, read at each write.
  write_file(dir_.path() / ".planning" / "config.json", R"({"route_guard_window_secs":0})");
  EXPECT_EQ(route("<live-context>LLM ONE</live-context>", "llm").live, State::written());
  EXPECT_EQ(route("<live-context>LLM TWO</live-context>", "llm").live, State::written());
  EXPECT_EQ(split_marker(read_file(live_file())).second, "LLM TWO");
  EXPECT_EQ(split_marker(read_file(live_file())).first.source, "llm");
  EXPECT_EQ(commits(agent()), after_direct + 2);
  // A direct write is never held back.
  fs::remove(dir_.path() / ".planning" / "config.json");
  ASSERT_EQ(route("<live-context>DIRECT AGAIN</live-context>", "direct").live, State::written());
  EXPECT_EQ(route("<live-context>DIRECT THIRD</live-context>", "direct").live, State::written());
}

TEST_F(SliceRouterTest, FrontMatterStaysFirstAndOtherSourcesAreNotGuarded) {
  // In the stored file, too, the marker goes after the front matter.
  EXPECT_EQ(route("<live-context>---\na: 1\nb: 2\n---\nbody</live-context>", "direct").live, State::written());
  const std::string text = read_file(live_file());
  EXPECT_THAT(text, StartsWith("---\na: 1\nb: 2\n---\n<!-- qor:source=direct qor:routed_at="));
  EXPECT_THAT(text, ::testing::EndsWith(" -->\nbody"));

  ::testing::internal::CaptureStderr();
  // A source other than direct or llm is written under its own marker and logs no guard line at
  // all.
  EXPECT_EQ(route("<live-context>echo text</live-context>", "echo").live, State::written());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("[ROUTE-GUARD]")));
  EXPECT_THAT(read_file(live_file()), StartsWith("<!-- qor:source=echo qor:routed_at="));
}

TEST_F(SliceRouterTest, AnIdThatIsNoAgentIdNamesNoPath) {
  const std::string both = "<live-context>L</live-context><project-context>P</project-context>";
  // The router takes an agent id, never text; the check that makes one
  // refuses each of these.
  static_assert(!std::is_invocable_v<decltype(&route_two_slice_with_precedence), std::string_view, std::string_view,
                                     std::string_view, std::string_view, std::string_view>);
  // Empty, path-like, spaced and 65-character ids are all refused, and nothing appears under the
  // tracked root.
  for (std::string id : {std::string(), std::string("../x"), std::string("a b"), std::string(65, 'a')})
    EXPECT_FALSE(validate_agent_id(id)) << id;
  EXPECT_FALSE(fs::exists(tracked_root().value() / "agents"));
  EXPECT_FALSE(fs::exists(tracked_root().value() / "x"));
  // A valid Self without a perch record has no project.
  EXPECT_EQ(route_two_slice_with_precedence(testing::agent_id("bravo"), both, "signoff", "", "direct"),
            (RouteOutcome{State::written(), State::skipped_no_project_name()}));
}

TEST_F(SliceRouterTest, AFailedCommitLeavesTheSliceWrittenOnDisk) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  const int before = commits(agent());
  const std::string real_git = platform::find_program("git").value().string();
  // The fake git script exits 1 whenever one of its arguments is "commit" and hands every other
  // call to the real git, so only committing fails.
  testing::FakeGit fake(dir_.path() / "fake-bin",
                        "for a in \"$@\"; do [ \"$a\" = commit ] && exit 1; done\nexec " + real_git + " \"$@\"");
  // Even when the commit fails, the slice is reported written and its new text stays on disk.
  EXPECT_EQ(route("<live-context>kept on disk</live-context>", "direct").live, State::written());
  EXPECT_EQ(split_marker(read_file(live_file())).second, "kept on disk");
  EXPECT_EQ(commits(agent()), before);
}

TEST_F(SliceRouterTest, EachWriteReplacesTheFileWhole) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  write_file(live_file(), "old text");
  const fs::path link = dir_.path() / "old-link";
  // The hard link keeps the old file reachable under a second name after the route.
  fs::create_hard_link(live_file(), link);
  EXPECT_EQ(route("<live-context>new text</live-context>", "direct").live, State::written());
  // A reader holding the old file still has it whole: the new text went to
  // a new file that took the old one's place.
  EXPECT_EQ(read_file(link), "old text");
  EXPECT_EQ(split_marker(read_file(live_file())).second, "new text");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(agent())) names.push_back(entry.path().filename().string());
  // No temporary file is left beside the slice once the new file has taken the old one's place.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(".git", "live_context.md"));
}

TEST_F(SliceRouterTest, AFileThatCannotBeWrittenIsAnIoError) {
  const fs::path path = dir_.path() / "missing-folder" / "live_context.md";
  // The error names the operation, the path and the system's message for the missing parent
  // folder.
  EXPECT_EQ(write_slice_with_precedence("alpha", "live", path, "a-alpha", "text", "direct"),
            State::io_error("write " + path.string() + ": No such file or directory"));
}

TEST_F(SliceRouterTest, TwoProcessesRoutingIntoOneFileLeaveOneWholeText) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  auto spec = [](const char* c) {
    platform::ChildSpec s;
    s.program = testing::self_executable().string();
    s.args = testing::probe_args("route-many", {"alpha", c, "4"});
    return s;
  };
  // Each child routes four slices of its own letter into the same file while the other runs.
  testing::BackgroundProcess a(spec("a"));
  testing::BackgroundProcess b(spec("b"));
  EXPECT_EQ(a.wait(60s), 0) << a.err();
  EXPECT_EQ(b.wait(60s), 0) << b.err();
  const std::string rest = split_marker(read_file(live_file())).second;
  // Whichever writer finished last, the file holds one writer's whole text, never a mix, and the
  // worktree has nothing uncommitted.
  EXPECT_TRUE(rest == std::string(200000, 'a') || rest == std::string(200000, 'b')) << rest.size();
  EXPECT_EQ(git_ok(agent(), {"status", "--porcelain"}), "");
}

TEST(SliceWriteStateTest, RendersAsTheLogLinesShowIt) {
  // debug() gives the names used in log lines; an io_error's message is quoted, with quotes,
  // backslashes, newlines and tabs escaped.
  EXPECT_EQ(State::written().debug(), "Written");
  EXPECT_EQ(State::skipped_no_slice().debug(), "SkippedNoSlice");
  EXPECT_EQ(State::skipped_no_project_name().debug(), "SkippedNoProjectName");
  EXPECT_EQ(State::io_error("write x: denied").debug(), "IoError(\"write x: denied\")");
  EXPECT_EQ(State::io_error("a \"q\" \\ b\nc\td").debug(), "IoError(\"a \\\"q\\\" \\\\ b\\nc\\td\")");
  EXPECT_EQ((RouteOutcome{State::written(), State::skipped_no_slice()}).debug(),
            "RouteOutcome { live: Written, project: SkippedNoSlice }");
  EXPECT_EQ((RouteOutcome{State::io_error("e"), State::skipped_no_project_name()}).debug(),
            "RouteOutcome { live: IoError(\"e\"), project: SkippedNoProjectName }");
  // io_error states compare equal only when their messages match.
  EXPECT_NE(State::io_error("a"), State::io_error("b"));
  EXPECT_EQ(State::io_error("a"), State::io_error("a"));
}

// Same setup as SliceRouterTest, grouping the tests of the routers that write no marker.
class PlainRouterTest : public SliceRouterTest {};

TEST_F(PlainRouterTest, WritesEachSliceAloneIntoTheCurrentFoldersProject) {
  // Run from inside repo_, whose folder name is the project the slices land in.
  testing::ScopedCwd in_repo(repo_);
  ASSERT_TRUE(route_two_slice(alpha_,
                              "<live-context>AGENT BODY MARKER</live-context><project-context>PROJECT BODY "
                              "MARKER</project-context>",
                              "commune", "short")
                  .ok());
  // The plain router stores each slice exactly as given, with no marker line.
  EXPECT_EQ(read_file(live_file()), "AGENT BODY MARKER");
  EXPECT_EQ(read_file(project_file()), "PROJECT BODY MARKER");
  // The first project slice made the project's worktree.
  EXPECT_TRUE(fs::exists(project() / ".git"));
  EXPECT_GE(commits(project()), 2);
  EXPECT_EQ(git_ok(project(), {"log", "-1", "--format=%s"}), "commune: alpha project_context \u2014 short");

  fs::remove_all(project());
  // After the project worktree is removed, untagged text still goes to the live file, and no
  // project file is made.
  ASSERT_TRUE(route_two_slice(alpha_, "  plain prose without any tags  ", "commune", "").ok());
  EXPECT_EQ(read_file(live_file()), "plain prose without any tags");
  EXPECT_FALSE(fs::exists(project_file()));

  write_file(live_file(), "PRIOR LIVE CONTEXT \u2014 MUST SURVIVE");
  ::testing::internal::CaptureStderr();
  // A missing live slice is reported on stderr, and the existing live_context.md is kept
  // unchanged.
  ASSERT_TRUE(route_two_slice(alpha_, "<project-context>only project</project-context>", "commune", "").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "route_two_slice: psyche output missing <live-context> slice for alpha; preserving existing "
            "live_context.md\n");
  EXPECT_EQ(read_file(live_file()), "PRIOR LIVE CONTEXT \u2014 MUST SURVIVE");
  EXPECT_EQ(read_file(project_file()), "only project");

  // Without a self id there is nothing to route: an empty text is no agent id.
  static_assert(!std::is_invocable_v<decltype(&route_two_slice), std::string_view, std::string_view, std::string_view,
                                     std::string_view>);
  EXPECT_FALSE(validate_agent_id(""));

  // No marker in a plain file: the next "llm" write finds none.
  ::testing::internal::CaptureStderr();
  // The marker-writing router now meets a live file with no marker, so the guard logs that none
  // exists and lets the llm write through.
  EXPECT_EQ(route("<live-context>summarised</live-context>", "llm").live, State::written());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("(no existing marker; attempt source=llm at="));
}

TEST_F(PlainRouterTest, OutcomeRouterReportsEachSlice) {
  // This router reports each slice's state as a RouteOutcome rather than a single result, and
  // writes no marker.
  EXPECT_EQ(route_two_slice_outcome(alpha_, "<live-context>only live</live-context>", "commune", ""),
            (RouteOutcome{State::written(), State::skipped_no_slice()}));
  EXPECT_EQ(read_file(live_file()), "only live");
  EXPECT_EQ(route_two_slice_outcome(alpha_, "<live-context>L</live-context><project-context>P</project-context>",
                                    "commune", ""),
            (RouteOutcome{State::written(), State::written()}));
  EXPECT_EQ(read_file(project_file()), "P");
  // For bravo, who has no perch record, the project slice is skipped for lack of a project name
  // even though the text supplies one.
  EXPECT_EQ(
      route_two_slice_outcome(testing::agent_id("bravo"),
                              "<live-context>L</live-context><project-context>P</project-context>", "commune", ""),
      (RouteOutcome{State::written(), State::skipped_no_project_name()}));
}

}  // namespace
}  // namespace kiv
