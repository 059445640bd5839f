#include "platform/process.hpp"

#include <csignal>
#include <gmock/gmock.h>
#include <thread>

#include "support/harness.hpp"
#include "support/probes.hpp"
#include "support/transport_support.hpp"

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
  EXPECT_TRUE(kiv::testing::wait_until([&] { return !process_exists(grandchild); }));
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

// The ordinary start and the one that asks for the parent's death signal
// give the child the same streams, folder, environment and status.
class RunChildStartTest : public ::testing::TestWithParam<bool> {};

TEST_P(RunChildStartTest, BothStartsBehaveAlike) {
  TempDir dir;
  kiv::testing::ScopedEnv drop("KIV_T_DROP", "drop");
  const std::string input(300 * 1024, 'i');
  auto run = run_child({.program = "sh",
                        .args = {"-c", "wc -c; pwd; echo \"${KIV_T_DROP-unset}/$KIV_T_NEW\"; echo err >&2; exit 3"},
                        .env = {{"KIV_T_NEW", "new"}},
                        .env_remove = {"KIV_T_DROP"},
                        .cwd = dir.path(),
                        .stdin_data = input,
                        .parent_death_signal = GetParam()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "307200\n" + dir.path().string() + "\nunset/new\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->exit_code, 3);

  auto missing = run_child({.program = "/nonexistent/program", .parent_death_signal = GetParam()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure, SpawnFailure::Start);
  EXPECT_EQ(missing.error().system_error, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Starts, RunChildStartTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithDeathSignal" : "Plain"; });

TEST(RunChildTest, OutputPastItsCapIsReadAndDropped) {
  auto run = run_child({.program = "sh",
                        .args = {"-c", "head -c 3000000 /dev/zero; head -c 200000 /dev/zero >&2; echo done >&2"},
                        .max_out_bytes = 1 << 20,
                        .max_err_bytes = 1000});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out.size(), 1u << 20);
  EXPECT_EQ(run->err.size(), 1000u);
  EXPECT_TRUE(run->out_truncated);
  EXPECT_TRUE(run->err_truncated);

  auto small = run_child({.program = "echo", .args = {"x"}, .max_out_bytes = 2});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->out, "x\n");
  EXPECT_FALSE(small->out_truncated);
}

// Runs `sh -c <script>` with the death signal; the child writes its pid to
// the file named first.
KIV_TEST_PROBE("run-child-death-signal") {
  auto run = run_child({.program = "sh",
                        .args = {"-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 60", args.at(0)},
                        .parent_death_signal = true});
  return run ? 0 : 1;
}

TEST(RunChildTest, AChildWithTheDeathSignalEndsWithItsKilledParent) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  kiv::testing::BackgroundProcess parent({.program = kiv::testing::self_executable().string(),
                                          .args = kiv::testing::probe_args("run-child-death-signal",
                                                                           {pid_file.string()})});
  ASSERT_TRUE(kiv::testing::wait_until([&] { return std::filesystem::exists(pid_file); }));
  const auto child = static_cast<Pid>(std::stoul(kiv::testing::read_file(pid_file)));
  ASSERT_TRUE(process_exists(child));
  parent.send_kill();
  EXPECT_TRUE(parent.wait());
  EXPECT_TRUE(kiv::testing::wait_until([&] { return !process_exists(child); }));
}

// Waits for a child that would sleep a minute, stopping on a stop request;
// prints whether the run was stopped.
KIV_TEST_PROBE("run-child-stop-request") {
  install_stop_handlers();
  auto run = run_child({.program = "sh",
                        .args = {"-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 60", args.at(0)},
                        .kill_grace = std::chrono::milliseconds(500),
                        .stop_on_request = true});
  if (!run) return 1;
  std::printf("stopped=%d timed_out=%d exit=%d\n", run->stopped, run->timed_out, run->exit_code);
  return 0;
}

TEST(RunChildTest, AStopRequestEndsTheWaitAndTheChild) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  kiv::testing::BackgroundProcess parent({.program = kiv::testing::self_executable().string(),
                                          .args = kiv::testing::probe_args("run-child-stop-request",
                                                                           {pid_file.string()})});
  ASSERT_TRUE(kiv::testing::wait_until([&] { return std::filesystem::exists(pid_file); }));
  const auto child = static_cast<Pid>(std::stoul(kiv::testing::read_file(pid_file)));
  parent.send_terminate();
  EXPECT_EQ(parent.read_line(), "stopped=1 timed_out=0 exit=-1");
  EXPECT_EQ(parent.wait(), 0);
  EXPECT_FALSE(process_exists(child));
}

TEST(ProcessTableTest, ReadsOwnEntry) {
  auto self = read_process(current_pid());
  ASSERT_TRUE(self);
  EXPECT_NE(self->parent, 0u);
  EXPECT_FALSE(self->name.empty());
  EXPECT_FALSE(read_process(0));
  EXPECT_FALSE(read_process(4294967295u));
}

TEST(OwnProcessTest, TheMatcherWantsTheProgramFileAndTheLeadingArguments) {
  const std::string kiv = "/opt/qor/1.11.24/kiv";
  struct Row {
    const char* name;
    ProcessImage image;
    bool runs;
  };
  const Row rows[] = {
      {"the listener", {kiv, {"kiv", "poll", "ada", "listen", "--live"}}, true},
      {"its file updated in place", {kiv + " (deleted)", {"kiv", "poll", "ada"}}, true},
      {"started by another name", {kiv, {"/usr/local/bin/qor-kiv", "poll", "ada"}}, true},
      {"another perch", {kiv, {"kiv", "poll", "ada-psyche"}}, false},
      {"another subcommand", {kiv, {"kiv", "send", "ada"}}, false},
      {"the arguments swapped", {kiv, {"kiv", "ada", "poll"}}, false},
      {"too few arguments", {kiv, {"kiv", "poll"}}, false},
      {"no arguments shown yet", {kiv, {}}, false},
      {"another program with the same arguments", {"/usr/bin/sleep", {"kiv", "poll", "ada"}}, false},
      {"another version beside it", {"/opt/qor/1.11.25/kiv", {"kiv", "poll", "ada"}}, true},
      {"another version, marked deleted", {"/opt/qor/1.9.0/kiv (deleted)", {"kiv", "poll", "ada"}}, true},
      {"another install of the program", {"/usr/local/bin/kiv", {"kiv", "poll", "ada"}}, false},
      {"a version folder of another plugin", {"/opt/other/1.11.25/kiv", {"kiv", "poll", "ada"}}, false},
      {"a folder beside it that is no version", {"/opt/qor/build/kiv", {"kiv", "poll", "ada"}}, false},
      {"a version folder nested deeper", {"/opt/qor/x/1.11.25/kiv", {"kiv", "poll", "ada"}}, false},
      {"another file in another version", {"/opt/qor/1.11.25/kiv2", {"kiv", "poll", "ada"}}, false},
      {"a file merely named like it", {kiv + ".bak", {"kiv", "poll", "ada"}}, false},
      {"the id as a prefix", {kiv, {"kiv", "poll", "ada2"}}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(image_runs(row.image, kiv, {"poll", "ada"}), row.runs) << row.name;
  // This process's own file, marked deleted, still counts as this program.
  EXPECT_TRUE(image_runs({kiv, {"kiv", "poll", "ada"}}, kiv + " (deleted)", {"poll", "ada"}));
  EXPECT_FALSE(image_runs({"", {"kiv", "poll", "ada"}}, "", {"poll", "ada"}));
  // Outside a version folder only the very file counts.
  EXPECT_FALSE(image_runs({"/usr/bin/kiv", {"kiv", "poll", "ada"}}, "/usr/local/bin/kiv", {"poll", "ada"}));
}

TEST(OwnProcessTest, ReadsTheImageOfARunningProcess) {
  auto self = read_process_image(current_pid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->program, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_FALSE(self->args.empty());
  EXPECT_FALSE(read_process_image(0));
  EXPECT_FALSE(read_process_image(kiv::testing::dead_pid()));
  // This test program runs no `poll`.
  EXPECT_FALSE(is_own_process(current_pid(), "poll", "ada"));
  // The halves, the arguments only as far as asked.
  EXPECT_EQ(read_process_program(current_pid()), self->program);
  EXPECT_EQ(read_process_args(current_pid(), 1), std::vector<std::string>{self->args.front()});
  EXPECT_EQ(read_process_args(current_pid(), 1000), self->args);
  EXPECT_FALSE(read_process_program(kiv::testing::dead_pid()));
  EXPECT_FALSE(read_process_args(kiv::testing::dead_pid(), 3));
}

// A command line far longer than what is read: the leading arguments are
// whole, and one cut at the end of what was read is left out.
TEST(OwnProcessTest, ReadsTheLeadingArgumentsOfALongCommandLine) {
  const std::string long_arg(20000, 'x');
  kiv::testing::BackgroundProcess shell({.program = "sh", .args = {"-c", "sleep 60", "zero", long_arg}});
  const std::vector<std::string> leading{"sh", "-c", "sleep 60"};
  ASSERT_TRUE(kiv::testing::wait_until([&] { return read_process_args(shell.pid(), 3) == leading; }));
  auto all = read_process_args(shell.pid(), 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"sh", "-c", "sleep 60", "zero"}));
}

TEST(OwnProcessTest, OnlyTheOwnProcessIsStopped) {
  kiv::testing::BackgroundProcess stranger({.program = "sleep", .args = {"60"}});
  kiv::testing::ListenerStandIn listener("ada", kiv::testing::Checker::ThisProcess);
  EXPECT_TRUE(is_own_process(listener.pid(), "poll", "ada"));
  EXPECT_FALSE(is_own_process(listener.pid(), "poll", "bob"));
  EXPECT_FALSE(stop_own_process(stranger.pid(), "poll", "ada", 100ms));
  EXPECT_FALSE(stop_own_process(listener.pid(), "poll", "bob", 100ms));
  EXPECT_FALSE(stranger.wait(0ms));
  EXPECT_FALSE(listener.wait(0ms));
  // The stand-in ignores nothing: the request ends it within the grace.
  EXPECT_TRUE(stop_own_process(listener.pid(), "poll", "ada", 5s));
  EXPECT_TRUE(listener.wait());
  EXPECT_FALSE(stop_own_process(0, "poll", "ada", 100ms));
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

TEST(DetachedTest, AProgramThatCannotRunIsAFailedStart) {
  TempDir dir;
  const auto text = dir.path() / "not-a-program";
  kiv::testing::write_file(text, "just text\n");
  std::filesystem::permissions(text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto garbage = dir.path() / "garbage";
  kiv::testing::write_file(garbage, std::string("\x7f" "ELF broken", 11));
  std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
  EXPECT_FALSE(spawn_detached({.program = text.string()}, std::nullopt));
  // Found and permitted, but no program: only its exec can tell.
  auto pid = spawn_detached({.program = garbage.string()}, std::nullopt);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().system_error, ENOEXEC);
  // A folder the child cannot enter is reported the same way.
  auto in_missing_folder = spawn_detached({.program = "true", .cwd = dir.path() / "gone"}, std::nullopt);
  ASSERT_FALSE(in_missing_folder);
  EXPECT_EQ(in_missing_folder.error().system_error, ENOENT);
}

// Becomes `sh`, which names its pid, or (args[0] "missing") fails to become
// a program that is not there and then writes to a descriptor it opened
// before: a failed replacement leaves the process as it was.
KIV_TEST_PROBE("replace") {
  std::printf("before %d\n", static_cast<int>(current_pid()));
  std::fflush(stdout);
  if (!args.empty() && args[0] == "missing") {
    std::FILE* kept = std::fopen(args.at(1).c_str(), "w");
    const SpawnError failed = replace_process({.program = "/nonexistent/kiv"});
    if (failed.system_error != ENOENT || !kept) return 2;
    std::fputs("kept\n", kept);
    return std::fclose(kept) == 0 ? 0 : 3;
  }
  (void)replace_process({.program = "sh", .args = {"-c", "echo \"after $$ $KIV_REPLACED\""}, .env = {{"KIV_REPLACED", "yes"}}});
  return 1;
}

// Says whether a stop was requested of it once its handlers stand.
KIV_TEST_PROBE("report-stop") {
  install_stop_handlers();
  std::printf("%s\n", stop_requested() ? "stopped" : "running");
  return 0;
}

// A stop signal that comes while it becomes another program (args[0]
// "during": held, as it is when it comes in the middle of the replacement),
// or one that came before ("before": this program's own).
KIV_TEST_PROBE("replace-stopped") {
  install_stop_handlers();
  if (args.at(0) == "during") {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  }
  std::raise(SIGTERM);
  const SpawnError refused =
      replace_process({.program = kiv::testing::self_executable().string(), .args = kiv::testing::probe_args("report-stop")});
  std::printf("refused %s\n", refused.system_error == EINTR ? "EINTR" : "other");
  return 0;
}

TEST(ReplaceProcessTest, TheSameProcessGoesOnAsTheNewProgram) {
  ASSERT_TRUE(can_replace_process());
  kiv::testing::BackgroundProcess caller(
      {.program = kiv::testing::self_executable().string(), .args = kiv::testing::probe_args("replace")});
  const std::string pid = std::to_string(caller.pid());
  EXPECT_EQ(caller.read_line(), "before " + pid);
  EXPECT_EQ(caller.read_line(), "after " + pid + " yes");
  EXPECT_EQ(caller.wait(), 0);

  TempDir dir;
  const auto kept = dir.path() / "kept";
  auto failed = run_child(
      {.program = kiv::testing::self_executable().string(), .args = kiv::testing::probe_args("replace", {"missing", kept.string()})});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 0) << failed->err;
  EXPECT_EQ(kiv::testing::read_file(kept), "kept\n");
}

TEST(ReplaceProcessTest, AStopIsNeverLostOnTheWay) {
  // Held across the replacement: the new program is asked to stop.
  auto during = run_child({.program = kiv::testing::self_executable().string(),
                           .args = kiv::testing::probe_args("replace-stopped", {"during"})});
  ASSERT_TRUE(during);
  EXPECT_EQ(during->out, "stopped\n");
  // Requested before: this program stays, to act on it.
  auto before = run_child({.program = kiv::testing::self_executable().string(),
                           .args = kiv::testing::probe_args("replace-stopped", {"before"})});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->out, "refused EINTR\n");
}

// Sleeps the milliseconds of args[1]; with args[0] "stopped-first", after a
// stop request has come. Exit 0 when the sleep ran out, 1 when cut short.
KIV_TEST_PROBE("sleep-unless-stopped") {
  install_stop_handlers();
  if (args.at(0) == "stopped-first") std::raise(SIGTERM);
  // The caller may signal only once the handlers stand.
  std::printf("ready\n");
  std::fflush(stdout);
  return sleep_unless_stopped(std::chrono::milliseconds(std::stoll(args.at(1)))) ? 0 : 1;
}

TEST(SleepTest, AStopRequestCutsTheSleepShortAtAnyMoment) {
  auto run = [](std::string mode, std::string ms) {
    auto r = run_child({.program = kiv::testing::self_executable().string(),
                        .args = kiv::testing::probe_args("sleep-unless-stopped", {std::move(mode), std::move(ms)}),
                        .timeout = 20s});
    return r ? r->exit_code : -2;
  };
  EXPECT_EQ(run("plain", "20"), 0);
  // A request that came before the sleep began is not lost.
  EXPECT_EQ(run("stopped-first", "3600000"), 1);
  kiv::testing::BackgroundProcess sleeper({.program = kiv::testing::self_executable().string(),
                                           .args = kiv::testing::probe_args("sleep-unless-stopped", {"plain", "3600000"})});
  ASSERT_TRUE(sleeper.catches_terminate());
  EXPECT_FALSE(sleeper.wait(100ms));
  sleeper.send_terminate();
  EXPECT_EQ(sleeper.wait(), 1);
}


// Waits for the process args[1] to end, at most args[2] ms; with args[0]
// "stopped-first", after a stop request has come. Exit 0 ended, 1 still
// running, 2 stopped.
KIV_TEST_PROBE("wait-for-process-end") {
  install_stop_handlers();
  if (args.at(0) == "stopped-first") std::raise(SIGTERM);
  std::printf("ready\n");
  std::fflush(stdout);
  const ProcessWait waited = wait_for_process_end(static_cast<Pid>(std::stoul(args.at(1))),
                                                  std::chrono::milliseconds(std::stoll(args.at(2))));
  return waited == ProcessWait::Ended ? 0 : waited == ProcessWait::Running ? 1 : 2;
}

TEST(ProcessWaitTest, EndsWhenTheProcessEndsTheTimeoutPassesOrAStopComes) {
  // What names no running process has ended.
  for (Pid none : {Pid{0}, kiv::testing::dead_pid(), Pid{4294967295u}})
    EXPECT_EQ(wait_for_process_end(none, std::chrono::hours(1)), ProcessWait::Ended) << none;
  auto idle = kiv::testing::idle_process();
  EXPECT_EQ(wait_for_process_end(idle->pid(), 20ms), ProcessWait::Running);
  // Killed while it is waited on, or before: it has ended either way (a
  // child of this test, a zombie until it is collected, counts as ended).
  std::thread killer([pid = idle->pid()] { signal_process(pid, Signal::Kill); });
  EXPECT_EQ(wait_for_process_end(idle->pid(), kiv::testing::HUNG_AFTER), ProcessWait::Ended);
  killer.join();

  // A stop request of the waiting process, before the wait or during it.
  const std::string parent = std::to_string(current_pid());
  auto waiter = [&](std::string mode) {
    return kiv::testing::BackgroundProcess(
        {.program = kiv::testing::self_executable().string(),
         .args = kiv::testing::probe_args("wait-for-process-end", {std::move(mode), parent, "3600000"})});
  };
  kiv::testing::BackgroundProcess first = waiter("stopped-first");
  EXPECT_EQ(first.wait(), 2);
  kiv::testing::BackgroundProcess during = waiter("plain");
  ASSERT_TRUE(during.catches_terminate());
  EXPECT_FALSE(during.wait(100ms));
  during.send_terminate();
  EXPECT_EQ(during.wait(), 2);
}

TEST(ProcessStartTest, AChildStartsWhenItIsStarted) {
  const auto before = std::chrono::system_clock::now();
  kiv::testing::BackgroundProcess child({.program = "sleep", .args = {"30"}});
  const auto after = std::chrono::system_clock::now();
  auto started = process_start_time(child.pid());
  ASSERT_TRUE(started);
  // The table counts in clock ticks (a hundredth of a second).
  EXPECT_GE(*started, before - 50ms);
  EXPECT_LE(*started, after + 50ms);
  EXPECT_FALSE(process_start_time(0));
  EXPECT_FALSE(process_start_time(kiv::testing::dead_pid()));
}

TEST(ProcessStartTest, SignalsOnlyAProcessOlderThanTheRecordThatNamesIt) {
  kiv::testing::BackgroundProcess child({.program = "sleep", .args = {"30"}});
  const auto started = process_start_time(child.pid()).value();
  // A record written before the process started names another process.
  EXPECT_FALSE(signal_if_started_by(child.pid(), Signal::Terminate, started - 2s));
  EXPECT_FALSE(child.wait(100ms));
  EXPECT_TRUE(signal_if_started_by(child.pid(), Signal::Terminate, started + 1s));
  EXPECT_EQ(child.wait(), -1);
}

TEST(ProcessStartTest, NeverSignalsItselfItsAncestorsOrWhatIsNoSingleProcess) {
  const auto later = std::chrono::system_clock::now() + 1h;
  for (Pid pid : {Pid{0}, Pid{1}, current_pid(), read_process(current_pid())->parent, Pid{2147483648u},
                  Pid{4294967295u}})
    EXPECT_FALSE(signal_if_started_by(pid, Signal::Terminate, later)) << pid;
  EXPECT_TRUE(is_self_or_ancestor(current_pid()));
  EXPECT_TRUE(is_self_or_ancestor(read_process(current_pid())->parent));
  EXPECT_FALSE(is_self_or_ancestor(kiv::testing::dead_pid()));
}

}  // namespace
}  // namespace kiv::platform
