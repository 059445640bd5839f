// The hook commands through the real binary, run as Claude Code runs them:
// the child of a "claude-parent" process, hook JSON on standard input.

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "hooks/reentry.hpp"
#include "hooks/resume.hpp"
#include "live/sync_offer.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/hook_support.hpp"
#include "support/transport_support.hpp"
#include "transport/hook_output.hpp"
#include "transport/inbox.hpp"
#include "transport/spool.hpp"
#include "transport/spread_note.hpp"

namespace kiv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ClaudeParent;
using testing::hook_json;
using testing::HookPerch;
using testing::read_file;
using testing::RunResult;
using testing::write_file;
using testing::write_perch;

// The session id in the perch before a clear, and still in KIV_SESSION_ID in the clear tests.
constexpr const char* PRIOR = "11111111-2222-3333-4444-555555555555";
// The id given to the session that replaces it.
constexpr const char* NEW_SESSION = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

using HooksTest = testing::HookTest;

// ---- Session start: environment file, session id --------------------------------

TEST_F(HooksTest, SessionStartWritesTheEnvironmentFileByteForByte) {
  // Earlier content must survive, so the hook appends rather than rewrites.
  write_file(env_file, "export EARLIER=\"1\"\n");
  RunResult r = hook("plugin-session-start", hook_json("sess-1", "SessionStart", R"("source":"resume")"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // KIV is the program path and LIVE the program with its live subcommand; the session id line
  // comes last, and each value is in double quotes.
  EXPECT_EQ(read_file(env_file), "export EARLIER=\"1\"\nexport KIV=\"" + program() + "\"\nexport LIVE=\"" + program() +
                                     " live\"\nexport KIV_SESSION_ID=\"sess-1\"\n");
}

// Each id would break out of the double quotes or run a command if written as it is; the hook
// writes no KIV_SESSION_ID line for it at all, not an escaped one.
TEST_F(HooksTest, AnUnsafeSessionIdLeavesNoLineAndRunsNothing) {
  const fs::path marker = cwd / "X";
  for (const std::string& id : {std::string("\\\"; touch X; \\\""), std::string("$(touch X)"),
                                std::string("`touch X`"), std::string("a\\nexport EVIL=1")}) {
    // Removed each round so the check sees only this run's writes.
    fs::remove(env_file);
    RunResult r = hook("plugin-session-start", hook_json(id, "SessionStart", R"("source":"startup")"));
    EXPECT_EQ(r.exit_code, 0) << id;
    EXPECT_EQ(read_file(env_file), "export KIV=\"" + program() + "\"\nexport LIVE=\"" + program() + " live\"\n") << id;
    // Sourced as Claude Code sources it, the file runs nothing.
    auto sourced = platform::run_child({.program = "/bin/sh", .args = {"-c", ". " + env_file.string()}, .cwd = cwd});
    ASSERT_TRUE(sourced);
    EXPECT_EQ(sourced->exit_code, 0);
    EXPECT_FALSE(fs::exists(marker)) << id;
  }
}

TEST_F(HooksTest, BadInputStillExportsTheProgram) {
  for (const std::string& input : {std::string(), std::string("not json"), std::string(R"({"session_id":1})"),
                                   std::string(R"({"session_id":"a","session_id":"b"})")}) {
    fs::remove(env_file);
    RunResult r = hook("plugin-session-start", input);
    EXPECT_EQ(r.exit_code, 0) << input;
    EXPECT_EQ(r.out, "") << input;
    EXPECT_EQ(read_file(env_file), "export KIV=\"" + program() + "\"\nexport LIVE=\"" + program() + " live\"\n");
  }
}

TEST_F(HooksTest, AnUnusableHomeStillEndsWithStatusZero) {
  write_file(home.root() / "not-a-folder", "");
  for (const char* command : {"plugin-session-start", "hook-check", "hook-prompt", "session-resume"}) {
    // QOR_HOME lies under a regular file, so the home can never be created; each command still
    // exits 0 with empty standard output and reports only on standard error.
    RunResult r = hook(command, hook_json("s", "X"), {{"QOR_HOME", (home.root() / "not-a-folder" / "qor").string()}});
    EXPECT_EQ(r.exit_code, 0) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_THAT(r.err, HasSubstr("Failed to create")) << command;
  }
}

// ---- Auto-pick ---------------------------------------------------------------------

TEST_F(HooksTest, TheAgentPickerAtAFreshStartOfABareSession) {
  RunResult r = hook("plugin-session-start", hook_json("s", "SessionStart", R"("source":"startup")"));
  const std::string context = context_of(r, "SessionStart");
  // The picker block wraps one JSON object whose kind is prompt-new.
  EXPECT_THAT(context, StartsWith("<qor-live-auto-pick>\n{\"kind\":\"prompt-new\""));
  EXPECT_TRUE(context.ends_with("}\n</qor-live-auto-pick>"));
}

TEST_F(HooksTest, EachGateKeepsThePickerAway) {
  struct Case {
    const char* name;
    std::string extra;
    platform::EnvList env;
  };
  // Any source but the exact lowercase startup, a missing source, an agent_type, or the mere
  // presence of one of these variables keeps the picker away. The variables count even when empty
  // or "0", and the hook prints nothing on either stream.
  const Case cases[] = {
      {"clear", R"("source":"clear")", {}},
      {"compact", R"("source":"compact")", {}},
      {"resume", R"("source":"resume")", {}},
      {"upper case", R"("source":"STARTUP")", {}},
      {"no source", "", {}},
      {"agent", R"("source":"startup","agent_type":"psyche")", {}},
      {"handoff", R"("source":"startup")", {{"KIV_HANDOFF_CHILD", ""}}},
      {"trampoline", R"("source":"startup")", {{"QOR_TRAMPOLINE_GUARD", "1"}}},
      {"echo commune", R"("source":"startup")", {{"KIV_ECHO_COMMUNE", ""}}},
      {"scripted", R"("source":"startup")", {{"KIV_SKIP_RESUME", "0"}}},
      {"team", R"("source":"startup")", {{"CLAUDE_CODE_TEAM_NAME", ""}}},
  };
  for (const Case& c : cases) {
    RunResult r = hook("plugin-session-start", hook_json("s", "SessionStart", c.extra), c.env);
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(HooksTest, AnAttachedSessionGetsItsPerchAndNoPicker) {
  // The callback receives the pid of the parent process the hook runs under, before it runs, so
  // perches can name it as their parent.
  RunResult r = hook("plugin-session-start", hook_json("s", "SessionStart", R"("source":"startup")"), {},
                     [&](std::uint32_t parent) {
                       write_perch(home, {.id = "ada", .state = "listener", .parent_pid = parent,
                                          .pid = std::to_string(parent)});
                       // Not attached: other sessions' perches, a Dazeza of this one.
                       write_perch(home, {.id = "mira", .parent_pid = parent + 1});
                       write_perch(home, {.id = "ada-psyche", .state = "psyche", .parent_pid = parent,
                                          .nested_under = "ada"});
                     });
  // Only the perch whose parent is this session's process and which is nested under no other gets
  // a block, and that block replaces the picker; in these tests the flag is false for a listener
  // and true for a live Self.
  EXPECT_EQ(r.out, active_perch_block("ada", false));
}

TEST_F(HooksTest, OtherSessionsPerchesLeaveThePickerDue) {
  RunResult r = hook("plugin-session-start", hook_json("s", "SessionStart", R"("source":"startup")"), {},
                     [&](std::uint32_t parent) {
                       write_perch(home, {.id = "mira", .parent_pid = parent + 1});
                       // This perch shares the parent but is not ready and carries the pid the
                       // tests treat as ended; neither perch counts as attached, so the picker is
                       // still given.
                       write_perch(home, {.id = "ines", .parent_pid = parent, .pid = "2147483646", .ready = false});
                     });
  EXPECT_THAT(context_of(r, "SessionStart"), StartsWith("<qor-live-auto-pick>"));
}

// A live Self belongs to the session it runs under. Another session started
// beside it is offered the picker and leaves the Self's record alone; the
// Self's own session, resumed in a new process, is still told its Self.
TEST_F(HooksTest, ASessionIsToldOnlyOfItsOwnSelf) {
  const std::string alice_session = PRIOR;
  // The callback ignores the hook's parent and ties the perch to this test process, which stays
  // alive for the whole test.
  const auto alice = [&](std::uint32_t) {
    write_perch(home, {.id = "alice", .session_id = alice_session, .parent_pid = platform::current_pid(),
                       .extra_members = R"("cwd":"/work/shop")"});
  };
  // A different session id gets the picker and must neither rewrite the perch's session nor write
  // LIVE_AGENT_IDS.json.
  RunResult other = hook("plugin-session-start", hook_json(NEW_SESSION, "SessionStart", R"("source":"startup")"), {},
                         alice);
  EXPECT_THAT(context_of(other, "SessionStart"), StartsWith("<qor-live-auto-pick>"));
  EXPECT_THAT(other.out, ::testing::Not(HasSubstr("alice")));
  EXPECT_THAT(read_file(perch("alice") / "info.json"), HasSubstr(R"("session_id":")" + alice_session + '"'));
  EXPECT_FALSE(fs::exists(cwd / ".claude" / "LIVE_AGENT_IDS.json"));

  // Alice's own session resumed in a second process while hers still runs:
  // two sessions would drive one Self.
  RunResult beside =
      hook("plugin-session-start", hook_json(alice_session, "SessionStart", R"("source":"resume")"), {}, alice);
  EXPECT_THAT(beside.out, ::testing::Not(HasSubstr("kiv-active-perch")));
  EXPECT_FALSE(fs::exists(cwd / ".claude" / "LIVE_AGENT_IDS.json"));

  // Resumed once the process that ran it has ended, the Self is this session's.
  const auto alice_ended = [&](std::uint32_t) {
    // A parent pid the test treats as ended frees the perch for this session.
    write_perch(home, {.id = "alice", .session_id = alice_session, .parent_pid = 2147483646u,
                       .extra_members = R"("cwd":"/work/shop")"});
  };
  RunResult resumed =
      hook("plugin-session-start", hook_json(alice_session, "SessionStart", R"("source":"resume")"), {}, alice_ended);
  EXPECT_THAT(resumed.out, StartsWith(active_perch_block("alice", true)));
  // Claiming the Self also records its id in the working folder's .claude/LIVE_AGENT_IDS.json.
  EXPECT_THAT(read_file(cwd / ".claude" / "LIVE_AGENT_IDS.json"), HasSubstr("\"alice\""));
}

// ---- Resume -----------------------------------------------------------------------

TEST_F(HooksTest, SessionResumePrintsTheBlocksOfTheSessionsPerches) {
  // session-resume ignores its standard input; the perches are written before it runs.
  RunResult r = hook("session-resume", "ignored input", {}, [&](std::uint32_t parent) {
    write_perch(home, {.id = "lis", .state = "listener", .parent_pid = parent, .pid = std::to_string(parent)});
    write_perch(home, {.id = "ada", .state = "live", .parent_pid = parent});
    write_perch(home, {.id = "ada-w1", .state = "working", .parent_pid = parent, .nested_under = "ada"});
    write_perch(home, {.id = "gone", .state = "live", .parent_pid = parent, .pid = "2147483646"});
  });
  EXPECT_EQ(r.exit_code, 0);
  const std::string lis = active_perch_block("lis", false);
  const std::string ada = active_perch_block("ada", true);
  // Two blocks, the listener's and the live Self's; the nested worker and the live perch with the
  // ended pid get none.
  EXPECT_EQ(testing::count_of(r.out, "<kiv-active-perch "), 2u) << r.out;
  EXPECT_THAT(r.out, HasSubstr(lis));
  EXPECT_THAT(r.out, HasSubstr(ada));
  // A "BUSY" pid names no listener: the live Self is warned.
  EXPECT_THAT(r.out, HasSubstr(orphan_warning("ada")));
  // The texts' own sizes, with the placeholder "{}" for the id.
  EXPECT_EQ(active_perch_block("{}", false).size(), 617u);
  EXPECT_EQ(active_perch_block("{}", true).size(), 969u);
  EXPECT_EQ(orphan_warning("{}").size(), 485u);
  EXPECT_THAT(read_file(cwd / ".claude" / "LIVE_AGENT_IDS.json"), HasSubstr("\"ada\""));
}

// ---- Clear and compact ------------------------------------------------------------

TEST_F(HooksTest, AClearOfALiveSelfReorientsFiresTheCommuneAndOffersSyncOnce) {
  // A logging gh on PATH records any call made to it.
  testing::LoggingStandIns gh({"gh"});
  // The environment still names the prior session while the hook input names the new one.
  const platform::EnvList env = {{"PATH", gh.path_env()}, {"KIV_SESSION_ID", PRIOR}};
  const auto prepare = [&](std::uint32_t parent) {
    write_perch(home, {.id = "ada", .state = "live", .session_id = PRIOR, .parent_pid = parent});
  };
  // The perch holds the old session and this hook's parent, so the clear counts as its own
  // session's.
  RunResult r = hook("plugin-session-start", hook_json(NEW_SESSION, "SessionStart", R"("source":"clear")"), env, prepare);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(context_of(r, "SessionStart"), reorientation_text("ada", true));

  // The new session id is kept, though KIV_SESSION_ID still names the old one.
  EXPECT_EQ(InfoJson::parse(read_file(perch("ada") / "info.json"))->session_id, NEW_SESSION);
  auto control = peek_all_at(perch("ada") / "nested" / "ada-psyche").value();
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].from_id, "ada");
  // The nested psyche perch receives one message from the Self that fires the commune for the
  // prior session with source clear.
  EXPECT_EQ(control[0].body, *build_fire_echo_commune_body(PRIOR, "clear"));
  auto offers = peek_all_at(perch("ada")).value();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].from_id, SYNC_OFFER_SENDER);
  // The Self's own spool gets one sync offer.
  EXPECT_EQ(offers[0].body, build_sync_prompt_block());

  // The next clear re-orients again; the offer does not come back so soon.
  RunResult again = hook("plugin-session-start", hook_json("bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee", "SessionStart",
                                                           R"("source":"compact")"), env, prepare);
  EXPECT_EQ(context_of(again, "SessionStart"), reorientation_text("ada", true));
  EXPECT_EQ(peek_all_at(perch("ada")).value().size(), 1u);
}

TEST_F(HooksTest, AClearOfAListenerOnlyReorients) {
  testing::LoggingStandIns gh({"gh"});
  RunResult r = hook("plugin-session-start", hook_json(NEW_SESSION, "SessionStart", R"("source":"clear")"),
                     {{"PATH", gh.path_env()}}, [&](std::uint32_t parent) {
                       write_perch(home, {.id = "lis", .state = "listener", .session_id = PRIOR,
                                          .parent_pid = parent});
                     });
  // A listener gets the re-orientation text with the flag false, no spool and no call to gh.
  EXPECT_EQ(context_of(r, "SessionStart"), reorientation_text("lis", false));
  EXPECT_FALSE(spool_exists_at(perch("lis")));
  EXPECT_EQ(gh.log(), "");
}

// ---- Message hooks ----------------------------------------------------------------

class MessageHookTest : public HooksTest {
 protected:
  // Each message test has a live perch for session s-ada; the base fixture's home is ready first,
  // since base classes are built before members.
  fs::path ada = write_perch(home, {.id = "ada", .state = "live", .session_id = "s-ada"});
};

TEST_F(MessageHookTest, ShowsEveryPendingMessageOnceAndLetsThemGo) {
  // One spooled message, one deferred one and one inbox file; the first body holds markup
  // characters.
  ASSERT_TRUE(spool_message_at(ada, "mira", "please <reply> & go").ok());
  ASSERT_TRUE(spool_message_deferred_at(ada, "ada-psyche", "brief").ok());
  write_to_inbox_at(ada, "ines", "from the inbox");
  for (const char* command : {"hook-check", "hook-prompt"}) {
    const bool check = std::string_view(command) == "hook-check";
    if (!check) {
      ASSERT_TRUE(spool_message_at(ada, "mira", "second").ok());
    }
    RunResult r = hook(command, hook_json("s-ada", check ? "PreToolUse" : "UserPromptSubmit",
                                          check ? R"("tool_name":"Bash","tool_input":{"command":"ls"})"
                                                : R"("prompt":"hi")"));
    EXPECT_EQ(r.exit_code, 0);
    // hook-check shows spooled, deferred and inbox messages in that order; hook-prompt then shows
    // only the message added for it, since the others were let go.
    const std::vector<KivMessage> expected =
        check ? std::vector<KivMessage>{{"mira", "please <reply> & go"}, {"ada-psyche", "brief"}, {"ines", "from the inbox"}}
              : std::vector<KivMessage>{{"mira", "second"}};
    EXPECT_EQ(context_of(r, check ? "PreToolUse" : "UserPromptSubmit"), format_kiv_messages(expected));
    // Shown messages leave the spool and the inbox, and the has-messages marker is cleared.
    EXPECT_EQ(pending_count_at(ada).value(), 0);
    EXPECT_TRUE(inbox_message_files_at(ada).empty());
    EXPECT_FALSE(has_messages_at(ada));
    // A second run with nothing pending prints nothing.
    EXPECT_EQ(hook(command, hook_json("s-ada", "PreToolUse")).out, "");
  }
}

TEST_F(MessageHookTest, OnlyTheMessagesShownAreLetGo) {
  // 40 messages of about 400 bytes are too many for one block, so several passes are needed; each
  // body starts with its index.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(spool_message_at(ada, "mira", std::to_string(i) + std::string(400, 'x')).ok());
  std::size_t shown_total = 0;
  // Ten passes bound the loop if a pass were to show nothing.
  for (int pass = 0; pass < 10 && has_messages_at(ada); ++pass) {
    RunResult r = hook("hook-check", hook_json("s-ada", "PreToolUse"));
    const std::string context = context_of(r, "PreToolUse");
    const std::size_t shown = testing::count_of(context, "</kiv_message>");
    // Each block stays within KIV_MESSAGES_MAX_BYTES, and every message opened is closed, none
    // cut.
    EXPECT_LE(context.size(), KIV_MESSAGES_MAX_BYTES);
    EXPECT_EQ(testing::count_of(context, "<kiv_message "), shown);
    // The first message still pending is the first one in the block.
    EXPECT_THAT(context, HasSubstr(">" + std::to_string(shown_total) + "xxx"));
    shown_total += shown;
    // Exactly the shown messages leave the spool, oldest first.
    EXPECT_EQ(pending_count_at(ada).value(), static_cast<std::int64_t>(40 - shown_total));
  }
  EXPECT_EQ(shown_total, 40u);
}

// A message too long for any block is named, never cut, and once for each
// road by which it can come: the block of the next hook shows only what is
// new. Without a listener the block names the poll command that shows it;
// once a listener runs for the perch, its stream.
TEST_F(MessageHookTest, AMessageTooLongForAnyBlockIsNamedOncePerRoadAndTheOthersShown) {
  const std::string huge(20000, 'z');
  // The short messages fit; the 20000-byte one fits no block.
  ASSERT_TRUE(spool_message_at(ada, "mira", "before"));
  ASSERT_TRUE(spool_message_at(ada, "mira", huge));
  ASSERT_TRUE(spool_message_at(ada, "mira", "after"));
  const auto check = [&] { return context_of(hook("hook-check", hook_json("s-ada", "PreToolUse")), "PreToolUse"); };
  const std::string named = "<kiv_message_long from=\"mira\" priority=\"high\" bytes=\"20000\">Too long for this block";
  std::string context = check();
  EXPECT_THAT(context, HasSubstr(">before</kiv_message>\n" + named +
                                 ": run \"$KIV\" poll ada listen --live --session-id \"$KIV_SESSION_ID\" --once"));
  EXPECT_THAT(context, HasSubstr(">after</kiv_message>"));
  EXPECT_THAT(context, ::testing::Not(HasSubstr("zzz")));
  // The long message stays pending and whole, and the marker stays set.
  EXPECT_THAT(testing::pending_rows(ada), ::testing::ElementsAre("mira|" + huge));
  EXPECT_TRUE(has_messages_at(ada));
  // Nothing new: nothing shown.
  EXPECT_EQ(hook("hook-check", hook_json("s-ada", "PreToolUse")).out, "");
  ASSERT_TRUE(spool_message_at(ada, "mira", "later"));
  context = check();
  // A later message is shown without naming the long one again.
  EXPECT_THAT(context, HasSubstr(">later</kiv_message>"));
  EXPECT_THAT(context, ::testing::Not(HasSubstr("kiv_message_long")));

  testing::ListenerStandIn listener("ada", testing::Checker::Binary);
  // The perch now names the running listener's pid; that is a new road, so the long message is
  // named once more, pointing at the stream.
  write_perch(home, {.id = "ada", .state = "live", .session_id = "s-ada", .pid = std::to_string(listener.pid())});
  EXPECT_THAT(check(), HasSubstr(named + ": it comes in parts on your kiv listener's stream."));
  EXPECT_EQ(hook("hook-check", hook_json("s-ada", "PreToolUse")).out, "");
  // The long message is still pending after both runs.
  EXPECT_EQ(pending_count_at(ada).value(), 1);
}

// A message whose parts a live listener is sending is left to its stream,
// so that it is shown once; a note left by a listener that is gone holds
// nothing back.
TEST_F(MessageHookTest, AMessageGoingOutInPartsIsLeftToTheStreamWhileItsListenerLives) {
  ASSERT_TRUE(spool_message_at(ada, "mira", std::string(5000, 's')));
  ASSERT_TRUE(spool_message_at(ada, "mira", "beside"));
  // The spool row id of the long message, which the spread note names.
  const std::int64_t row = peek_all_at(ada).value().at(0).id;
  testing::ListenerStandIn listener("ada", testing::Checker::Binary);
  // The note ties that row to the running listener's pid, so the hook holds the row back and shows
  // only the other.
  ASSERT_TRUE(write_spread_note(ada, {row, listener.pid(), "0123abcd", 1200, false}));
  std::string context = context_of(hook("hook-check", hook_json("s-ada", "PreToolUse")), "PreToolUse");
  EXPECT_THAT(context, HasSubstr(">beside</kiv_message>"));
  EXPECT_THAT(context, ::testing::Not(HasSubstr("sss")));
  EXPECT_EQ(pending_count_at(ada).value(), 1);

  // The same note with a pid that is not running releases the row.
  ASSERT_TRUE(write_spread_note(ada, {row, testing::dead_pid(), "0123abcd", 1200, false}));
  context = context_of(hook("hook-check", hook_json("s-ada", "PreToolUse")), "PreToolUse");
  // At 5000 bytes it fits the block, so it is shown whole and let go.
  EXPECT_THAT(context, HasSubstr(">" + std::string(5000, 's') + "</kiv_message>"));
  EXPECT_EQ(pending_count_at(ada).value(), 0);
}

// A deferred message is for the hooks alone; one too long for their block
// is handed to the listener and `poll`, which then show it.
TEST_F(MessageHookTest, ADeferredMessageTooLongForTheBlockIsReleasedToTheListener) {
  ASSERT_TRUE(spool_message_deferred_at(ada, "ada-psyche", std::string(20000, 'd')));
  // A deferred message is named with normal priority, where the spooled one above was high.
  EXPECT_THAT(context_of(hook("hook-check", hook_json("s-ada", "PreToolUse")), "PreToolUse"),
              HasSubstr("<kiv_message_long from=\"ada-psyche\" priority=\"normal\" bytes=\"20000\">"));
  // Naming it also ends its deferral, so it now appears among the non-deferred rows.
  EXPECT_EQ(peek_non_deferred_at(ada).value().size(), 1u);
}

TEST_F(MessageHookTest, ShowsNothingForInputThatIsNotAUsersSession) {
  ASSERT_TRUE(spool_message_at(ada, "mira", "hi").ok());
  // The tool_input alone is HOOK_INPUT_MAX_BYTES long, so the whole input is over the limit.
  const std::string big = hook_json("s-ada", "PreToolUse", R"("tool_input":")" + std::string(HOOK_INPUT_MAX_BYTES, 'a') + "\"");
  // Each input fails one check: empty, not JSON, a subagent's (agent_type or agent_id), a repeated
  // or non-string session_id, another session, too large, or holding a byte that is not UTF-8.
  for (const std::string& input :
       {std::string(), std::string("not json"), hook_json("s-ada", "PreToolUse", R"("agent_type":"Explore")"),
        hook_json("s-ada", "PreToolUse", R"("agent_id":"x")"), std::string(R"({"session_id":"s-ada","session_id":"s-ada"})"),
        std::string(R"({"session_id":7})"), hook_json("s-other", "PreToolUse"), big,
        std::string("{\"session_id\":\"s-ada\",\"x\":\"\xff\"}")}) {
    RunResult r = hook("hook-check", input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "") << input.substr(0, 80);
  }
  // Nothing was consumed: the message is still pending and the marker still set.
  EXPECT_EQ(pending_count_at(ada).value(), 1);
  EXPECT_TRUE(has_messages_at(ada));
}

TEST_F(MessageHookTest, WithoutTheMarkerNoDatabaseIsOpened) {
  ASSERT_TRUE(spool_message_at(ada, "mira", "hi").ok());
  // Removing the marker hides the spooled message, so the hook shows nothing and the message stays
  // pending.
  clear_has_messages_at(ada);
  EXPECT_EQ(hook("hook-check", hook_json("s-ada", "PreToolUse")).out, "");
  EXPECT_EQ(pending_count_at(ada).value(), 1);
}

TEST_F(MessageHookTest, NeitherGitNorGhStarts) {
  testing::LoggingStandIns tools({"git", "gh"});
  ASSERT_TRUE(spool_message_at(ada, "mira", "hi").ok());
  // The check prints the message without starting git or gh.
  EXPECT_NE(hook("hook-check", hook_json("s-ada", "PreToolUse"), {{"PATH", tools.path_env()}}).out, "");
  // With the perch gone, session start takes the picker path and also starts neither tool.
  fs::remove_all(ada);
  EXPECT_EQ(hook("plugin-session-start", hook_json("s-new", "SessionStart", R"("source":"startup")"),
                 {{"PATH", tools.path_env()}}).exit_code, 0);
  EXPECT_EQ(tools.log(), "");
}

TEST_F(MessageHookTest, ThePromptHookStartsThePullWhenSyncIsOn) {
  testing::LoggingStandIns git({"git"});
  // Sync being enabled is what makes hook-prompt start a pull.
  SyncSettings enabled;
  enabled.state = SyncState::Enabled;
  ASSERT_TRUE(write_sync_settings(enabled).ok());
  RunResult r = hook("hook-prompt", hook_json("s-ada", "UserPromptSubmit", R"("prompt":"hi")"),
                     {{"PATH", git.path_env()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // Detached: the prompt does not wait for it.
  EXPECT_TRUE(testing::wait_until([&] {
    const std::string log = git.log();
    return log.find("a-ada") != std::string::npos && log.find("p-project") != std::string::npos;
  })) << git.log();
}

// ---- Sync disable -------------------------------------------------------------------

TEST_F(HooksTest, TheDisableRecordsTheStopAndSaysSoOnlyOnceWritten) {
  SyncSettings enabled;
  enabled.state = SyncState::Enabled;
  enabled.remote_url = "git@example.invalid:me/qor-agent-storage.git";
  enabled.next_retry_after_ts = "2030-01-01T00:00:00Z";
  enabled.consecutive_failures = 3;
  // Settings with a remote, a retry time and three failures, all of which the disable must handle.
  ASSERT_TRUE(write_sync_settings(enabled).ok());
  RunResult r = home.run({"psyche-sync-setup", "--disable"});
  EXPECT_EQ(r.exit_code, 0);
  // The message is printed only after the settings are written.
  EXPECT_EQ(r.out, "sync disabled; doctor will report state=failing. Re-run /qor:psyche-sync-setup without --disable "
                   "to re-enable.\n");
  SyncSettings s = read_sync_settings();
  // Disabling records a user-disabled failure: counter reset, retry time cleared, remote kept.
  EXPECT_EQ(s.state, SyncState::Failing);
  EXPECT_EQ(s.last_failure_reason, "user-disabled");
  EXPECT_TRUE(s.last_failure_ts);
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_EQ(s.next_retry_after_ts, std::nullopt);
  EXPECT_EQ(s.remote_url, enabled.remote_url);

  // Replacing the settings file with a non-empty folder makes the write fail.
  fs::remove(sync_settings_path().value());
  fs::create_directories(sync_settings_path().value() / "x");
  RunResult failed = home.run({"psyche-sync-setup", "--disable"});
  // A failed write exits 1 with nothing on standard output, and the path and reason on standard
  // error.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, StartsWith("psyche-sync-setup: could not write " + sync_settings_path().value().string() + ": "));
}

}  // namespace
}  // namespace kiv
