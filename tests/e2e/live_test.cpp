// A live agent end to end: `live start` runs the Dazeza wrapper, which runs
// the real Claude Code for the Dazeza's session against the model stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "context/context_blocks.hpp"
#include "context/wrapper_state.hpp"
#include "e2e/e2e_support.hpp"
#include "live/start.hpp"
#include "support/ids.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::wait_until;

// The heading of the Dazeza's standing-instructions document. requests_with() on it finds the
// request that delivered the document, and a later request whose history holds it shows that the
// same session was resumed.
constexpr std::string_view DAZEZA_DOCUMENT_TITLE = "psyche.md — standing instructions of the Dazeza of alice";

// True when any spool row of `perch` contains `part`. A row is "<sender>|<body>|<delivered>", so
// the match may fall in any of the three fields. An empty spool gives false.
bool has_row(const fs::path& perch, std::string_view part) {
  for (const std::string& row : spool_rows(perch))
    if (row.find(part) != std::string::npos) return true;
  return false;
}

// Each test gets a fresh World. SetUp sets up the Selves alice and bob, so alice's Dazeza has a
// peer to answer and both spools exist. Its assertions stop the test before its body when setup
// fails.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(world.kiv({"setup", "alice"}).exit_code, 0);
    ASSERT_EQ(world.kiv({"setup", "bob"}).exit_code, 0);
  }
  void TearDown() override {
    (void)world.kiv({"live", "stop", "alice"});
    // Every process of the world's home must be gone within 60 s. The leftovers check after it
    // names any process that remains, so a leak fails the test with its command line.
    EXPECT_TRUE(wait_until([&] { return world.processes().empty(); }, 60s));
    EXPECT_THAT(world.leftovers(), ::testing::IsEmpty());
  }
  std::string wrapper_log() const {
    // Appended to failure messages. It reads empty when no log path is known for alice's agent.
    auto path = psyche_wrapper_log_path(testing::agent_id("alice"));
    return path ? testing::read_file(*path) : std::string();
  }
  fs::path kivery() const { return world.home().home() / "kivery"; }
  // alice's agent worktree in the tracked psyches repository, where live_context.md is committed.
  fs::path worktree() const { return world.home().home() / "psyches" / "tracked" / "agents" / "alice"; }
  bool committed(std::string_view text) const {
    // `git log -p` prints each commit's diff of live_context.md, so this is true once any commit
    // added or removed `text`. git() gives "" on failure, so a missing repository reads as nothing
    // committed.
    return world.git(worktree(), {"log", "-p", "--", "live_context.md"}).find(text) != std::string::npos;
  }

  // The Dazeza keeps what it is told in its live context, as its standing
  // instructions ask: on `trigger` it reads the file, writes both slices of
  // it, and tells its Self "E2E_SAVED". Everything else it answers "ready".
  std::string dazeza_saves(std::string_view trigger, std::string_view live) const {
    const std::string file = (worktree() / "live_context.md").string();
    // The file the Dazeza writes holds both slices: the live slice taken from `live`, and a fixed
    // project slice about ledger-tools.
    const std::string content = "<live-context>\n" + std::string(live) +
                                "\n</live-context>\n<project-context>\nledger-tools keeps its books in CSV\n"
                                "</project-context>\n";
    const auto tool = [](std::string_view name, nlohmann::json input) {
      return nlohmann::json{{"tool_use", {{"name", name}, {"input", std::move(input)}}}};
    };
    const nlohmann::json saved = {{"text", "<NOTIFY>E2E_SAVED</NOTIFY>"}};
    // The trigger in a fresh turn, not a tool result, asks for a Read of the file. The Read's
    // result, in a turn that still holds the trigger, gets the Write. The Write's success message,
    // for a new or an updated file, gets the notice. So one trigger yields Read, then Write, then
    // E2E_SAVED to the Self.
    nlohmann::json script = {
        {"rules",
         {{{"match", trigger}, {"tool_result", false}, {"answer", tool("Read", {{"file_path", file}})}},
          {{"match", "File created successfully"}, {"answer", saved}},
          {{"match", "has been updated successfully"}, {"answer", saved}},
          {{"tool_result", true},
           {"match_any", trigger},
           {"answer", tool("Write", {{"file_path", file}, {"content", content}})}}}},
        {"default", {{"text", "ready"}}}};
    // Compact JSON for ModelStandIn::script, which replaces the script that answers the next
    // request.
    return script.dump();
  }

  // Built before SetUp and destroyed after TearDown, so TearDown's process checks run while the
  // world's home still exists.
  World world;
};

TEST_F(Live, ADazezaAnswersAMessageWithAReplyAndANotice) {
  // One model answer carries both blocks. The REPLY must reach bob's spool and the NOTIFY alice's.
  world.model().script(R"({"rules":[
    {"match":"E2E_THREE_PING","answer":{"text":"<REPLY>E2E_PONG for bob</REPLY>\n<NOTIFY>E2E_NOTE bob pinged</NOTIFY>"}}
  ],"default":{"text":"ready"}})");
  const RunResult started = world.kiv({"live", "start", "alice"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err << wrapper_log();
  // The wrapper has published its state under alice-psyche by the time `live start` returns. Its
  // session_uuid names the transcript checked below.
  const auto state = read_wrapper_state(testing::perch_id("alice-psyche"));
  ASSERT_TRUE(state);

  // bob's message body goes in on standard input.
  ASSERT_EQ(world.kiv({"send", "alice-psyche", "bob"}, "E2E_THREE_PING from bob").exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return has_row(kivery() / "bob", "E2E_PONG for bob"); }, 60s)) << wrapper_log();
  EXPECT_TRUE(wait_until([&] { return has_row(kivery() / "alice", "E2E_NOTE bob pinged"); }, 60s)) << wrapper_log();

  // The session the wrapper recorded is the one Claude Code wrote and resumed.
  EXPECT_TRUE(fs::exists(world.transcript_in(world.home().home() / "psyches" / "tracked", state->session_uuid)));
  // The first request carrying the document is the session's initialisation, and its turn must
  // also bring the current live-context header.
  const auto init = world.model().requests_with(DAZEZA_DOCUMENT_TITLE);
  ASSERT_FALSE(init.empty());
  EXPECT_THAT(init.front().turn, HasSubstr(CURRENT_LIVE_HEADER));
  const auto ping = world.model().requests_with("E2E_THREE_PING");
  ASSERT_EQ(ping.size(), 1u);
  // Exactly one request held the ping, and its history already contained the document. So the ping
  // was answered in the initialised session, resumed, not in a new one.
  EXPECT_THAT(ping.front().history, HasSubstr(DAZEZA_DOCUMENT_TITLE));
}

TEST_F(Live, AResumedSessionOfTheSelfGetsItsStoredContext) {
  const std::string session = random_uuid_v4();
  // alice's Self lives in a kept session, so the context stored by its Dazeza can be checked when
  // that session is resumed.
  SelfSession self(world, "alice", session);
  ASSERT_TRUE(self.joined()) << ::testing::PrintToString(world.leftovers());

  world.model().script(dazeza_saves("E2E_SEVEN_UPDATE", "E2E_STORED_CONTEXT alice is reconciling the ledger"));
  const RunResult started = world.kiv({"live", "start", "alice"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err << wrapper_log();
  ASSERT_EQ(world.kiv({"send", "alice-psyche", "alice"}, "E2E_SEVEN_UPDATE: I am reconciling the ledger").exit_code, 0);
  // The notice shows that the Dazeza's Write finished. Only after it does the commit of
  // live_context.md have to appear.
  ASSERT_TRUE(wait_until([&] { return has_row(kivery() / "alice", "E2E_SAVED"); }, 60s)) << wrapper_log();
  EXPECT_TRUE(wait_until([&] { return committed("E2E_STORED_CONTEXT"); }, 60s)) << wrapper_log();

  // The user leaves the session and later resumes it, in a new process.
  world.model().script(R"({"rules":[],"default":{"text":"welcome back"}})");
  ASSERT_TRUE(self.end());
  // A new process resumes the session by its id, as a user returning later would.
  const RunResult resumed = world.claude({"-p", "E2E_SEVEN_BACK", "--resume", session, "--output-format", "json"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const auto back = world.model().requests_with("E2E_SEVEN_BACK");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_THAT(back.front().turn, HasSubstr("<psyche-context id=\"alice\">"));
  EXPECT_THAT(back.front().turn, HasSubstr("E2E_STORED_CONTEXT alice is reconciling the ledger"));
  // Its listener went with the session it left: it is told to listen again.
  EXPECT_THAT(back.front().turn, HasSubstr("<kiv_orphan_warning id=\"alice\">"));
}

TEST_F(Live, SignoffRunsTheFinalSessionCommitsAndEndsTheWrapper) {
  world.model().script(dazeza_saves("E2E_SIX_SIGNOFF", "E2E_FINAL_CONTEXT alice signed off after the ledger"));
  const RunResult started = world.kiv({"live", "start", "alice"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err << wrapper_log();
  // `live start` left processes running. Without them, the empty check after signoff would prove
  // nothing.
  ASSERT_FALSE(world.processes().empty());

  // The message holds the trigger, so the final Dazeza turn reads and rewrites live_context.md
  // before the wrapper exits.
  const RunResult signoff = world.kiv({"live", "signoff", "alice", "-m", "E2E_SIX_SIGNOFF the ledger is reconciled"});
  ASSERT_EQ(signoff.exit_code, 0) << signoff.out << signoff.err;
  EXPECT_TRUE(wait_until([&] { return world.processes().empty(); }, 60s)) << wrapper_log();
  EXPECT_THAT(wrapper_log(), HasSubstr("Final psyche invocation complete, wrapper exiting"));
  EXPECT_TRUE(committed("E2E_FINAL_CONTEXT")) << wrapper_log();
  EXPECT_FALSE(world.model().requests_with("E2E_SIX_SIGNOFF").empty());
}

TEST_F(Live, AnEchoCommuneSummarisesTheSelfsTranscript) {
  const std::string session = random_uuid_v4();
  world.model().script(R"({"rules":[],"default":{"text":"E2E_FOUR_ANSWER the totals differ by 3"}})");
  // One question and answer are recorded in the session before alice joins it by resuming. This
  // gives the commune a transcript to summarise.
  ASSERT_EQ(world.claude({"-p", "E2E_FOUR_TURN why are the ledger totals off?", "--session-id", session}).exit_code, 0);
  SelfSession self(world, "alice", session, /*resume=*/true);
  ASSERT_TRUE(self.joined()) << ::testing::PrintToString(world.leftovers());
  const RunResult started = world.kiv({"live", "start", "alice"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err << wrapper_log();

  // The summariser reads the excerpt file its prompt names, then answers
  // with what the read gave back.
  world.model().script(R"({"rules":[
    {"match":"Delta source: Read ","tool_result":false,
     "answer":{"tool_use":{"name":"Read","input":{"file_path":"{{re:Delta source: Read (\\S+)}}"}}}},
    {"tool_result":true,"match_any":"Delta source: Read ",
     "answer":{"text":"[COMMUNE]\n<live-context>\nE2E_ECHO {{tool_result}}\n</live-context>\n[/COMMUNE]"}}
  ],"default":{"text":"ok"}})");
  // The command must exit 0 before the Dazeza's spool is polled.
  const RunResult echo = world.kiv({"_echo-commune", "--force", session, "alice", "alice-psyche"});
  ASSERT_EQ(echo.exit_code, 0) << echo.out << echo.err;

  // The summary lands in the Dazeza's perch, nested under alice's.
  const fs::path dazeza = kivery() / "alice" / "nested" / "alice-psyche";
  // A matching row is an echo_commune row with the E2E_ECHO prefix and both the question and the
  // answer. The question and answer can only get there through the Read of the excerpt file.
  const auto echoed = [&] {
    for (const std::string& row : spool_rows(dazeza))
      if (row.find("echo_commune") != std::string::npos && row.find("E2E_ECHO") != std::string::npos &&
          row.find("E2E_FOUR_TURN") != std::string::npos && row.find("E2E_FOUR_ANSWER") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(wait_until(echoed, 60s)) << ::testing::PrintToString(spool_rows(dazeza)) << echo.err;
  // Exactly one summariser request, so the commune ran once.
  EXPECT_EQ(world.model().requests_with("Delta source: Read ").size(), 1u);
}

// A Self belongs to its own session: another session started beside it, in
// another repository, is offered the picker and is not told it is that Self.
TEST_F(Live, ASessionBesideALiveSelfIsOfferedThePickerNotTheSelf) {
  const std::string a = random_uuid_v4();
  SelfSession self(world, "alice", a);
  ASSERT_TRUE(self.joined()) << ::testing::PrintToString(world.leftovers());

  const fs::path other = world.make_repository("garden-planner");
  world.model().script(R"({"rules":[],"default":{"text":"hello"}})");
  // Session b runs in another repository, without any of alice's session ids.
  const RunResult b = world.claude_in(other, {"-p", "E2E_NINE_BESIDE", "--output-format", "json"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  const auto first = world.model().requests_with("E2E_NINE_BESIDE");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0].turn, HasSubstr("<qor-live-auto-pick>"));
  // Session b gets no active-perch block and no Self identity. No live-agent id file is written in
  // its project either.
  EXPECT_THAT(first[0].turn, Not(HasSubstr("<kiv-active-perch")));
  EXPECT_THAT(first[0].turn, Not(HasSubstr("You are Self")));
  EXPECT_FALSE(fs::exists(other / ".claude" / "LIVE_AGENT_IDS.json"));

  // The Self's record still names its own session and process.
  const auto record = nlohmann::json::parse(testing::read_file(kivery() / "alice" / "info.json"));
  EXPECT_EQ(record.value("session_id", ""), a);
  EXPECT_EQ(record.value("parent_pid", 0u), self.claude_pid());
}

// The final message of a Self started in a project keeps both slices: the
// project slice is committed on the project's branch.
TEST_F(Live, ASignoffStoresTheProjectSliceOnTheProjectsBranch) {
  SelfSession self(world, "alice", random_uuid_v4());
  ASSERT_TRUE(self.joined()) << ::testing::PrintToString(world.leftovers());
  world.model().script(R"({"rules":[],"default":{"text":"ready"}})");
  const RunResult started = world.kiv({"live", "start", "alice"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err << wrapper_log();

  const RunResult signoff = world.kiv(
      {"live", "signoff", "alice", "-m",
       "<live-context>\nE2E_EIGHT_LIVE alice balanced the ledger\n</live-context>\n"
       "<project-context>\nE2E_EIGHT_PROJECT ledger-tools closes its books monthly\n</project-context>"});
  ASSERT_EQ(signoff.exit_code, 0) << signoff.err;
  // The signoff reports on stderr that the project slice was written and nothing was left
  // unstored.
  EXPECT_THAT(signoff.err, HasSubstr("project=written"));
  EXPECT_THAT(signoff.err, Not(HasSubstr("not stored")));

  // The project slice lives in the ledger-tools projects repository, in alice.md on branch
  // p-ledger-tools.
  const fs::path project = world.home().home() / "psyches" / "tracked" / "projects" / "ledger-tools";
  EXPECT_THAT(world.git(project, {"log", "-p", "p-ledger-tools", "--", "alice.md"}),
              HasSubstr("E2E_EIGHT_PROJECT ledger-tools closes its books monthly"));
  EXPECT_TRUE(committed("E2E_EIGHT_LIVE"));
  // The signoff ended the listener, and with it the session.
  EXPECT_TRUE(self.end());
}

TEST_F(Live, TheWrapperLogShowsClaudeRefusingRootWithoutASandbox) {
  // Only a root run can show the refusal, so other runs skip.
  if (!testing::running_as_root()) GTEST_SKIP() << "only root is refused";
  platform::EnvList env = world.env();
  // IS_SANDBOX is dropped from the list passed and also named in env_remove. Neither way gives the
  // child the variable.
  std::erase_if(env, [](const auto& entry) { return entry.first == "IS_SANDBOX"; });
  platform::ChildSpec spec = world.home().spec({"live", "start", "alice"}, {.env = env, .cwd = world.project()});
  spec.env_remove.emplace_back("IS_SANDBOX");
  // Its status says little: the wrapper may end before or after `live start`
  // reads the session it published.
  (void)platform::run_child(spec);
  // The run's status is ignored. Instead the test waits for the wrapper's log to record the failed
  // initialisation.
  EXPECT_TRUE(wait_until([&] { return wrapper_log().find("init_session FAILED") != std::string::npos; }, 60s));
  const std::string log = wrapper_log();
  EXPECT_THAT(log, HasSubstr("cannot be used with root/sudo privileges for security reasons"));
  EXPECT_THAT(log, HasSubstr("init_session FAILED: exit 1 without output"));
  EXPECT_TRUE(world.model().requests().empty());
}

}  // namespace
}  // namespace kiv::e2e
