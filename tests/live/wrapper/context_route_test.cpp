/*
 * Exercises route_live_context_md_if_changed, which reads the Self's live_context.md after a
 * write, splits it into a live slice and a project slice, and reports what happened as one
 * RouteLiveCtxOutcome alternative. Every case goes through the fixture's route(), which hands over
 * the shared in_flight_ guard flag, the wrapper log and a RecordingDispatcher. When the project
 * slice is missing, the project resolves and the prompt showed project context, the router asks
 * the dispatcher for exactly one corrective resume and then reads the file again. The assertions
 * check the outcome, the log lines, the dispatcher's prompts, and what reached git and the
 * project's file.
 */
#include "live/wrapper/context_route.hpp"

#include <gmock/gmock.h>

#include <functional>

#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/tracked.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv::wrapper {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

// BOTH is a well-formed file with both slices; LIVE_ONLY and PROJECT_ONLY each lack one slice.
const std::string BOTH = "<live-context>\nlive part\n</live-context>\n<project-context>\nproject part\n</project-context>\n";
const std::string LIVE_ONLY = "<live-context>\nlive part\n</live-context>\n";
const std::string PROJECT_ONLY = "<project-context>\nproject part\n</project-context>\n";
// The CURRENT_PROJECT_CONTEXT marker is what makes the router count the turn as one that showed
// the project (prompt_had_project_ctx=true in the log); a prompt without it, or no prompt, never
// leads to a corrective run.
const std::string PROMPT_WITH_PROJECT = "[Current time: x]\nCURRENT_PROJECT_CONTEXT (name=ledger-tools):\nstuff";

// Records each corrective prompt and does to the file what the test wants.
class RecordingDispatcher final : public ResumeRespawnDispatcher {
 public:
  // Runs inside resume, so a case can rewrite the file, delete it, leave it alone or route again
  // while the router waits for the corrective run.
  std::function<void()> on_resume = [] {};
  std::vector<std::string> prompts;
  std::pair<std::optional<std::string>, int> resume(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    on_resume();
    // Always reports success with exit 0, so each outcome depends only on what on_resume did to
    // the file.
    return {"ok", 0};
  }
};

// SetUp makes the project's work repo, writes a self record that names that project, and creates
// the agent worktree that holds live_context.md; routing needs all three before it can resolve the
// project and commit.
class ContextRouteTest : public testing::StoreTest {
 protected:
  const AgentId alice_ = testing::agent_id("alice");
  void SetUp() override {
    testing::make_work_repo(project_);
    testing::write_self_record("alice", project_);
    worktree_ = ensure_agent_worktree(testing::agent_id("alice")).value();
  }

  // The guard flag passed here is the fixture's own member, so a nested route() made from inside
  // on_resume sees the flag the outer call set.
  RouteLiveCtxOutcome route(const std::optional<std::string>& prompt) {
    return route_live_context_md_if_changed(RouteTarget{alice_, in_flight_, log_}, prompt, dispatcher_);
  }
  void write_context(const std::string& text) { write_file(worktree_ / "live_context.md", text); }
  std::string log_text() const {
    std::error_code ec;
    // The log file exists only once something has been logged; a missing file reads as empty, so a
    // HasSubstr check fails plainly instead of the read failing.
    return std::filesystem::exists(log_.path(), ec) ? read_file(log_.path()) : "";
  }
  // Where a routed project slice lands: a file named after the Self in the project's worktree.
  std::filesystem::path project_file() const { return project_worktree_path("ledger-tools").value() / "alice.md"; }
  std::string head_of(const std::filesystem::path& dir) const { return testing::git_ok(dir, {"rev-parse", "HEAD"}); }

  // Built from the base fixture's dir_, which is already initialised because base members come
  // first.
  std::filesystem::path project_ = dir_.path() / "ledger-tools";
  std::filesystem::path worktree_;
  bool in_flight_ = false;
  WrapperLog log_{dir_.path() / "wrapper.log"};
  RecordingDispatcher dispatcher_;
};

// With the guard already set, routing stops before it reads the file: nothing is written and
// nothing is asked. The flag stays true, because the router only clears a flag it set itself.
TEST_F(ContextRouteTest, AFlagAlreadySetSkipsEverything) {
  write_context(BOTH);
  in_flight_ = true;
  EXPECT_EQ(route(PROMPT_WITH_PROJECT), RouteLiveCtxOutcome(SkippedReentrancyGuard{}));
  EXPECT_TRUE(in_flight_);
  EXPECT_THAT(dispatcher_.prompts, IsEmpty());
  EXPECT_THAT(log_text(), HasSubstr("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id=alice"));
  EXPECT_FALSE(std::filesystem::exists(project_file()));
}

// A missing file is a skip, not an error, and the guard is released again.
TEST_F(ContextRouteTest, NoFileIsNoError) {
  EXPECT_EQ(route(PROMPT_WITH_PROJECT), RouteLiveCtxOutcome(SkippedNoFile{}));
  EXPECT_FALSE(in_flight_);
  EXPECT_THAT(dispatcher_.prompts, IsEmpty());
  EXPECT_THAT(log_text(), HasSubstr("skip no-file self_id=alice"));
}

// Across these cases the first Routed flag follows whether the project slice was written and the
// second whether the live slice was: PROJECT_ONLY gives {true, false}. An empty project-context
// element still counts as a slice, and a leading header comment does not stop routing.
TEST_F(ContextRouteTest, AFileWithAProjectSliceIsRouted) {
  struct Case {
    std::string text;
    std::optional<std::string> prompt;
    Routed expected;
  };
  const std::vector<Case> cases = {
      {BOTH, PROMPT_WITH_PROJECT, {true, true}},
      {BOTH, std::nullopt, {true, true}},
      {PROJECT_ONLY, std::nullopt, {true, false}},
      {"<!-- qor:source=llm qor:routed_at=2026-01-01T00:00:00Z -->\n" + BOTH, std::nullopt, {true, true}},
      {"<live-context>x</live-context><project-context></project-context>", std::nullopt, {true, true}},
  };
  // Each case writes new text, so the router sees a change on every pass.
  for (const Case& c : cases) {
    write_context(c.text);
    EXPECT_EQ(route(c.prompt), RouteLiveCtxOutcome(c.expected)) << c.text;
    EXPECT_FALSE(in_flight_);
  }
  EXPECT_THAT(dispatcher_.prompts, IsEmpty());
  EXPECT_THAT(log_text(), HasSubstr("[LIVE-CONTEXT-POST-WRITE] route for alice live=Written project=Written"));
  // The last text written carries no source marker, yet the file ends up with one, so routing
  // rewrites live_context.md with a header line of its own.
  EXPECT_THAT(read_file(worktree_ / "live_context.md"), HasSubstr("qor:source=llm"));
}

TEST_F(ContextRouteTest, AProjectSliceOfASelfWithoutAProjectIsRoutedWithoutAsking) {
  // An empty info record leaves the Self with no project name: the project slice is skipped as
  // SkippedNoProjectName, and there is nowhere a corrective run could help.
  testing::write_file(info_file(testing::id_name("alice")).value(), "{}");
  write_context(BOTH);
  EXPECT_EQ(route(PROMPT_WITH_PROJECT), RouteLiveCtxOutcome(Routed{false, true}));
  EXPECT_THAT(dispatcher_.prompts, IsEmpty());
  EXPECT_THAT(log_text(), HasSubstr("project=SkippedNoProjectName"));
}

// None of these files holds a complete project slice; an opener without its closer counts as none.
// Because no prompt showed the project, each case is skipped with no corrective run, the file
// stays byte for byte as written, and HEAD does not move.
TEST_F(ContextRouteTest, WithoutAProjectSliceItAsksOnlyWhenTheTurnShowedTheProject) {
  const std::string head = head_of(worktree_);
  struct Case {
    std::string text;
    std::optional<std::string> prompt;
    std::string log_end;
  };
  const std::vector<Case> cases = {
      {LIVE_ONLY, "[Current time: x]\nhello", "project_resolves=true prompt_had_project_ctx=false"},
      {"no envelope at all", "[Current time: x]\nhello", "project_resolves=true prompt_had_project_ctx=false"},
      {LIVE_ONLY, std::nullopt, "project_resolves=true prompt_had_project_ctx=false"},
      {"<live-context>x</live-context><project-context>an opener without its closer", std::nullopt,
       "project_resolves=true prompt_had_project_ctx=false"},
  };
  for (const Case& c : cases) {
    write_context(c.text);
    EXPECT_EQ(route(c.prompt), RouteLiveCtxOutcome(SkippedNoProjectSlice{})) << c.text;
    EXPECT_THAT(log_text(), EndsWith(c.log_end + "\n"));
    EXPECT_EQ(read_file(worktree_ / "live_context.md"), c.text);
  }
  EXPECT_THAT(dispatcher_.prompts, IsEmpty());
  EXPECT_THAT(log_text(), Not(HasSubstr("respawning")));
  EXPECT_EQ(head_of(worktree_), head);

  // Here it is the other way round: the prompt showed the project but the project no longer
  // resolves. Still no corrective run, so both conditions are needed before the router asks.
  testing::write_file(info_file(testing::id_name("alice")).value(), "{}");
  write_context(LIVE_ONLY);
  EXPECT_EQ(route(PROMPT_WITH_PROJECT), RouteLiveCtxOutcome(SkippedNoProjectSlice{}));
  EXPECT_THAT(log_text(), EndsWith("project_resolves=false prompt_had_project_ctx=true\n"));
  EXPECT_THAT(dispatcher_.prompts, IsEmpty());
}

// LIVE_ONLY together with a project-bearing prompt triggers exactly one corrective resume. A
// rewrite gives Respawned wrapping the new Routed result; a file left as it was, or deleted, gives
// MalformedRetryExhausted with no second try.
TEST_F(ContextRouteTest, OneCorrectiveRunAndItsThreeEndings) {
  struct Case {
    std::string name;
    std::function<void()> corrective;
    RouteLiveCtxOutcome expected;
    std::string log_part;
  };
  const std::vector<Case> cases = {
      {"rewrites both", [&] { write_context(BOTH); }, Respawned{Routed{true, true}},
       "[LIVE-CONTEXT-POST-WRITE] route (after respawn) for alice live=Written project=Written"},
      {"leaves the file", [] {}, MalformedRetryExhausted{}, "[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id=alice\n"},
      {"deletes the file", [&] { std::filesystem::remove(worktree_ / "live_context.md"); }, MalformedRetryExhausted{},
       "[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id=alice (read failed post-respawn: "},
  };
  for (const Case& c : cases) {
    // dispatcher_ is shared across iterations, so its prompts are cleared for the count of exactly
    // one per case.
    dispatcher_.prompts.clear();
    dispatcher_.on_resume = c.corrective;
    write_context(LIVE_ONLY);
    EXPECT_EQ(route(PROMPT_WITH_PROJECT), c.expected) << c.name;
    EXPECT_FALSE(in_flight_);
    ASSERT_EQ(dispatcher_.prompts.size(), 1u) << c.name;
    EXPECT_EQ(dispatcher_.prompts[0], corrective_prompt("alice"));
    EXPECT_THAT(dispatcher_.prompts[0], HasSubstr("did not honor the two-slice envelope contract"));
    EXPECT_THAT(log_text(), HasSubstr("[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id=alice"));
    EXPECT_THAT(log_text(), HasSubstr(c.log_part)) << c.name;
  }
  // Only the first case wrote a project slice; the later failures did not remove what it routed.
  EXPECT_THAT(read_file(project_file()), HasSubstr("project part"));
}

// The corrective run's own routing, here the nested route(), meets the guard and skips, so it
// cannot start a second corrective run. The outer call routes the rewritten file itself and
// releases the flag.
TEST_F(ContextRouteTest, TheCorrectiveRunsOwnRoutingFindsTheGuard) {
  std::optional<RouteLiveCtxOutcome> inner;
  dispatcher_.on_resume = [&] {
    write_context(BOTH);
    inner = route(PROMPT_WITH_PROJECT);
  };
  write_context(LIVE_ONLY);
  EXPECT_EQ(route(PROMPT_WITH_PROJECT), RouteLiveCtxOutcome(Respawned{Routed{true, true}}));
  EXPECT_EQ(inner, RouteLiveCtxOutcome(SkippedReentrancyGuard{}));
  EXPECT_EQ(dispatcher_.prompts.size(), 1u);
  EXPECT_FALSE(in_flight_);
}

TEST_F(ContextRouteTest, AnUnreadableFileIsAnIoError) {
  // Content the read rejects makes the outcome RouteIoError rather than a skip or a parse failure;
  // the guard is still released.
  write_context("<project-context>\xff\xfe</project-context>");
  const RouteLiveCtxOutcome outcome = route(PROMPT_WITH_PROJECT);
  ASSERT_TRUE(std::holds_alternative<RouteIoError>(outcome));
  EXPECT_THAT(std::get<RouteIoError>(outcome).text, ::testing::StartsWith("read live_context.md: "));
  EXPECT_THAT(log_text(), HasSubstr("[LIVE-CONTEXT-POST-WRITE] io-error self_id=alice err=read live_context.md: "));
  EXPECT_FALSE(in_flight_);
}

// The commit subject is the first line that is not blank, with surrounding spaces trimmed and cut
// to 50 characters followed by an ellipsis: the 100 'w' line becomes 50 'w' and the ellipsis.
TEST_F(ContextRouteTest, TheSubjectIsTheFirstLineThatIsNotBlank) {
  const std::string long_line(100, 'w');
  write_context("\n   \n  " + long_line + "  \n<live-context>a</live-context><project-context>b</project-context>");
  EXPECT_EQ(route(std::nullopt), RouteLiveCtxOutcome(Routed{true, true}));
  EXPECT_THAT(testing::git_ok(worktree_, {"log", "-1", "--format=%s"}),
              HasSubstr("llm-post-write: alice live_context \u2014 " + std::string(50, 'w') + "\u2026"));
}

}  // namespace
}  // namespace kiv::wrapper
