#include "platform/process.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"
#include "support/probes.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

using kiv::testing::TempDir;

TEST(RunChildTest, FeedsStandardInputWhileReadingOutput) {
  std::string big(2 * 1024 * 1024, 'z');
  big += "end";
  auto run = run_child({.program = "cat", .stdin_data = big});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, big);
}

TEST(RunChildTest, RunsInTheGivenFolder) {
  TempDir dir;
  auto run = run_child({.program = "pwd", .cwd = dir.path()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, dir.path().string() + "\n");
}

TEST(RunChildTest, TimeoutEndsTheWholeProcessGroup) {
  auto run = run_child({.program = "sh",
                        .args = {"-c", "sleep 30 & echo $!; wait"},
                        .timeout = std::chrono::milliseconds(300),
                        .kill_grace = std::chrono::milliseconds(300)});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, -1);
  auto grandchild = static_cast<Pid>(std::stoul(run->out));
  EXPECT_TRUE(kiv::testing::wait_until([&] { return !process_exists(grandchild); }, 5s));
}

TEST(RunChildTest, EnvironmentOverridesAndRemovals) {
  kiv::testing::ScopedEnv a("KIV_T_KEEP", "keep");
  kiv::testing::ScopedEnv b("KIV_T_DROP", "drop");
  auto run = run_child({.program = "sh",
                        .args = {"-c", "echo \"$KIV_T_KEEP/${KIV_T_DROP-unset}/$KIV_T_NEW\""},
                        .env = {{"KIV_T_NEW", "new"}},
                        .env_remove = {"KIV_T_DROP"}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "keep/unset/new\n");
}

TEST(ProcessTableTest, ReadsOwnEntry) {
  auto self = read_process(current_pid());
  ASSERT_TRUE(self);
  EXPECT_NE(self->parent, 0u);
  EXPECT_FALSE(self->name.empty());
  EXPECT_FALSE(read_process(0));
  EXPECT_FALSE(read_process(4294967295u));
}

TEST(SignalTest, RefusesPidsThatAreNotOneProcess) {
  EXPECT_FALSE(signal_process(0, Signal::Terminate));
  EXPECT_FALSE(signal_process(2147483648u, Signal::Kill));
  EXPECT_FALSE(signal_process(4294967295u, Signal::Kill));
}

TEST(DetachedTest, OutlivesTheCallAndWritesItsLog) {
  TempDir dir;
  auto log = dir.path() / "log";
  auto pid = spawn_detached({.program = "sh", .args = {"-c", "echo detached; echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0.pid\"", log.string()}}, log);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(kiv::testing::wait_until([&] {
    return kiv::testing::read_file(log) == "detached\n" && std::filesystem::exists(log.string() + ".pid");
  }));
  EXPECT_EQ(kiv::testing::read_file(log.string() + ".pid"), std::to_string(*pid) + "\n");
  EXPECT_FALSE(spawn_detached({.program = "/nonexistent/x"}, std::nullopt));
}

KIV_TEST_PROBE("detach-sharing-output") {
  std::printf("parent\n");
  std::fflush(stdout);
  auto pid = spawn_detached_sharing_output({.program = "sh", .args = {"-c", "sleep 0.2; echo child; echo err >&2"}});
  return pid ? 0 : 1;
}

TEST(DetachedTest, ASharingChildWritesToTheCallersOutputAfterTheCallerEnded) {
  kiv::testing::BackgroundProcess caller(
      {.program = kiv::testing::self_executable().string(), .args = kiv::testing::probe_args("detach-sharing-output")});
  EXPECT_EQ(caller.read_line(), "parent");
  EXPECT_EQ(caller.wait(), 0);
  // The caller is gone; its output pipe now carries the child's lines.
  EXPECT_EQ(caller.read_line(), "child");
}

}  // namespace
}  // namespace kiv::platform
