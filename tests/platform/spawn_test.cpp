/*
 * Tests the process helpers: checks on whether a pid is alive, ending a process, reading recorded
 * pids from an info.json file, finding a parent process, and runs that capture a child's output.
 * Some tests start this same test executable in a child, through `self_executable` and
 * `probe_args`, so that a probe runs as a process of its own. The parent-pid tests do this under a
 * chain of shell scripts. `nearest_claude_ancestor` is also tested on its own, over a small
 * process table read through a lookup function. The capture tests cover a child's output, exit
 * code, environment, arguments and standard input, which descriptors it inherits, and the message
 * each failure gives.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <map>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;

// Prints the pid that `get_parent_pid` finds, or "absent", as one line; `run_under` takes it as
// the last line of output.
KIV_TEST_PROBE("parent-pid") {
  auto pid = get_parent_pid();
  std::printf("%s\n", pid ? std::to_string(*pid).c_str() : "absent");
  return 0;
}

// 0, 2147483648 (2^31) and 4294967295 (the largest 32-bit value) must all read as not alive, while
// this process reads as alive.
TEST(ProcessAliveTest, UnsafePidsAreNeverAlive) {
  EXPECT_TRUE(is_process_alive(platform::current_pid()));
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(2147483648u));
  EXPECT_FALSE(is_process_alive(4294967295u));
}

TEST(ProcessAliveTest, EndedChildIsNotAlive) {
  // The shell prints its own pid and then exits; `run_child` returns only after that, so the pid
  // belongs to an ended process.
  auto run = platform::run_child({.program = "sh", .args = {"-c", "echo $$"}});
  ASSERT_TRUE(run);
  auto pid = static_cast<std::uint32_t>(std::stoul(run->out));
  EXPECT_FALSE(is_process_alive(pid));
}

TEST(TerminatePidTest, IgnoresUnsafeAndGonePids) {
  terminate_pid(0);
  terminate_pid(4294967295u);
  terminate_pid(2147483648u);
  // None of the calls above may reach this process.
  EXPECT_TRUE(is_process_alive(platform::current_pid()));
}

TEST(TerminatePidTest, EndsARunningProcessEvenWhenItIgnoresTheRequest) {
  // `trap '' TERM` makes the shell ignore SIGTERM. Waiting for "up" makes sure the trap is set
  // before `terminate_pid` runs, so the test passes only if the process is ended anyway.
  testing::BackgroundProcess child({.program = "sh", .args = {"-c", "trap '' TERM; echo up; while :; do sleep 0.05; done"}});
  ASSERT_EQ(child.read_line(), "up");
  terminate_pid(child.pid());
  EXPECT_TRUE(child.wait().has_value());
}

TEST(PidFromInfoTest, OnlyIntegersInRange) {
  TempDir dir;
  struct Row {
    std::string value;
    std::optional<std::uint32_t> expected;
  };
  // Each value is written as both fields. Only bare JSON integers from 0 to 4294967295 are kept:
  // quoted text, negative numbers, fractions, booleans, null and 4294967296 (one past the 32-bit
  // range) all give nothing.
  const Row rows[] = {{"4242", 4242u},         {"\"BUSY\"", std::nullopt}, {"-5", std::nullopt},
                      {"12.5", std::nullopt},   {"\"4242\"", std::nullopt}, {"true", std::nullopt},
                      {"4294967296", std::nullopt}, {"null", std::nullopt}, {"4294967295", 4294967295u}};
  for (const Row& row : rows) {
    write_file(dir.path() / "info.json",
               "{\"pid\":" + row.value + ",\"parent_pid\":" + row.value + ",\"other\":[1]}");
    EXPECT_EQ(get_pid_from_info(dir.path()), row.expected) << row.value;
    EXPECT_EQ(get_parent_pid_from_info(dir.path()), row.expected) << row.value;
  }
  // Text that is not JSON, a missing directory and a top-level array give no pid.
  write_file(dir.path() / "info.json", "not json");
  EXPECT_FALSE(get_pid_from_info(dir.path()));
  EXPECT_FALSE(get_pid_from_info(dir.path() / "missing"));
  write_file(dir.path() / "info.json", "[4242]");
  EXPECT_FALSE(get_parent_pid_from_info(dir.path()));
}

TEST(PidFromInfoTest, BothNumbersFromOneRecord) {
  TempDir dir;
  write_file(dir.path() / "info.json", R"({"pid":4242,"parent_pid":4100})");
  RecordedPids both = read_recorded_pids(dir.path());
  EXPECT_EQ(both.pid, 4242u);
  EXPECT_EQ(both.parent_pid, 4100u);

  // Each number stands on its own: a text pid leaves the parent readable.
  write_file(dir.path() / "info.json", R"({"pid":"BUSY","parent_pid":4100})");
  both = read_recorded_pids(dir.path());
  EXPECT_FALSE(both.pid);
  EXPECT_EQ(both.parent_pid, 4100u);

  write_file(dir.path() / "info.json", R"({"pid":4242})");
  both = read_recorded_pids(dir.path());
  EXPECT_EQ(both.pid, 4242u);
  EXPECT_FALSE(both.parent_pid);

  // A missing record leaves both numbers empty instead of failing.
  both = read_recorded_pids(dir.path() / "missing");
  EXPECT_FALSE(both.pid);
  EXPECT_FALSE(both.parent_pid);
}

// Runs the probe under a chain of scripts; `names` are the script names from
// the outermost inwards. Each script prints its own pid first.
std::vector<std::string> run_under(const std::vector<std::string>& names, const TempDir& dir) {
  std::string inner;
  // Builds the scripts innermost first by walking `names` backwards, so each script calls the one
  // built before it and the innermost calls the probe. The output is each script's pid from outer
  // to inner, then the probe's answer; for {"Claude-code", "wrapper"} that is lines[0] =
  // Claude-code, lines[1] = wrapper, lines[2] = the probe.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    auto script = dir.path() / *it;
    // The command is not the script's last, so the shell cannot replace
    // itself with it.
    std::string next = inner.empty()
                           ? "\"" + testing::self_executable().string() + "\" " +
                                 testing::PROBE_FLAG + " parent-pid"
                           : "\"" + inner + "\"";
    // Keeps the inner command's exit status as the script's own.
    write_file(script, "#!/bin/sh\necho $$\n" + next + "\nstatus=$?\nexit $status\n");
    // Makes the script executable so that `run_child` can start it by path.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    inner = script.string();
  }
  auto run = platform::run_child({.program = inner});
  EXPECT_TRUE(run);
  std::vector<std::string> lines;
  std::string line;
  // Splits the output at newlines; any text after the last newline is dropped.
  for (char c : run->out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

TEST(GetParentPidTest, FindsTheNearestClaudeAncestor) {
  TempDir dir;
  // probe's parent is "wrapper", grandparent "Claude-code".
  auto lines = run_under({"Claude-code", "wrapper"}, dir);
  ASSERT_EQ(lines.size(), 3u);
  // The probe's parent is wrapper, so a match on the grandparent proves the walk went past the
  // immediate parent.
  EXPECT_EQ(lines[2], lines[0]);

  auto direct = run_under({"outer", "claude"}, dir);
  ASSERT_EQ(direct.size(), 3u);
  EXPECT_EQ(direct[2], direct[1]);
}

TEST(GetParentPidTest, FallsBackToTheImmediateParent) {
  TempDir dir;
  auto lines = run_under({"outer", "middle"}, dir);
  ASSERT_EQ(lines.size(), 3u);
  // Neither name is one the walk looks for, so the answer is the immediate parent, the middle
  // script.
  EXPECT_EQ(lines[2], lines[1]);
}

TEST(GetParentPidTest, WalkOverAProcessTable) {
  using Table = std::map<platform::Pid, platform::ProcessInfo>;
  // A chain 100 -> 101 -> ... with the given names of 101, 102, ...
  const auto chain = [](std::vector<std::string> names) {
    // Pid 100 is the caller. Each name becomes the next pid with parent pid+1, so the last entry's
    // parent is not in the table.
    Table t;
    platform::Pid pid = 100;
    t[pid] = {pid, pid + 1, "self", "self"};
    for (const std::string& name : names) {
      ++pid;
      t[pid] = {pid, pid + 1, name, name};
    }
    return t;
  };
  // Ten "sh" entries and then "claude" at pid 111, one step past the ten the walk takes, so the
  // expected answer is 101.
  std::vector<std::string> eleven(11, "sh");
  eleven.back() = "claude";
  // 101 -> 102 -> 101 forms a cycle that the walk must leave.
  Table loop = chain({"sh", "sh"});
  loop[102].parent = 101;  // 102's parent is 101 again
  Table zero_parent = chain({"sh"});
  zero_parent[100].parent = 0;
  Table named_by_image = chain({"sh", "node"});
  // Only the image name matches, and in capitals.
  named_by_image[102].exe_name = "CLAUDE";
  Table short_name_only = chain({"sh"});
  // Only the short name matches; the image name is "node".
  short_name_only[101] = {101, 102, "ClaudeCode", "node"};

  struct Case {
    const char* name;
    Table table;
    std::optional<platform::Pid> expected;
  };
  const Case cases[] = {
      {"grandparent named Claude.exe", chain({"cmd.exe", "Claude.exe"}), 102},
      {"the nearest of two", chain({"claude", "claude"}), 101},
      {"the tenth step is the last", [&chain] {
         std::vector<std::string> ten(10, "sh");
         ten.back() = "claude";
         return chain(ten);
       }(), 110},
      {"past ten steps: the immediate parent", chain(eleven), 101},
      {"parent missing from the table", Table{{100, {100, 101, "self", "self"}}}, 101},
      {"a loop ends the walk", loop, 101},
      {"parent id 0", zero_parent, std::nullopt},
      {"caller missing from the table", Table{}, std::nullopt},
      {"image name counts", named_by_image, 102},
      {"short name counts", short_name_only, 101},
      {"the caller's own name does not count", [&chain] {
         Table t = chain({"sh"});
         t[100].name = t[100].exe_name = "claude";
         return t;
       }(), 101},
  };
  for (const Case& c : cases) {
    // A pid missing from the table looks up as absent, the way a process that has gone does.
    auto lookup = [&c](platform::Pid pid) -> std::optional<platform::ProcessInfo> {
      auto it = c.table.find(pid);
      if (it == c.table.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(nearest_claude_ancestor(100, lookup), c.expected) << c.name;
  }
}

TEST(SpawnCaptureTest, CapturesLargeOutputOnBothStreamsCompletely) {
  // Each stream carries 2000 lines and then 3,000,000 bytes, far more than a pipe holds. The child
  // can finish only if both streams are drained while it runs.
  auto run = spawn_capture_no_inherit(
      "sh", {"-c", "i=0; while [ $i -lt 2000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; "
                   "head -c 3000000 /dev/zero | tr '\\0' x; head -c 3000000 /dev/zero | tr '\\0' y >&2"},
      {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_THAT(run->stdout_bytes, HasSubstr("out0\nout1\n"));
  EXPECT_THAT(run->stdout_bytes, HasSubstr("out1999\n"));
  // "out1999\n" is 8 bytes, then exactly 3,000,000 'x' bytes follow, with nothing after them.
  EXPECT_EQ(run->stdout_bytes.size(), run->stdout_bytes.find("out1999\n") + 8 + 3000000);
  EXPECT_THAT(run->stderr_bytes, HasSubstr("err1999\n"));
  EXPECT_EQ(run->stderr_bytes.size(), run->stderr_bytes.find("err1999\n") + 8 + 3000000);
}

TEST(SpawnCaptureTest, ExitCodesAndEmptyOutput) {
  auto quiet = spawn_capture_no_inherit("sh", {"-c", "exit 3"}, {});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->exit_code, 3);
  EXPECT_EQ(quiet->stdout_bytes, "");
  EXPECT_EQ(quiet->stderr_bytes, "");
  // A child killed by a signal has no exit status and is reported as -1.
  auto killed = spawn_capture_no_inherit("sh", {"-c", "kill -9 $$"}, {});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, -1);
}

TEST(SpawnCaptureTest, EnvironmentListReplacesOrInherits) {
  testing::ScopedEnv marker("KIV_SPAWN_MARKER", "inherited");
  // An empty environment list means the child inherits the caller's environment.
  auto inherit = spawn_capture_no_inherit("sh", {"-c", "echo \"$KIV_SPAWN_MARKER\""}, {});
  ASSERT_TRUE(inherit);
  EXPECT_EQ(inherit->stdout_bytes, "inherited\n");
  // A non-empty list replaces the whole environment, so `env` prints only the one variable.
  auto replaced = spawn_capture_no_inherit("/usr/bin/env", {}, {{"ONLY", "one"}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->stdout_bytes, "ONLY=one\n");
}

TEST(SpawnCaptureTest, ArgumentsArriveOneToOne) {
  // "sh" becomes $0 for `-c`. The arguments with a space, an empty string, a quote and a backslash
  // must each arrive as one unchanged argument.
  auto run = spawn_capture_no_inherit("sh", {"-c", "for a in \"$@\"; do echo \"[$a]\"; done", "sh",
                                             "with space", "", "q\"uote", "back\\"},
                                      {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "[with space]\n[]\n[q\"uote]\n[back\\]\n");
}

TEST(SpawnCaptureTest, ChildHasNoStandardInput) {
  // `cat` sees end of input at once and exits with 0; the 5s limit only bounds the run.
  auto run = spawn_capture_no_inherit("sh", {"-c", "cat; echo rc=$?"}, {}, 5s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "rc=0\n");  // end of input at once, no wait
}

TEST(SpawnCaptureTest, AnInheritableDescriptorOfTheCallerIsNotInherited) {
  TempDir dir;
  int fds[2];
  // Created without close-on-exec, so only the spawn itself can keep the child from holding it.
  ASSERT_EQ(::pipe(fds), 0);  // inheritable on purpose
  auto started = dir.path() / "started";
  std::thread run([&] {
    (void)spawn_capture_no_inherit("sh", {"-c", "echo > \"$0\"; sleep 3", started.string()}, {});
  });
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(started); }));
  ::close(fds[1]);
  // Had the child inherited the write end, the read end would stay silent
  // until the child ends.
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1);
  char c;
  // A read of 0 bytes is end of data: no process holds the write end any more.
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
  run.join();
}

TEST(SpawnCaptureTest, MissingProgramGivesTheStartMessage) {
  auto run = spawn_capture_no_inherit("/nonexistent/program", {}, {});
  ASSERT_FALSE(run);
  // The same start message is given on this platform as well.
  EXPECT_EQ(run.error(), "CreateProcessW failed");
}

TEST(SpawnCaptureTest, AFailureNamesTheStepAndTheSystemsReason) {
  // The detail is the step's message followed by the system's reason in parentheses.
  EXPECT_EQ(spawn_error_detail({platform::SpawnFailure::Start, ENOENT}),
            "CreateProcessW failed (No such file or directory)");
  EXPECT_EQ(spawn_error_reason({platform::SpawnFailure::StdoutPipe, EMFILE}), "Too many open files");
}

// Leaves exactly `free` descriptors to open (the rest of a small limit is
// filled), then tries a captured run and prints its failure.
KIV_TEST_PROBE("capture-with-free-descriptors") {
  // A limit of 64 descriptors, then opening /dev/null until it fails, fills the descriptor table.
  const rlimit limit{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  const auto free = std::stoul(args.at(0));
  for (unsigned long i = 0; i < free && !held.empty(); ++i) {
    ::close(held.back());
    held.pop_back();
  }
  // Closing `free` descriptors above leaves exactly that many for the run to use.
  auto run = spawn_capture_no_inherit("/bin/true", {}, {});
  // The process's own end (and a sanitizer's report) may need descriptors.
  for (int fd : held) ::close(fd);
  std::printf("%s\n", run ? "ran" : run.error().c_str());
  return 0;
}

TEST(SpawnCaptureTest, NoDescriptorForAPipeGivesThatPipesMessage) {
  // A pipe takes two descriptors. With 0 free the stdout pipe fails; with 2 free the stdout pipe
  // takes both and the stderr pipe fails.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "CreatePipe (stdout) failed"},
      {"2", "CreatePipe (stderr) failed"},
  };
  for (const auto& [free, message] : cases) {
    auto run = platform::run_child(
        {.program = testing::self_executable().string(), .args = testing::probe_args("capture-with-free-descriptors", {free})});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out, std::string(message) + "\n") << free;
  }
}

TEST(SetNoWindowTest, MarksTheCommand) {
  platform::ChildSpec spec;
  // A default spec goes in, and the returned spec must have the flag set.
  EXPECT_TRUE(set_no_window(spec).no_window);
}

}  // namespace
}  // namespace kiv
