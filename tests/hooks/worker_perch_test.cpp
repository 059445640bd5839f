/*
 * Tests worker perches, numbered folders made under a parent perch's nested folder for each
 * subagent. parse_working_counter reads the .working-counter file. hook-subagent-start finds the
 * live perch of the hook's session, raises its counter and writes worker <parent>-w<n> with
 * info.json, a ready file and an inbox, and hook-subagent-stop removes a worker's ready file. The
 * fixture registers ada as live in session s-ada, start() sends a SubagentStart hook, and worker()
 * and record() locate and parse a worker's record.
 */
#include "hooks/worker_perch.hpp"

#include <future>
#include <gmock/gmock.h>
#include <set>

#include "registry/records.hpp"
#include "support/harness.hpp"
#include "support/hook_support.hpp"
#include "support/ids.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::write_perch;

// Accepts one number with surrounding whitespace and at most one plus sign, up to 4294967295;
// empty text, letters, a minus, two signs, two numbers, 4294967296 and hex all read as 0.
TEST(WorkingCounterTest, ReadsTheLastNumberOrZero) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"7", 7},  {" 7\n", 7}, {"+7", 7},  {"4294967295", 4294967295u}, {"", 0},     {"abc", 0},
      {"-3", 0}, {"++7", 0},  {"7 8", 0}, {"4294967296", 0},           {"0x10", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_working_counter(c.text), c.value) << c.text;
}

class WorkerPerchTest : public testing::HookTest {
 protected:
  fs::path ada = write_perch(home, {.id = "ada", .state = "live", .session_id = "s-ada"});
  fs::path counter = ada / ".working-counter";

  testing::RunResult start(const std::string& agent_id, const std::string& session = "s-ada") {
    return hook("hook-subagent-start",
                testing::hook_json(session, "SubagentStart",
                                   R"("agent_id":")" + agent_id + R"(","agent_type":"general-purpose")"));
  }
  fs::path worker(int n) const { return ada / "nested" / ("ada-w" + std::to_string(n)); }
  InfoJson record(int n) const { return InfoJson::parse(read_file(worker(n) / "info.json")).value(); }
};

TEST_F(WorkerPerchTest, EachSubagentGetsTheNextWorker) {
  for (int n = 1; n <= 2; ++n) {
    const std::string id = "ada-w" + std::to_string(n);
    testing::RunResult r = start("agent-" + std::to_string(n));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(context_of(r, "SubagentStart"),
              "[WORKING_PERCH_NOTICE] Your kiv perch is " + id +
                  ", a worker of ada. Report to your parent with: echo '<text>' | $KIV send ada " + id);
    // The counter holds the last number handed out, so after the nth start it reads n.
    EXPECT_EQ(read_file(counter), std::to_string(n));
    const InfoJson info = record(n);
    EXPECT_EQ(info.kiv_id, id);
    EXPECT_EQ(info.mode, "working");
    EXPECT_EQ(info.pid, PidValue(0u));
    EXPECT_EQ(info.session_id, "s-ada");
    EXPECT_EQ(info.state, PerchState::Working);
    EXPECT_EQ(info.parent_id, "ada");
    EXPECT_EQ(info.agent_id, "agent-" + std::to_string(n));
    EXPECT_EQ(info.parent_pid, std::nullopt);
    EXPECT_TRUE(fs::exists(worker(n) / "ready"));
    EXPECT_TRUE(fs::is_directory(worker(n) / "inbox"));
    // The worker lives only under ada's nested folder; no top-level perch of that id is made.
    EXPECT_FALSE(fs::exists(home.home() / "kivery" / id));
  }
  // The pattern pins the key order of info.json and a started time with a numeric offset.
  EXPECT_THAT(read_file(worker(1) / "info.json"),
              ::testing::MatchesRegex(R"(\{"kiv_id":"ada-w1","started":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:)"
                                      R"([0-9]{2}[+-][0-9]{2}:[0-9]{2}","mode":"working","pid":0,"session_id":"s-ada",)"
                                      R"("state":"working","parent_id":"ada","agent_id":"agent-1"\})"));
}

TEST_F(WorkerPerchTest, SubagentsStartedAtOnceNeverShareAWorker) {
  std::vector<std::future<testing::RunResult>> runs;
  // Eight hooks run at once; each reply's context up to its first comma names its worker. Eight
  // distinct names, a counter of eight and eight distinct agent ids show no number was shared or
  // skipped.
  for (int i = 0; i < 8; ++i) runs.push_back(std::async(std::launch::async, [this, i] { return start("a" + std::to_string(i)); }));
  std::set<std::string> workers;
  for (auto& run : runs) {
    testing::RunResult r = run.get();
    auto value = json::parse(r.out);
    ASSERT_TRUE(value) << r.out << r.err;
    const std::string context = (*value)["hookSpecificOutput"]["additionalContext"].get<std::string>();
    workers.insert(context.substr(0, context.find(',')));
  }
  EXPECT_EQ(workers.size(), 8u);
  EXPECT_EQ(read_file(counter), "8");
  std::set<std::string> agents;
  for (int n = 1; n <= 8; ++n) agents.insert(record(n).agent_id.value_or(""));
  EXPECT_EQ(agents.size(), 8u);
}

TEST_F(WorkerPerchTest, TheCounterNeverWrapsAndNoFolderIsReused) {
  // At the counter's largest value there is no next number: no worker is made and the counter is
  // not changed.
  write_file(counter, "4294967295");
  testing::RunResult r = start("agent-1");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(counter), "4294967295");
  EXPECT_FALSE(fs::exists(ada / "nested"));

  // A worker folder already there (its counter lost) is passed over.
  write_file(counter, "0");
  fs::create_directories(worker(1));
  // With the counter at 0 and ada-w1 already present, the number 1 is passed over and the counter
  // records 2.
  EXPECT_EQ(spawn_worker_perch(testing::perch_id("ada"), std::nullopt, std::nullopt), "ada-w2");
  EXPECT_EQ(read_file(counter), "2");
  EXPECT_FALSE(fs::exists(worker(1) / "info.json"));
  const InfoJson bare = record(2);
  // Without a session or agent id the record has an empty session_id and omits the agent_id key.
  EXPECT_EQ(bare.session_id, "");
  EXPECT_EQ(bare.agent_id, std::nullopt);
  EXPECT_THAT(read_file(worker(2) / "info.json"), ::testing::Not(::testing::HasSubstr("agent_id")));
}

TEST_F(WorkerPerchTest, OnlyASelfIdBecomesAParent) {
  // An id that is no perch id is no parent: the lookups never give one.
  EXPECT_FALSE(validate_perch_id("../ada"));
  // An id shaped as a worker or psyche id is refused as a parent.
  EXPECT_EQ(spawn_worker_perch(testing::perch_id("ada-w1"), std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(spawn_worker_perch(testing::perch_id("ada-psyche"), std::nullopt, std::nullopt), std::nullopt);
  // A parent whose folder is missing gets it, and its counter is kept.
  EXPECT_EQ(spawn_worker_perch(testing::perch_id("bo"), std::nullopt, std::nullopt), "bo-w1");
  EXPECT_EQ(read_file(home.home() / "kivery" / "bo" / ".working-counter"), "1");
  EXPECT_EQ(spawn_worker_perch(testing::perch_id("bo"), std::nullopt, std::nullopt), "bo-w2");
  // A session without a Self, and an agent id that is no safe id.
  EXPECT_EQ(start("agent-1", "s-unknown").out, "");
  // An unsafe agent id still gets a worker, ada-w1 here since no earlier call made one, but its
  // record leaves agent_id out.
  EXPECT_FALSE(start("../../x").out.empty());
  EXPECT_EQ(record(1).agent_id, std::nullopt);
}

// A Self whose record names an id that is no perch id is never found: its
// subagent gets no worker, and nothing is made from the id.
TEST_F(WorkerPerchTest, ASelfWhoseRecordNamesNoPerchIdGetsNoWorker) {
  const fs::path info = ada / "info.json";
  std::string text = read_file(info);
  // Exactly 14 characters, the whole "kiv_id":"ada" pair, are replaced, so the rest of the record
  // stays valid.
  text.replace(text.find(R"("kiv_id":"ada")"), 14, R"("kiv_id":"../ada")");
  write_file(info, text);
  testing::RunResult r = start("agent-1");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(counter));
  EXPECT_FALSE(fs::exists(ada / "nested"));
  EXPECT_FALSE(fs::exists(home.home() / "ada"));
  EXPECT_FALSE(fs::exists(home.home() / "kivery" / "nested"));
}

TEST_F(WorkerPerchTest, TheStoppedSubagentsWorkerGoesOffline) {
  ASSERT_FALSE(start("agent-1").out.empty());
  ASSERT_FALSE(start("agent-2").out.empty());
  testing::RunResult r = hook("hook-subagent-stop",
                              testing::hook_json("s-ada", "SubagentStop", R"("agent_id":"agent-1","stop_hook_active":false)"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // Stopping agent-1 takes only its worker's ready file; the record stays for the sweep and
  // agent-2's worker is untouched.
  EXPECT_FALSE(fs::exists(worker(1) / "ready"));
  EXPECT_TRUE(fs::exists(worker(1) / "info.json"));  // the sweep collects it
  EXPECT_TRUE(fs::exists(worker(2) / "ready"));
}

}  // namespace
}  // namespace kiv
