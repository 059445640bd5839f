// The Windows half of the process layer, run under Wine: the captured run
// that inherits nothing but its output pipes, the process snapshot behind
// the walk to the `claude` ancestor, liveness, stop requests and the ending
// of a child's whole tree at its deadline.

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "support/probes_win32.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr auto GENEROUS = std::chrono::minutes(2);

Result<CapturedOutput, std::string> capture(const std::string& probe, const std::vector<std::string>& args = {},
                                            const platform::EnvList& env = {}) {
  return spawn_capture_no_inherit(testing::test_program(), testing::probe_args(probe, args), env, GENEROUS);
}

// This program started as a line child running the probe.
Result<platform::LineChild, platform::SpawnError> start_probe(const std::string& probe,
                                                              const std::vector<std::string>& args = {}) {
  platform::ChildSpec spec;
  spec.program = testing::test_program().string();
  spec.args = testing::probe_args(probe, args);
  return platform::LineChild::start(spec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST(CommandLineWin32Test, EveryPieceIsQuotedAsItIsWithAFinalNul) {
  const std::wstring line = platform::build_command_line(L"C:\\Program Files\\kiv\\kiv.exe",
                                                         {"poll", "ada-psyche", "", "two words", "a\\b"});
  EXPECT_EQ(line, std::wstring(L"\"C:\\Program Files\\kiv\\kiv.exe\" \"poll\" \"ada-psyche\" \"\" \"two words\" "
                               L"\"a\\b\"") + L'\0');
}

TEST(CommandLineWin32Test, AnEnvironmentBlockKeepsTheOrderAndEndsWithTwoNuls) {
  const auto none = platform::build_env_block({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  const auto block = platform::build_env_block({{"Z", "1"}, {"A", "é"}, {"Z", "2"}});
  ASSERT_TRUE(block && *block);
  EXPECT_EQ(**block, std::wstring(L"Z=1") + L'\0' + L"A=\u00e9" + L'\0' + L"Z=2" + L'\0' + L'\0');
}

// A pair that the block would turn into another pair, or cut short, makes
// no block; a name that begins with "=" is the system's own and passes.
TEST(CommandLineWin32Test, AnEnvironmentTheBlockCannotHoldIsRefused) {
  struct Case {
    const char* name;
    platform::EnvList env;
    bool refused;
  };
  const Case cases[] = {
      {"an empty name", {{"A", "1"}, {"", "x"}}, true},
      {"an equals sign inside the name", {{"A=B", "1"}}, true},
      {"an equals sign closing the name", {{"A=", "1"}}, true},
      {"a NUL in the name", {{std::string("A\0B", 3), "1"}}, true},
      {"a NUL in the value", {{"A", std::string("1\0B=2", 5)}}, true},
      {"a drive's folder", {{"=C:", "C:\\work"}}, false},
      {"equals signs in the value", {{"A", "=b=c="}}, false},
      {"an empty value", {{"A", ""}}, false},
  };
  for (const Case& c : cases) {
    const auto block = platform::build_env_block(c.env);
    EXPECT_EQ(!block, c.refused) << c.name;
    if (!block) {
      EXPECT_EQ(block.error().system_error, ERROR_INVALID_PARAMETER) << c.name;
    }
  }
  const auto drive = platform::build_env_block({{"=C:", "C:\\work"}});
  ASSERT_TRUE(drive && *drive);
  EXPECT_EQ(**drive, std::wstring(L"=C:=C:\\work") + L'\0' + L'\0');
}

// Such a list fails the start of every form of child before anything runs:
// the child is never given an environment that means something else.
TEST(CommandLineWin32Test, AnEnvironmentTheBlockCannotHoldFailsTheStart) {
  const platform::EnvList env{{"KIV_WIN32_TEST_ONLY", "alone"}, {"A=B", "1"}};
  auto captured = platform::run_captured_no_inherit(testing::test_program(), testing::probe_args("env", {"A"}), env,
                                                    GENEROUS);
  ASSERT_FALSE(captured) << captured->out;
  EXPECT_EQ(captured.error().failure, platform::SpawnFailure::Start);
  EXPECT_EQ(captured.error().system_error, ERROR_INVALID_PARAMETER);

  for (const platform::EnvMode mode : {platform::EnvMode::Replace, platform::EnvMode::Inherit}) {
    platform::ChildSpec spec;
    spec.program = testing::test_program().string();
    spec.args = testing::probe_args("env", {"A"});
    spec.env_mode = mode;
    spec.env = env;
    spec.timeout = GENEROUS;
    auto run = platform::run_child(spec);
    ASSERT_FALSE(run) << run->out;
    EXPECT_EQ(run.error().system_error, ERROR_INVALID_PARAMETER);
    auto line = platform::LineChild::start(spec);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().system_error, ERROR_INVALID_PARAMETER);
    auto detached = platform::spawn_detached(spec, std::nullopt);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().system_error, ERROR_INVALID_PARAMETER);
  }
}

TEST(CaptureNoInheritWin32Test, BothOutputsOfManyKilobytesArriveWholeAndInOrder) {
  const long out = 3 << 20, err = 2 << 20;
  auto run = capture("write", {std::to_string(out), std::to_string(err)});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  ASSERT_EQ(run->stdout_bytes.size(), static_cast<std::size_t>(out));
  ASSERT_EQ(run->stderr_bytes.size(), static_cast<std::size_t>(err));
  for (long i = 0; i < out; i += 4099) ASSERT_EQ(run->stdout_bytes[i], 'a' + i % 26) << i;
  for (long i = 0; i < err; i += 4099) ASSERT_EQ(run->stderr_bytes[i], 'A' + i % 26) << i;
}

TEST(CaptureNoInheritWin32Test, ExitCodesComeBackAndStillActiveIsNone) {
  struct Case {
    std::string code;
    int expected;
  };
  for (const Case& c : {Case{"0", 0}, Case{"3", 3}, Case{"259", -1}}) {
    auto run = capture("exit", {c.code});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, c.expected) << c.code;
    EXPECT_EQ(run->stdout_bytes, "");
    EXPECT_EQ(run->stderr_bytes, "");
  }
}

TEST(CaptureNoInheritWin32Test, AnEmptyListKeepsTheEnvironmentAndAFullOneReplacesIt) {
  platform::set_env("KIV_WIN32_TEST_MARK", "inherited");
  auto kept = capture("env", {"KIV_WIN32_TEST_MARK", "KIV_WIN32_TEST_ONLY"});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_THAT(lines_of(kept->stdout_bytes), ElementsAre("inherited", "<unset>"));

  auto replaced = capture("env", {"KIV_WIN32_TEST_MARK", "KIV_WIN32_TEST_ONLY", "PATH"},
                          {{"KIV_WIN32_TEST_ONLY", "alone"}});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_THAT(lines_of(replaced->stdout_bytes), ElementsAre("<unset>", "alone", "<unset>"));
  platform::unset_env("KIV_WIN32_TEST_MARK");
}

TEST(CaptureNoInheritWin32Test, ArgumentsArriveOneToOneAndStandardInputFailsAtOnce) {
  auto args = capture("args", {"two words", "", "ada-psyche"});
  ASSERT_TRUE(args) << args.error();
  EXPECT_THAT(lines_of(args->stdout_bytes), ElementsAre("[two words]", "[]", "[ada-psyche]"));

  auto input = capture("stdin");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->stdout_bytes, "failed\n");
}

// A third pipe's write end, inheritable and open in the caller while the
// child runs, does not reach the child: the caller's reader sees the end as
// soon as the caller closes its own copy.
TEST(CaptureNoInheritWin32Test, AnotherInheritableHandleIsNotInherited) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  const std::string release_name = "kiv-test-release-" + std::to_string(::GetCurrentProcessId());
  const std::string started_name = "kiv-test-started-" + std::to_string(::GetCurrentProcessId());
  HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, release_name.c_str());
  HANDLE started = ::CreateEventA(nullptr, TRUE, FALSE, started_name.c_str());
  ASSERT_NE(release, nullptr);
  ASSERT_NE(started, nullptr);

  std::atomic<bool> finished{false};
  Result<CapturedOutput, std::string> run = Err{std::string("not run")};
  std::thread runner([&] {
    run = capture("wait-event", {release_name, started_name});
    finished = true;
  });
  // Closed only once the child runs: had it inherited the handle, it would
  // hold the pipe open from here on.
  const bool child_started = ::WaitForSingleObject(started, 120000) == WAIT_OBJECT_0;
  ::CloseHandle(write_end);
  if (child_started) {
    char byte = 0;
    DWORD n = 0;
    const BOOL got = ::ReadFile(read_end, &byte, 1, &n, nullptr);
    EXPECT_FALSE(got && n > 0);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(finished.load()) << "the child ended before it was let go";
  }
  ::SetEvent(release);
  runner.join();
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(child_started) << "exit " << run->exit_code << ": " << run->stdout_bytes << run->stderr_bytes;
  EXPECT_EQ(run->stdout_bytes, "set\n");
  ::CloseHandle(read_end);
  ::CloseHandle(release);
  ::CloseHandle(started);
}

TEST(CaptureNoInheritWin32Test, AProgramThatDoesNotExistFailsWithTheFixedText) {
  auto run = spawn_capture_no_inherit(fs::path(L"C:\\no\\such\\program.exe"), {"x"}, {}, GENEROUS);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "CreateProcessW failed");
}

// The reason a start failed is the system's message for its Windows code,
// on one line; a code the system has no message for is given as a number.
TEST(CaptureNoInheritWin32Test, AFailuresReasonIsTheSystemsMessageForItsCode) {
  const std::string denied = spawn_error_reason({platform::SpawnFailure::Start, ERROR_ACCESS_DENIED});
  EXPECT_THAT(denied, ::testing::HasSubstr("denied"));
  EXPECT_EQ(denied.find_first_of("\r\n"), std::string::npos) << denied;
  EXPECT_FALSE(denied.ends_with("."));
  EXPECT_EQ(spawn_error_detail({platform::SpawnFailure::StdoutPipe, 0x2000beef}),
            "CreatePipe (stdout) failed (Windows error 536919791)");
}

// Past its deadline the child is ended together with the child it started.
TEST(CaptureNoInheritWin32Test, TheDeadlineEndsTheChildAndWhatItStarted) {
  auto run = spawn_capture_no_inherit(testing::test_program(), testing::probe_args("run", {"sleep", "600000"}), {},
                                      std::chrono::milliseconds(1500));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, -1);
  const auto lines = lines_of(run->stdout_bytes);
  ASSERT_GE(lines.size(), 2u) << run->stdout_bytes;
  ASSERT_TRUE(lines[1].starts_with("pid "));
  const auto grandchild = static_cast<platform::Pid>(std::stoul(lines[1].substr(4)));
  EXPECT_FALSE(is_process_alive(grandchild));
}

// The pid a "leave" probe printed for the grandchild it left behind.
platform::Pid grandchild_of(const CapturedOutput& run) {
  for (const auto& line : lines_of(run.stdout_bytes))
    if (line.starts_with("grandchild ")) return static_cast<platform::Pid>(std::stoul(line.substr(11)));
  return 0;
}

// A grandchild that holds standard output open long past the deadline does
// not hold up the call: it returns with the child's own output and exit
// code while the grandchild still runs.
TEST(CaptureNoInheritWin32Test, AGrandchildHoldingStandardOutputOpenDoesNotHoldUpTheCall) {
  auto run = capture("leave", {"stdout", "sleep", "600000"});
  ASSERT_TRUE(run) << run.error();
  const platform::Pid grandchild = grandchild_of(*run);
  ASSERT_NE(grandchild, 0u) << run->stdout_bytes;
  EXPECT_TRUE(is_process_alive(grandchild));
  terminate_pid(grandchild);
  EXPECT_EQ(run->exit_code, 5);
  EXPECT_THAT(lines_of(run->stdout_bytes), ElementsAre("own output", "grandchild " + std::to_string(grandchild)));
}

// Nor does one that keeps writing to standard error: the reading stops even
// though every read returns data.
TEST(CaptureNoInheritWin32Test, AGrandchildWritingStandardErrorWithoutPauseDoesNotHoldUpTheCall) {
  auto run = capture("leave", {"stderr", "spew"});
  ASSERT_TRUE(run) << run.error();
  const platform::Pid grandchild = grandchild_of(*run);
  ASSERT_NE(grandchild, 0u) << run->stdout_bytes;
  terminate_pid(grandchild);
  EXPECT_EQ(run->exit_code, 5);
  EXPECT_EQ(lines_of(run->stdout_bytes).front(), "own output");
  EXPECT_EQ(run->stderr_bytes.find_first_not_of('e'), std::string::npos);
}

TEST(RunChildWin32Test, StandardInputIsFedAndTheOutputCaptured) {
  platform::ChildSpec spec;
  spec.program = testing::test_program().string();
  spec.args = testing::probe_args("stdin");
  spec.stdin_data = "hello";
  spec.timeout = GENEROUS;
  auto run = platform::run_child(spec);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "read 5\n");
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_FALSE(run->timed_out);
}

TEST(BatchFileWin32Test, TheScriptAndEachArgumentAreQuotedInsideOneQuotedCommand) {
  const auto line = platform::batch_command_line(L"C:\\Windows\\system32\\cmd.exe",
                                                 L"C:\\Users\\a & b\\npm\\claude.cmd",
                                                 {"--add-dir", "C:\\Users\\x&y (1)\\p", "", "a^b!c|d<e>"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, L"\"C:\\Windows\\system32\\cmd.exe\" /d /e:ON /v:OFF /s /c \"\"C:\\Users\\a & b\\npm\\claude.cmd\" "
                   L"\"--add-dir\" \"C:\\Users\\x&y (1)\\p\" \"\" \"a^b!c|d<e>\"\"");
}

// What the interpreter would expand, or take as the end of the quoting or
// of the command, is refused wherever it stands; a backslash is refused only
// at an argument's end.
TEST(BatchFileWin32Test, WhatTheInterpreterCannotTakeSafelyIsRefused) {
  const fs::path shell = L"C:\\Windows\\system32\\cmd.exe";
  const fs::path script = L"C:\\npm\\claude.cmd";
  struct Case {
    const char* name;
    std::string arg;
    bool refused;
  };
  const Case cases[] = {
      {"a double quote", "a\"&echo INJECTED", true},
      {"a lone double quote", "\"", true},
      {"a percent sign", "%PATH%", true},
      {"a lone percent sign", "100%", true},
      {"a carriage return", "a\rb", true},
      {"a line feed", "a\nb", true},
      {"a NUL", std::string("a\0b", 3), true},
      {"a final backslash", "C:\\Users\\", true},
      {"a lone backslash", "\\", true},
      {"a backslash inside", "C:\\Users\\a", false},
      {"the interpreter's operators", "a&b|c<d>e^f(g)", false},
      {"an exclamation mark", "!PATH!", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!platform::batch_command_line(shell, script, {"first", c.arg}), c.refused) << c.name;
  }
  EXPECT_FALSE(platform::batch_command_line(shell, L"C:\\100%\\claude.cmd", {})) << "a percent sign in the script";
  EXPECT_TRUE(platform::batch_command_line(shell, L"C:\\a & (b)\\claude.cmd", {})) << "operators in the script";
}

// A batch file in a folder of its own whose name the interpreter would
// split, that says it ran (a file beside it), echoes its arguments as it got
// them, and passes them on to the "args" probe, as npm's `claude.cmd` passes
// them on to its program.
struct BatchScript {
  fs::path dir = fs::temp_directory_path() / ("kiv batch & (co) " + std::to_string(::GetCurrentProcessId()));
  fs::path script = dir / "kivbatch.cmd";
  fs::path ran = dir / "ran";

  BatchScript() {
    fs::create_directories(dir);
    std::ofstream out(script, std::ios::binary);
    out << "@echo off\r\n"
        << "echo ran> \"%~dp0ran\"\r\n"
        << "echo %*\r\n"
        << "\"" << testing::test_program().string() << "\" --probe args %*\r\n";
  }
  ~BatchScript() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  platform::ChildSpec spec(const std::string& program, std::vector<std::string> args) const {
    platform::ChildSpec made;
    made.program = program;
    made.args = std::move(args);
    made.timeout = GENEROUS;
    return made;
  }
};

// Each argument reaches the script and the program behind it whole, and
// nothing in one runs as a command: no line of the output is the one an
// injected `echo` would print. Found by path and by name through PATH.
TEST(BatchFileWin32Test, ArgumentsReachTheScriptWholeAndRunNothing) {
  const BatchScript batch;
  const std::vector<std::string> args{"two words", "a&echo INJECTED", "b&echo.INJECTED", "c|echo INJECTED",
                                      "(d)", "<e>", "f^g", "!PATH!", ""};
  const auto expected = ElementsAre(
      "\"two words\" \"a&echo INJECTED\" \"b&echo.INJECTED\" \"c|echo INJECTED\" \"(d)\" \"<e>\" \"f^g\" \"!PATH!\" "
      "\"\"",
      "[two words]", "[a&echo INJECTED]", "[b&echo.INJECTED]", "[c|echo INJECTED]", "[(d)]", "[<e>]", "[f^g]",
      "[!PATH!]", "[]");

  auto by_path = platform::run_child(batch.spec(batch.script.string(), args));
  ASSERT_TRUE(by_path) << platform::spawn_system_error_text(by_path.error().system_error);
  EXPECT_EQ(by_path->exit_code, 0) << by_path->err;
  // The interpreter's echo ends its line with CR LF.
  std::erase(by_path->out, '\r');
  EXPECT_THAT(lines_of(by_path->out), expected) << by_path->err;

  const std::string saved_path = platform::get_env("PATH").value_or("");
  platform::set_env("PATH", batch.dir.string() + ";" + saved_path);
  auto by_name = platform::run_child(batch.spec("kivbatch", args));
  platform::set_env("PATH", saved_path);
  ASSERT_TRUE(by_name) << platform::spawn_system_error_text(by_name.error().system_error);
  std::erase(by_name->out, '\r');
  EXPECT_THAT(lines_of(by_name->out), expected) << by_name->err;
}

// An argument the interpreter cannot be given safely fails the start of
// every form of child, and the script never runs.
TEST(BatchFileWin32Test, AnArgumentItCannotTakeFailsTheStartAndNothingRuns) {
  const BatchScript batch;
  for (const std::string& arg : {std::string("%PATH%"), std::string("a\"&echo INJECTED"), std::string("C:\\")}) {
    auto run = platform::run_child(batch.spec(batch.script.string(), {"first", arg}));
    ASSERT_FALSE(run) << arg;
    EXPECT_EQ(run.error().failure, platform::SpawnFailure::Start) << arg;
    EXPECT_EQ(run.error().system_error, ERROR_BAD_ARGUMENTS) << arg;

    auto line = platform::LineChild::start(batch.spec(batch.script.string(), {arg}));
    ASSERT_FALSE(line) << arg;
    EXPECT_EQ(line.error().system_error, ERROR_BAD_ARGUMENTS) << arg;

    auto detached = platform::spawn_detached(batch.spec(batch.script.string(), {arg}), std::nullopt);
    ASSERT_FALSE(detached) << arg;
    EXPECT_EQ(detached.error().system_error, ERROR_BAD_ARGUMENTS) << arg;
  }
  EXPECT_FALSE(fs::exists(batch.ran));
}

// The walk to the nearest `claude` ancestor over the real process table:
// the test program copied as Claude.exe starts the test program under its
// own name as a probe (directly, and through one more process of that
// name), which names Claude.exe. Each "run" probe prints its own pid first.
TEST(ProcessSnapshotWin32Test, TheNearestClaudeAncestorIsFoundInTheSnapshot) {
  const fs::path dir = fs::temp_directory_path() / ("kiv-claude-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path claude = dir / "Claude.exe";
  fs::copy_file(testing::test_program(), claude, fs::copy_options::overwrite_existing);
  for (const std::vector<std::string>& probe :
       {std::vector<std::string>{"parent-pid"}, std::vector<std::string>{"run", "parent-pid"}}) {
    platform::ChildSpec spec;
    spec.program = claude.string();
    std::vector<std::string> args{testing::test_program().string()};
    args.insert(args.end(), probe.begin(), probe.end());
    spec.args = testing::probe_args("run-program", args);
    spec.timeout = GENEROUS;
    auto run = platform::run_child(spec);
    ASSERT_TRUE(run);
    const auto lines = lines_of(run->out);
    ASSERT_GE(lines.size(), 3u) << run->out << run->err;
    ASSERT_TRUE(lines[0].starts_with("self ")) << run->out;
    EXPECT_EQ(lines.back(), lines[0].substr(5)) << run->out;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(ProcessSnapshotWin32Test, AChildsEntryNamesItsProgramAndItsParent) {
  auto child = start_probe("stop-aware");
  ASSERT_TRUE(child);
  ASSERT_EQ(child->read_line(GENEROUS), "ready");
  auto entry = platform::read_process(child->pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->parent, platform::current_pid());
  EXPECT_EQ(entry->exe_name, testing::test_program().filename().string());
  auto args = platform::read_process_args(child->pid(), 3);
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ::testing::ElementsAre(::testing::_, "--probe", "stop-aware"));
  EXPECT_TRUE(platform::is_own_process(child->pid(), "--probe", "stop-aware"));
  EXPECT_TRUE(child->signal(platform::Signal::Kill));
  EXPECT_TRUE(child->wait(GENEROUS));
}

// A walk's lookup reads the table once: a process started after it was
// made is not in it, while a fresh read finds it; what was there is there,
// with its parent.
TEST(ProcessSnapshotWin32Test, AWalksEntriesAllComeFromOneSnapshot) {
  const platform::ProcessLookup lookup = platform::process_table_lookup();
  auto child = start_probe("stop-aware");
  ASSERT_TRUE(child);
  ASSERT_EQ(child->read_line(GENEROUS), "ready");
  EXPECT_FALSE(lookup(child->pid()));
  EXPECT_TRUE(platform::read_process(child->pid()));
  const auto self = lookup(platform::current_pid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, platform::read_process(platform::current_pid())->parent);
  EXPECT_FALSE(lookup(0));
  EXPECT_TRUE(child->signal(platform::Signal::Kill));
  EXPECT_TRUE(child->wait(GENEROUS));
}

TEST(LivenessWin32Test, AChildIsAliveWhileItRunsAndNotOnceItEnded) {
  auto child = start_probe("stop-aware");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_line(GENEROUS), "ready");
  EXPECT_TRUE(is_process_alive(child->pid()));
  EXPECT_FALSE(is_process_alive(0));
  // A stop request reaches the child's handler, which ends its sleep.
  EXPECT_TRUE(child->signal(platform::Signal::Terminate));
  EXPECT_EQ(child->read_line(GENEROUS), "stopped");
  EXPECT_EQ(child->wait(GENEROUS), 7);
  EXPECT_FALSE(is_process_alive(child->pid()));
}

// The wait on a process ends when it ends, woken by the system; a process
// still running is still running when the timeout passes.
TEST(ProcessWaitWin32Test, TheWaitEndsWhenTheProcessEnds) {
  auto child = start_probe("stop-aware");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_line(GENEROUS), "ready");
  EXPECT_EQ(platform::wait_for_process_end(child->pid(), std::chrono::milliseconds(20)),
            platform::ProcessWait::Running);
  EXPECT_TRUE(child->signal(platform::Signal::Kill));
  EXPECT_EQ(platform::wait_for_process_end(child->pid(), GENEROUS), platform::ProcessWait::Ended);
  EXPECT_TRUE(child->wait(GENEROUS));
  EXPECT_EQ(platform::wait_for_process_end(0, GENEROUS), platform::ProcessWait::Ended);
}

// A request through the named event shows in stop_requested the moment
// the event is set, with no thread of the process watching it; a process
// that takes no requests has no such event, and so is ended by a request.
TEST(StopRequestWin32Test, TheEventIsSeenAtOnceAndOnlyByAProcessThatTakesRequests) {
  auto taken = capture("stop-self", {"take"});
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_THAT(lines_of(taken->stdout_bytes), ElementsAre("event", "stop requested"));

  auto untaken = capture("stop-self");
  ASSERT_TRUE(untaken) << untaken.error();
  EXPECT_THAT(lines_of(untaken->stdout_bytes), ElementsAre("no event", "no stop requested"));
}

// After the console closing, a log-off or a shutdown, Windows ends the
// process once the console handler returns: the handler holds on until the
// main thread has finished its stop and the process has ended by itself
// (code 7, not the 9 of an end at the handler's return). Ctrl+C and
// Ctrl+Break leave the process running: the handler returns at once.
TEST(StopRequestWin32Test, TheConsoleClosingLeavesTheProgramTimeToFinishItsStop) {
  static_assert(platform::CONSOLE_CLOSE_GRACE > std::chrono::seconds(3) &&
                platform::CONSOLE_CLOSE_GRACE < std::chrono::seconds(5));
  struct Case {
    const char* name;
    DWORD event;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"the console closing", CTRL_CLOSE_EVENT, {"stopped", "finished"}},
      {"a log-off", CTRL_LOGOFF_EVENT, {"stopped", "finished"}},
      {"a shutdown", CTRL_SHUTDOWN_EVENT, {"stopped", "finished"}},
      {"Ctrl+C", CTRL_C_EVENT, {"stopped", "returned", "finished"}},
      {"Ctrl+Break", CTRL_BREAK_EVENT, {"stopped", "returned", "finished"}},
  };
  for (const Case& c : cases) {
    auto run = capture("console-event", {std::to_string(c.event)});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 7) << c.name;
    EXPECT_EQ(lines_of(run->stdout_bytes), c.lines) << c.name;
  }
}

TEST(LivenessWin32Test, TerminatePidEndsAProcessThatTakesNoRequests) {
  auto child = start_probe("run", {"sleep", "600000"});
  ASSERT_TRUE(child);
  (void)child->read_line(GENEROUS);  // its own pid
  auto line = child->read_line(GENEROUS);
  ASSERT_TRUE(line && line->starts_with("pid "));
  const auto sleeper = static_cast<platform::Pid>(std::stoul(line->substr(4)));
  ASSERT_TRUE(is_process_alive(sleeper));
  terminate_pid(sleeper);
  EXPECT_FALSE(is_process_alive(sleeper));
  // The probe that ran it sees it end with code 1.
  EXPECT_EQ(child->wait(GENEROUS), 1);
  terminate_pid(sleeper);  // gone: nothing happens
}

// A line child let go ends with its whole tree, however deep; a process
// that is not below it is left alone.
TEST(TreeEndWin32Test, EndingAChildEndsItsGrandchildrenAndNothingElse) {
  platform::ChildSpec bystander_spec;
  bystander_spec.program = testing::test_program().string();
  bystander_spec.args = testing::probe_args("sleep", {"600000"});
  auto bystander = platform::LineChild::start(bystander_spec);
  ASSERT_TRUE(bystander) << static_cast<int>(bystander.error().failure) << " " << bystander.error().system_error;

  platform::ChildSpec spec;
  spec.program = testing::test_program().string();
  spec.args = testing::probe_args("run", {"run", "sleep", "600000"});
  platform::Pid top = 0;
  std::vector<platform::Pid> below;
  {
    auto child = platform::LineChild::start(spec);
    ASSERT_TRUE(child) << static_cast<int>(child.error().failure) << " " << child.error().system_error;
    top = child->pid();
    while (below.size() < 2) {
      auto line = child->read_line(GENEROUS);
      ASSERT_TRUE(line);
      if (line->starts_with("pid ")) below.push_back(static_cast<platform::Pid>(std::stoul(line->substr(4))));
    }
    ASSERT_TRUE(is_process_alive(below[0]));
    ASSERT_TRUE(is_process_alive(below[1]));
  }  // let go: ended with its tree
  EXPECT_FALSE(is_process_alive(top));
  EXPECT_FALSE(is_process_alive(below[0]));
  EXPECT_FALSE(is_process_alive(below[1]));
  EXPECT_TRUE(is_process_alive(bystander->pid()));
}

}  // namespace
}  // namespace kiv
