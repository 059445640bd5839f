/*
 * Checks the helpers around one Claude CLI run: the fixed argument list, the one-line [MSG]
 * preview of an incoming message, and the text given as a turn's input.
 */
#include "live/wrapper/claude_run.hpp"

#include <gmock/gmock.h>

#include "live/wrapper/psyche_md.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"

namespace kiv::wrapper {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// There are thirteen arguments in a fixed order, with the session id third. A new session swaps
// --resume for --session-id and keeps the count.
TEST(ClaudeSessionArgsTest, ThirteenArgumentsTheSessionThird) {
  EXPECT_THAT(claude_session_args(RESUME_FLAG, "u-1"),
              ElementsAre("-p", "--resume", "u-1", "--model", "sonnet", "--fallback-model", "opus", "--effort",
                          "medium", "--dangerously-skip-permissions", "--disable-slash-commands", "--tools",
                          "Read,Edit,Write"));
  EXPECT_THAT(claude_session_args(NEW_SESSION_FLAG, "u-2"),
              ::testing::AllOf(::testing::SizeIs(13), ::testing::Contains("--session-id"),
                               ::testing::Not(::testing::Contains("--resume"))));
}

// Traced from the rows: the first line, trimmed, fills from= and is cut to 40 characters, as the
// envelope row shows. Later lines are joined with spaces, with \r dropped, and capped at 100
// characters. The cap counts characters, not bytes, since 99 z plus two é keeps one é.
TEST(MessagePreviewTest, Cases) {
  struct Case {
    std::string message;
    std::string line;
  };
  const std::string envelope = R"(<EVENT type="msg" from="bob">hello there, this is a long line</EVENT>)";
  const std::vector<Case> cases = {
      {"", "[MSG] from=: \"\""},
      {envelope, "[MSG] from=<EVENT type=\"msg\" from=\"bob\">hello there: \"\""},
      {"  PULSE_TRIGGER\n", "[MSG] from=PULSE_TRIGGER: \"\""},
      {"first\r\nsecond line\nthird\n", "[MSG] from=first: \"second line third\""},
      {"head\n" + std::string(150, 'y'), "[MSG] from=head: \"" + std::string(100, 'y') + "\""},
      {"h\u00e9\u00e9\n" + std::string(99, 'z') + "\u00e9\u00e9", "[MSG] from=h\u00e9\u00e9: \"" + std::string(99, 'z') + "\u00e9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(message_preview_line(c.message), c.line) << c.message;
}

// A turn's input is a [Current time: ...] line with a UTC offset, followed by the prompt. A fresh
// session prompt opens with the agent's psyche text and holds a CURRENT_LIVE_CONTEXT section. env
// keeps the temporary home active for the whole test.
TEST(TurnInputTest, TheTimeLineThePromptAndThePassiveContext) {
  testing::KivHome home;
  auto env = home.activate();
  EXPECT_THAT(compose_turn_input(testing::agent_id("alice"), "PULSE_TRIGGER"),
              MatchesRegex("\\[Current time: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}"
                           "\\]\nPULSE_TRIGGER"));
  const std::string fresh = fresh_session_prompt(testing::agent_id("alice"));
  EXPECT_THAT(fresh, StartsWith(psyche_md("alice")));
  EXPECT_THAT(fresh, ::testing::HasSubstr("\n\nCURRENT_LIVE_CONTEXT:\n"));
}

}  // namespace
}  // namespace kiv::wrapper
