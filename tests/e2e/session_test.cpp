// A user's Claude Code sessions with the plugin, end to end: the real
// program runs the hooks, the model stand-in plays the model.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "e2e/e2e_support.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::count_of;
using testing::read_file;

// A Bash call when the new turn holds `trigger`, and the call's output as the
// answer once it has run.
std::string bash_script(std::string_view trigger, std::string_view command) {
  nlohmann::json script = {
      {"rules",
       {{{"match", trigger},
         {"tool_result", false},
         {"answer", {{"tool_use", {{"name", "Bash"}, {"input", {{"command", command}, {"description", "kiv"}}}}}}}},
        {{"tool_result", true}, {"answer", {{"text", "ran: {{tool_result}}"}}}}}},
      {"default", {{"text", "ok"}}}};
  return script.dump();
}

ClaudeAnswer answer_of(const RunResult& run) {
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto answer = parse_claude_answer(run.out);
  EXPECT_TRUE(answer) << run.out;
  if (!answer) return {};
  EXPECT_FALSE(answer->is_error) << answer->result;
  return *answer;
}

// The SessionStart hook runs the transcript records: its exit code.
std::vector<int> session_start_exit_codes(const fs::path& transcript) {
  std::vector<int> codes;
  const std::string text = read_file(transcript);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    nlohmann::json line = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (!line.is_object() || !line.contains("attachment")) continue;
    const nlohmann::json& attachment = line["attachment"];
    if (attachment.value("hookEvent", "") == "SessionStart" && attachment.contains("exitCode"))
      codes.push_back(attachment.value("exitCode", -1));
  }
  return codes;
}

class Session : public ::testing::Test {
 protected:
  void join_as_alice(const std::string& session) {
    const RunResult joined = world.join_as("alice", session);
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
  }

  World world;
};

TEST_F(Session, StartGivesTheSessionItsProgramAndTheModelItsContext) {
  world.model().script(bash_script("E2E_ONE", "\"$KIV\" setup alice && echo \"kiv-ok $KIV_SESSION_ID\""));
  const std::string session = random_uuid_v4();

  const ClaudeAnswer answer = answer_of(world.claude(
      {"-p", "E2E_ONE", "--session-id", session, "--output-format", "json", "--allowedTools", "Bash"}));
  EXPECT_EQ(answer.session_id, session);
  EXPECT_THAT(answer.result, HasSubstr("kiv-ok " + session));

  EXPECT_THAT(session_start_exit_codes(world.transcript(session)), ::testing::ElementsAre(0));
  const auto first = world.model().requests_with("E2E_ONE");
  ASSERT_EQ(first.size(), 1u);
  // A bare session in a project is offered the agent picker.
  EXPECT_THAT(first[0].turn, HasSubstr("<qor-live-auto-pick>"));

  const std::string program = (world.plugin() / "kiv").string();
  const std::string env = world.env_file_text(session);
  EXPECT_THAT(env, HasSubstr("export KIV=\"" + program + "\"\n"));
  EXPECT_THAT(env, HasSubstr("export LIVE=\"" + program + " live\"\n"));
  EXPECT_THAT(env, HasSubstr("export KIV_SESSION_ID=\"" + session + "\"\n"));
  EXPECT_TRUE(fs::exists(world.home().home() / "kivery" / "alice" / "info.json"));
  EXPECT_THAT(world.leftovers(), ::testing::IsEmpty());
}

TEST_F(Session, AMessageReachesTheNextPromptOnceAndIsMarkedDelivered) {
  const std::string a = random_uuid_v4();
  const std::string b = random_uuid_v4();
  // A is offline when B writes, as a Self between two prompts may be.
  join_as_alice(a);

  world.model().script(bash_script("E2E_B_SEND", "echo E2E_HELLO_FROM_BOB | \"$KIV\" send alice bob && echo sent"));
  const ClaudeAnswer sent = answer_of(
      world.claude({"-p", "E2E_B_SEND", "--session-id", b, "--output-format", "json", "--allowedTools", "Bash"}));
  EXPECT_THAT(sent.result, HasSubstr("sent"));
  const fs::path alice = world.home().home() / "kivery" / "alice";
  EXPECT_THAT(spool_rows(alice), ::testing::ElementsAre("bob|E2E_HELLO_FROM_BOB|0"));

  answer_of(world.claude({"-p", "E2E_A_NEXT", "--resume", a, "--output-format", "json"}));
  const auto next = world.model().requests_with("E2E_A_NEXT");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_THAT(next[0].turn, HasSubstr("<kiv_messages"));
  EXPECT_EQ(count_of(next[0].turn, "E2E_HELLO_FROM_BOB"), 1u);
  EXPECT_THAT(spool_rows(alice), ::testing::ElementsAre("bob|E2E_HELLO_FROM_BOB|1"));

  answer_of(world.claude({"-p", "E2E_A_AFTER", "--resume", a, "--output-format", "json"}));
  const auto after = world.model().requests_with("E2E_A_AFTER");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_THAT(after[0].turn, Not(HasSubstr("E2E_HELLO_FROM_BOB")));
  EXPECT_THAT(after[0].history, HasSubstr("E2E_HELLO_FROM_BOB"));
  EXPECT_THAT(world.leftovers(), ::testing::IsEmpty());
}

TEST_F(Session, ASubagentWorksOnAWorkerPerchUntilItStops) {
  const std::string a = random_uuid_v4();
  join_as_alice(a);
  world.model().script(R"({"rules":[
    {"match":"E2E_SUB_TASK","answer":{"text":"E2E_SUB_DONE"}},
    {"match":"E2E_FIVE","tool_result":false,"answer":{"tool_use":{"name":"Agent","input":
      {"description":"sub task","prompt":"E2E_SUB_TASK: count the files","subagent_type":"general-purpose"}}}},
    {"tool_result":true,"answer":{"text":"main done"}}
  ],"default":{"text":"ok"}})");

  answer_of(world.claude({"-p", "E2E_FIVE", "--resume", a, "--output-format", "json", "--allowedTools", "Agent"}));
  const auto sub = world.model().requests_with("E2E_SUB_TASK");
  ASSERT_FALSE(sub.empty());
  // The subagent's first request: its task and the notice of its perch.
  EXPECT_THAT(sub.front().turn, HasSubstr("[WORKING_PERCH_NOTICE] Your kiv perch is alice-w1, a worker of alice."));
  const fs::path worker = world.home().home() / "kivery" / "alice" / "nested" / "alice-w1";
  EXPECT_TRUE(fs::exists(worker / "info.json"));
  // Its stop took the perch offline.
  EXPECT_FALSE(fs::exists(worker / "ready"));
  EXPECT_THAT(world.leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kiv::e2e
