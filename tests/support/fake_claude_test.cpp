/*
 * Runs the fake claude script as a real child and checks, through its output and what calls()
 * reads back, that it records each call, takes steps in order when their match fits, holds a call
 * until an awaited file exists, and gives each step to one call only when calls run in parallel.
 * Each test gets fresh fake and work folders from the fixture.
 */
#include "support/fake_claude.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/process.hpp"

namespace kiv::testing {
namespace {

using ::testing::ElementsAre;

class FakeClaudeTest : public ::testing::Test {
 protected:
  // Runs claude in the work folder unless told otherwise, with the fake's environment and a 30 s
  // limit; a child that fails to start is flagged by EXPECT_TRUE and yields an empty result, so
  // the test goes on.
  platform::ChildResult call(std::vector<std::string> args, std::string input = {},
                             std::optional<fs::path> cwd = std::nullopt) const {
    platform::ChildSpec spec;
    spec.program = "claude";
    spec.args = std::move(args);
    spec.env = fake_.env();
    spec.stdin_data = std::move(input);
    spec.cwd = cwd.value_or(work_.path());
    spec.timeout = 30s;
    // The fake is found on the PATH it is given, as the program under test
    // would find it.
    auto guards = fake_.activate();
    auto run = platform::run_child(spec);
    EXPECT_TRUE(run);
    return run ? *run : platform::ChildResult{};
  }

  FakeClaude fake_;
  TempDir work_;
};

TEST_F(FakeClaudeTest, RecordsEachCallAndAnswersOkWithoutAStep) {
  auto run = call({"-p", "two words"}, "the prompt\nline two");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "ok\n");
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].argv, ElementsAre("-p", "two words"));
  EXPECT_EQ(calls[0].stdin_text, "the prompt\nline two");
  EXPECT_EQ(calls[0].cwd, work_.path().string());
  EXPECT_EQ(calls[0].env_value("FAKE_CLAUDE_DIR"), fake_.dir().string());
  EXPECT_TRUE(calls[0].pid.has_value());
  EXPECT_EQ(calls[0].exit_code, 0);
  EXPECT_FALSE(calls[0].step.has_value());
}

TEST_F(FakeClaudeTest, StepsAnswerInOrderWhenTheirMatchFits) {
  fake_.write_fixture("notes.md", "fixture text\n");
  write_file(work_.path() / "old.txt", "x");
  fake_.add_step({.match = "needle", .stdout_text = "matched\n"});
  fake_.add_step({.write = "notes.md:out/notes.md",
                  .delete_path = "old.txt",
                  .stdout_text = "{\"result\":\"a\\nb\"}\n%s\tend",
                  .stderr_text = "trouble\n",
                  .exit_code = 3});
  fake_.add_step({.stdout_bytes = 5});
  struct Row {
    std::string input;
    int exit_code;
    std::string out, err;
  };
  // Steps are taken in the order added, and a step whose match the input lacks is passed over: the
  // first hay call takes step two, the second takes step three (five bytes of x), "a needle here"
  // then takes step one, and the last call finds no step and gets ok.
  const Row rows[] = {
      // The first step waits for "needle": the second is taken.
      {"hay", 3, "{\"result\":\"a\\nb\"}\n%s\tend", "trouble\n"},
      {"hay", 0, "xxxxx", ""},
      {"a needle here", 0, "matched\n", ""},
      {"hay", 0, "ok\n", ""},  // no step left
  };
  for (const Row& row : rows) {
    auto run = call({"-p"}, row.input);
    EXPECT_EQ(run.exit_code, row.exit_code) << row.input;
    EXPECT_EQ(run.out, row.out) << row.input;
    EXPECT_EQ(run.err, row.err) << row.input;
  }
  EXPECT_EQ(read_file(work_.path() / "out" / "notes.md"), "fixture text\n");
  EXPECT_FALSE(fs::exists(work_.path() / "old.txt"));
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].exit_code, 3);
  // The step file the call took is recorded whole, its match line first, as add_step writes it.
  EXPECT_THAT(calls[2].step.value_or(""), ::testing::StartsWith("match=needle\n"));
}

TEST_F(FakeClaudeTest, AnAwaitingStepGoesOnOnlyOnceItsFileExists) {
  const fs::path go = work_.path() / "go";
  fake_.add_step({.await_file = go, .stdout_text = "went on\n"});
  auto guards = fake_.activate();
  BackgroundProcess waiting({.program = "claude", .args = {"-p"}, .env = fake_.env(), .cwd = work_.path()});
  // Waits until the call has taken its step, so the checks below see it blocked on the file and
  // not on finding a step.
  ASSERT_TRUE(wait_until([&] {
    auto calls = fake_.calls();
    return calls.size() == 1 && calls[0].step.has_value();
  }));
  // The step is taken and nothing but the file lets the call go on.
  EXPECT_FALSE(waiting.wait(0ms));
  EXPECT_FALSE(fake_.calls()[0].exit_code.has_value());
  write_file(go, "");
  EXPECT_EQ(waiting.read_line(), "went on");
  EXPECT_EQ(waiting.wait(), 0);
  EXPECT_EQ(fake_.calls()[0].exit_code, 0);
}

TEST_F(FakeClaudeTest, ParallelCallsNeverShareAStepAndNoDirectoryMeans97) {
  constexpr int CALLS = 8;
  for (int i = 0; i < CALLS; ++i) fake_.add_step({.stdout_text = "answer " + std::to_string(i)});
  std::vector<std::string> outs(CALLS);
  {
    auto guards = fake_.activate();
    std::vector<std::thread> threads;
    for (int i = 0; i < CALLS; ++i)
      threads.emplace_back([&, i] {
        platform::ChildSpec spec{.program = "claude", .env = fake_.env(), .timeout = 30s};
        auto run = platform::run_child(spec);
        if (run) outs[i] = run->out;
      });
    for (auto& t : threads) t.join();
  }
  // Eight different outputs mean no two calls printed the same step, and an empty steps folder
  // means every step was taken.
  EXPECT_EQ(std::set<std::string>(outs.begin(), outs.end()).size(), static_cast<size_t>(CALLS));
  EXPECT_EQ(fake_.calls().size(), static_cast<size_t>(CALLS));
  EXPECT_TRUE(fs::is_empty(fake_.dir() / "steps"));

  // Run by its full path with FAKE_CLAUDE_DIR removed, the script must exit with 97.
  platform::ChildSpec bare{.program = (FakeClaude::bin_dir() / "claude").string(), .timeout = 30s};
  bare.env_remove = {"FAKE_CLAUDE_DIR"};
  auto run = platform::run_child(bare);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 97);
}

}  // namespace
}  // namespace kiv::testing
