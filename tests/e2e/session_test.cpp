// A user's Claude Code sessions with the plugin, end to end: the real
// program runs the hooks, the model stand-in plays the model.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/event_escape.hpp"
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


// The body of a message that a stream's reader gets in parts: every
// EVENT-PART line of `text`, its contents joined in order and decoded.
std::string joined_parts(std::string_view text) {
  std::string joined;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("<EVENT-PART ")) continue;
    const std::size_t open = line.find('>') + 1, close = line.rfind("</EVENT-PART>");
    if (close != std::string_view::npos && close >= open) joined += line.substr(open, close - open);
  }
  return event_body_unescape(joined);
}

// A message too long for any block of the hooks is named in the block with
// the command that shows it. Run as written in the session's Bash, the
// command gives the model every part of the oldest one, and the session's
// hooks still find its Self afterwards: the next message shows at the next
// prompt. Output longer than Claude Code shows in a tool's result (about
// 30,000 characters) it keeps whole in a file that the result names.
TEST_F(Session, AMessageTooLongForTheBlockIsShownWholeByTheCommandTheBlockNames) {
  const std::string a = random_uuid_v4();
  join_as_alice(a);
  const fs::path alice = world.home().home() / "kivery" / "alice";
  const auto long_body = [](std::string_view name, std::size_t size) {
    std::string body = std::string(name) + "_BEGIN\n";
    for (int i = 0; body.size() < size; ++i) body += "line " + std::to_string(i) + ": <b>&amp;</b> café 台帳\n";
    return body + std::string(name) + "_END";
  };
  const std::string shown = long_body("E2E_SHOWN", 12000), saved = long_body("E2E_SAVED", 60000);
  for (const std::string& body : {shown, saved}) ASSERT_EQ(world.kiv({"send", "alice", "bob"}, body).exit_code, 0);

  answer_of(world.claude({"-p", "E2E_A_LOOK", "--resume", a, "--output-format", "json"}));
  const auto look = world.model().requests_with("E2E_A_LOOK");
  ASSERT_EQ(look.size(), 1u);
  EXPECT_THAT(look[0].turn, Not(HasSubstr("E2E_SHOWN_BEGIN")));
  const std::string lead = "bytes=\"" + std::to_string(shown.size()) + "\">Too long for this block: run ";
  const std::size_t at = look[0].turn.find(lead);
  ASSERT_NE(at, std::string::npos) << look[0].turn;
  const std::size_t end = look[0].turn.find(" to see it whole", at);
  ASSERT_NE(end, std::string::npos) << look[0].turn;
  const std::string command = look[0].turn.substr(at + lead.size(), end - at - lead.size());
  EXPECT_THAT(look[0].turn, HasSubstr("bytes=\"" + std::to_string(saved.size()) + "\">Too long for this block: run " +
                                      command + " to see it whole"));

  for (const char* run : {"E2E_A_RUN_1", "E2E_A_RUN_2"}) {
    world.model().script(bash_script(run, command));
    answer_of(world.claude({"-p", run, "--resume", a, "--output-format", "json", "--allowedTools", "Bash"}));
  }
  // The tools' results, as the model got them.
  const auto first = world.model().requests_with("E2E_SHOWN_BEGIN");
  ASSERT_EQ(first.size(), 1u) << command;
  EXPECT_TRUE(joined_parts(first[0].turn) == shown) << first[0].turn.substr(0, 2000);
  const auto second = world.model().requests_with("Full output saved to: ");
  ASSERT_EQ(second.size(), 1u);
  const std::string path_lead = "Full output saved to: ";
  const std::size_t path_at = second[0].turn.find(path_lead) + path_lead.size();
  const fs::path file = second[0].turn.substr(path_at, second[0].turn.find('\n', path_at) - path_at);
  EXPECT_TRUE(joined_parts(read_file(file)) == saved) << second[0].turn.substr(0, 2000);
  for (const std::string& row : spool_rows(alice)) EXPECT_TRUE(row.ends_with("|1")) << row.substr(0, 100);

  ASSERT_EQ(world.kiv({"send", "alice", "bob"}, "E2E_SHORT_AFTER").exit_code, 0);
  answer_of(world.claude({"-p", "E2E_A_AFTER", "--resume", a, "--output-format", "json"}));
  const auto after = world.model().requests_with("E2E_A_AFTER");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_THAT(after[0].turn, HasSubstr(">E2E_SHORT_AFTER</kiv_message>"));
  EXPECT_THAT(world.leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kiv::e2e
