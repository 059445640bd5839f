/*
 * Tests the pieces that run the echo summarizer. build_echo_prompt picks a delta or a re-hydration
 * template from the session-start source and embeds the context blocks verbatim;
 * build_summarizer_command describes the child process, its arguments, folder and environment.
 * commune_markers pulls the bodies of [COMMUNE] pairs out of an answer, and summarizer_markers
 * turns a finished child into those bodies or a failure string. run_summarizer feeds the prompt to
 * a scripted fake program on standard input and ends it at a time limit.
 */
#include "echo/summarizer.hpp"

#include <gmock/gmock.h>

#include "support/fake_claude.hpp"
#include "support/harness.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The blocks hold a blank line of their own; the prompt must repeat them verbatim after its
// opening line.
const std::string BLOCKS =
    "CURRENT_LIVE_CONTEXT:\nlive body\n\nCURRENT_PROJECT_CONTEXT (name=ledger):\nproject body";

TEST(BuildEchoPromptTest, TheSourceChoosesTheTemplate) {
  struct Row {
    std::optional<std::string> source;
    bool rehydration;
  };
  // Only the exact lowercase "clear" selects re-hydration; "Clear", "compact", other values and no
  // source all fall to the delta template.
  const Row rows[] = {{std::nullopt, false}, {"compact", false}, {"Clear", false}, {"other", false}, {"clear", true}};
  for (const Row& row : rows) {
    const std::string prompt = build_echo_prompt("alice", BLOCKS, "/p/echo-input-1.jsonl", "/t/s.jsonl", row.source);
    const std::string name = row.source.value_or("(none)");
    // The first line, one empty line, and the blocks verbatim.
    const std::string opening = row.rehydration ? "You are the echo-commune re-hydrator for alice.\n\n"
                                                : "You are the echo-commune summarizer for alice.\n\n";
    EXPECT_THAT(prompt, StartsWith(opening + BLOCKS + "\n\n")) << name;
    // Neither template ends with a newline.
    EXPECT_THAT(prompt, Not(::testing::EndsWith("\n"))) << name;
    if (row.rehydration) {
      for (const char* part : {"re-hydrat", "RE-HYDRATION", "VERBATIM", "[COMMUNE]", "<live-context>",
                               "<project-context>", "You MAY Read /p/echo-input-1.jsonl or /t/s.jsonl for confirmation"})
        EXPECT_THAT(prompt, HasSubstr(part)) << name;
      EXPECT_THAT(prompt, Not(HasSubstr("Produce a delta summary")));
      EXPECT_THAT(prompt, ::testing::EndsWith("\n[/COMMUNE]"));
    } else {
      EXPECT_THAT(prompt, HasSubstr("Produce a delta summary")) << name;
      EXPECT_THAT(prompt, Not(HasSubstr("VERBATIM"))) << name;
      // The delta names the excerpt as its source and the transcript only as optional reading.
      EXPECT_THAT(prompt, HasSubstr("\nDelta source: Read /p/echo-input-1.jsonl\n"));
      EXPECT_THAT(prompt, HasSubstr("you may optionally Read /t/s.jsonl.\n"));
      EXPECT_THAT(prompt, ::testing::EndsWith("\nIf nothing significant happened, output an empty [COMMUNE][/COMMUNE]."));
    }
  }
  // Delta: 20 lines, the blocks adding their own.
  const std::string delta = build_echo_prompt("alice", "B", "e", "t", std::nullopt);
  // With one-line blocks the delta has 19 line feeds (20 lines) and re-hydration 16; any template
  // edit that adds or drops a line changes these counts.
  EXPECT_EQ(std::count(delta.begin(), delta.end(), '\n'), 19);
  const std::string rehydration = build_echo_prompt("alice", "B", "e", "t", "clear");
  EXPECT_EQ(std::count(rehydration.begin(), rehydration.end(), '\n'), 16);
}

TEST(BuildSummarizerCommandTest, AFreshGuardedSessionInTheWorkingFolder) {
  // KIV_SESSION_ID is set in this process so the test can see the command strike it from the
  // child's environment.
  testing::ScopedEnv session("KIV_SESSION_ID", "parent-session");
  // The first path becomes the working folder and the second and third the --add-dir entries, as
  // the call with work.path() below also shows.
  const platform::ChildSpec command = build_summarizer_command("/psyche", "/psyche", "/projects/-w-proj");
  EXPECT_EQ(command.program, "claude");
  EXPECT_THAT(command.args,
              ElementsAre("-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                          "--disable-slash-commands", "--allowed-tools",
                          "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir", "/psyche",
                          "--add-dir", "/projects/-w-proj"));
  // Index 9 is the allowed-tools list: 5 + 5 + 5 + 16 + 17 + 16 = 64 characters.
  EXPECT_EQ(command.args[9].size(), 64u);
  EXPECT_EQ(command.cwd, std::filesystem::path("/psyche"));
  EXPECT_EQ(command.env_mode, platform::EnvMode::Inherit);
  // The child is marked with KIV_ECHO_COMMUNE, one of the variables that keep the session-start
  // picker away.
  EXPECT_THAT(command.env, ElementsAre(std::pair<std::string, std::string>{"KIV_ECHO_COMMUNE", "1"}));
  EXPECT_THAT(command.env_remove, ElementsAre("KIV_SESSION_ID"));
  EXPECT_TRUE(command.no_window);
  // The builder leaves standard input empty; run_summarizer supplies the prompt.
  EXPECT_FALSE(command.stdin_data.has_value());
}

// Pairs are found left to right. A closer before any opener is skipped, an opener with no closer
// yields nothing, and a second opener inside a pair stays in the body, which runs to the first
// closer.
TEST(CommuneMarkersTest, EveryPairInOrder) {
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {"[COMMUNE]a[/COMMUNE]", {"a"}},
      {"pre [COMMUNE]\nx\n[/COMMUNE] mid [COMMUNE][/COMMUNE] post", {"\nx\n", ""}},
      {"[COMMUNE] no closer", {}},
      {"[/COMMUNE][COMMUNE]b[/COMMUNE][COMMUNE]c", {"b"}},
      {"[COMMUNE]outer [COMMUNE]inner[/COMMUNE]", {"outer [COMMUNE]inner"}},
      {"no markers at all", {}},
      {"", {}},
  };
  for (const auto& [answer, markers] : rows) EXPECT_EQ(commune_markers(answer), markers) << answer;
}

TEST(SummarizerMarkersTest, WhatCountsAsAnAnswer) {
  // Builds a finished child result with empty standard error, timed out only when asked.
  auto finished = [](int exit_code, std::string out, bool timed_out = false) {
    return platform::ChildResult{exit_code, std::move(out), "", timed_out};
  };
  struct Row {
    const char* name;
    platform::ChildResult run;
    std::optional<std::vector<std::string>> markers;
    std::string failure;
  };
  // The rows fix the order of checks: a time-out wins over good output, exit -1 without a time-out
  // is a signal, then a nonzero status, then the is_error flag, then the markers. JSON output is
  // unwrapped to its answer and plain text is scanned as it is; an empty pair is an answer with
  // one empty body.
  const Row rows[] = {
      {"json result", finished(0, testing::claude_json_answer("[COMMUNE]one[/COMMUNE] [COMMUNE]two[/COMMUNE]")),
       std::vector<std::string>{"one", "two"}, ""},
      {"empty pair", finished(0, testing::claude_json_answer("[COMMUNE][/COMMUNE]")), std::vector<std::string>{""}, ""},
      {"plain text", finished(0, "here: [COMMUNE]x[/COMMUNE]\n"), std::vector<std::string>{"x"}, ""},
      {"is_error", finished(0, testing::claude_json_answer("[COMMUNE]x[/COMMUNE]", true)), std::nullopt,
       "answer flagged is_error"},
      {"no pair", finished(0, "I could not find anything."), std::nullopt, "no [COMMUNE] marker in the answer"},
      {"no output", finished(0, ""), std::nullopt, "no [COMMUNE] marker in the answer"},
      {"exit status", finished(3, "[COMMUNE]x[/COMMUNE]"), std::nullopt, "exit status 3"},
      {"signal", finished(-1, ""), std::nullopt, "ended by a signal"},
      {"time-out", finished(-1, "[COMMUNE]x[/COMMUNE]", true), std::nullopt, "timed out after 7s"},
  };
  for (const Row& row : rows) {
    // The limit passed here appears only in the time-out message.
    auto markers = summarizer_markers(row.run, 7s);
    if (row.markers) {
      ASSERT_TRUE(markers) << row.name << ": " << markers.error();
      EXPECT_EQ(*markers, *row.markers) << row.name;
    } else {
      ASSERT_FALSE(markers) << row.name;
      EXPECT_EQ(markers.error(), row.failure) << row.name;
    }
  }
}

TEST(RunSummarizerTest, PromptOnStandardInputAndTheTimeLimit) {
  testing::FakeClaude fake;
  testing::TempDir work;
  auto path = fake.activate();
  fake.add_step({.match = "the prompt", .stdout_text = testing::claude_json_answer("[COMMUNE]done[/COMMUNE]")});
  // The first step answers with one marker pair, and the prompt must reach the child on standard
  // input in the given folder.
  auto answered = run_summarizer(build_summarizer_command(work.path(), "a", "b"), "the prompt", 30s);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_THAT(*answered, ElementsAre("done"));
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].stdin_text, "the prompt");
  EXPECT_EQ(fake.calls()[0].cwd, work.path().string());

  // Stopped at its limit, with its children.
  fake.add_step({.sleep_secs = 600});
  const auto start = std::chrono::steady_clock::now();
  auto hung = run_summarizer(build_summarizer_command(work.path(), "a", "b"), "the prompt", 1s);
  // 20s bounds the whole run, so the limit must end the child rather than wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "timed out after 1s");
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[1].pid);
  // The fake's whole process group, not just its first process, must be gone after the time-out.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_group_running(*calls[1].pid); }));

  platform::ChildSpec nowhere = build_summarizer_command(work.path(), "a", "b");
  nowhere.program = (work.path() / "no-such-claude").string();
  // A program that does not exist yields a "could not start" failure naming it.
  auto unstarted = run_summarizer(nowhere, "p", 30s);
  ASSERT_FALSE(unstarted);
  EXPECT_THAT(unstarted.error(), StartsWith("could not start " + nowhere.program + " ("));
}

}  // namespace
}  // namespace kiv
