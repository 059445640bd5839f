// scripts/check-layout guards the layering of src/, but nothing in the build
// runs it on a tree that breaks a rule. These tests do: each writes a small
// throwaway tree that keeps every rule, breaks it with one line, and expects
// the script to fail naming exactly that line, so that a rule that quietly
// stopped firing, or started firing on what is allowed, shows up here.

#include <gmock/gmock.h>
#include <set>
#include <string_view>

#include "platform/process.hpp"
#include "support/harness.hpp"

namespace kiv {
namespace {

using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;

// The script scans tests/ for children started by hand, this file included:
// the calls it must find in the throwaway trees are put together at run time
// so that none of them stands in this file's text.
std::string call(std::string_view name, std::string_view args = "") {
  return std::string(name).append("(").append(args).append(");");
}

// A file whose third line is `line`: the two before it show that the line
// numbers count from the top of the file.
std::string third_line(std::string_view line) {
  return "// A file of the throwaway tree.\n#include <string>\n" + std::string(line) + "\n";
}

// Every layer holds a module that includes all it may, and the owners of the
// system headers, SQLite, children and the process end use them.
Files clean_tree() {
  return {
      {"src/base/text.hpp", "#pragma once\n#include <string>\n#include <nlohmann/json_fwd.hpp>\n"},
      {"src/base/text.cpp", "#include \"base/text.hpp\"\n#include <nlohmann/json.hpp>\n"},
      {"src/platform/process.hpp", "#pragma once\n#include \"base/text.hpp\"\n"},
      {"src/platform/process_posix.cpp",
       "#include \"platform/process.hpp\"\n#include <spawn.h>\n#include <sys/wait.h>\n#include <unistd.h>\n"
       "void start() {\n  " +
           call("::posix_spawnp", "&pid, path, &actions, &attr, argv, envp") + "\n  " + call("::fork") + "\n  " +
           call("::execve", "path, argv, envp") + "\n  " + call("::_exit", "127") + "\n}\n"},
      {"src/registry/home.hpp", "#pragma once\n#include \"platform/process.hpp\"\n"},
      {"src/registry/home.cpp", "#include \"registry/home.hpp\"\n#include \"base/text.hpp\"\n"},
      {"src/transport/sqlite.hpp", "#pragma once\n#include \"registry/home.hpp\"\nstruct sqlite3;\n"},
      {"src/transport/sqlite.cpp",
       "#include \"transport/sqlite.hpp\"\n#include <sqlite3.h>\nint open() { return sqlite3_open(path, &db); }\n"},
      {"src/transport/inbox.hpp", "#pragma once\n#include \"transport/sqlite.hpp\"\n"},
      {"src/transport/inbox.cpp", "#include \"transport/inbox.hpp\"\n#include \"registry/home.hpp\"\n"},
      {"src/store/stamp.hpp", "#pragma once\n#include \"registry/home.hpp\"\n"},
      {"src/store/stamp.cpp", "#include \"store/stamp.hpp\"\n#include \"platform/process.hpp\"\n"},
      {"src/context/context.hpp", "#pragma once\n#include \"transport/inbox.hpp\"\n#include \"store/stamp.hpp\"\n"},
      {"src/args/commands.hpp", "#pragma once\n#include \"base/text.hpp\"\n"},
      {"src/commands/send.hpp", "#pragma once\n#include \"context/context.hpp\"\n#include \"args/commands.hpp\"\n"},
      {"src/live/session.hpp", "#pragma once\n#include \"commands/send.hpp\"\n"},
      {"src/echo/echo.hpp", "#pragma once\n#include \"live/session.hpp\"\n"},
      {"src/live/wrapper/pty.hpp", "#pragma once\n#include \"echo/echo.hpp\"\n"},
      {"src/hooks/hook.hpp", "#pragma once\n#include \"live/wrapper/pty.hpp\"\n"},
      {"src/doctor/doctor.hpp", "#pragma once\n#include \"hooks/hook.hpp\"\n"},
      {"src/cli/parse.hpp", "#pragma once\n#include \"args/commands.hpp\"\n"},
      {"src/cli/parse.cpp", "#include \"cli/parse.hpp\"\n#include <CLI/CLI.hpp>\n"},
      {"src/cli/dispatch.cpp",
       "#include \"args/commands.hpp\"\n#include \"doctor/doctor.hpp\"\n#include \"store/stamp.hpp\"\n"},
      {"src/cli/entry.hpp", "#pragma once\n"},
      {"src/cli/entry.cpp", "#include \"cli/entry.hpp\"\n#include \"platform/process.hpp\"\nint run() { " +
                                call("std::exit", "2") + " }\n"},
      {"src/main.cpp", "#include \"cli/entry.hpp\"\nint main() { " + call("std::exit", "0") + " }\n"},
      {"tests/base/text_test.cpp", "#include \"base/text.hpp\"\n#include \"support/harness.hpp\"\n"},
      {"bench/text_bench.cpp", "#include \"base/text.hpp\"\n"},
  };
}

fs::path checker() { return fs::path(KIV_SOURCE_DIR) / "scripts" / "check-layout"; }

struct Check {
  int exit_code = -1;
  std::vector<std::string> lines;  // standard output
  std::string err;
};

// The clean tree with `changes` written over it, in a folder of its own.
class Tree {
 public:
  explicit Tree(const Files& changes = {}) {
    for (const auto& [path, text] : clean_tree()) write_file(dir_.path() / path, text);
    for (const auto& [path, text] : changes) write_file(dir_.path() / path, text);
  }

  Check check() const {
    auto run = platform::run_child({.program = checker().string(),
                                    .args = {dir_.path().string()},
                                    .timeout = 60s});
    if (!run) {
      ADD_FAILURE() << "scripts/check-layout did not start";
      return {};
    }
    EXPECT_FALSE(run->timed_out);
    Check result{run->exit_code, {}, run->err};
    std::string_view out = run->out;
    while (!out.empty()) {
      auto end = out.find('\n');
      result.lines.emplace_back(out.substr(0, end));
      out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    }
    return result;
  }

 private:
  TempDir dir_;
};

std::string describe(const Files& files) {
  std::string text;
  for (const auto& [path, content] : files) text += path + ":\n" + content;
  return text;
}

// One file written over the clean tree, and the one finding it must cause.
struct Broken {
  std::string path;
  std::string text;
  std::string where;    // the `path:line: ` the finding starts with
  std::string message;  // what the message must name
};

void expect_one_finding(const Broken& c) {
  SCOPED_TRACE(c.path + ":\n" + c.text);
  auto check = Tree({{c.path, c.text}}).check();
  EXPECT_EQ(check.exit_code, 1);
  ASSERT_EQ(check.lines.size(), 1u) << ::testing::PrintToString(check.lines);
  EXPECT_THAT(check.lines[0], StartsWith(c.where));
  EXPECT_THAT(check.lines[0], HasSubstr(c.message));
  EXPECT_EQ(check.err, "");
}

TEST(CheckLayoutTest, CleanTreePassesSilently) {
  auto check = Tree().check();
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_THAT(check.lines, ::testing::IsEmpty());
  EXPECT_EQ(check.err, "");
}

TEST(CheckLayoutTest, AllowedCasesPass) {
  const std::vector<Files> cases = {
      // live/wrapper sits above live, though inside its folder.
      {{"src/live/wrapper/relay.cpp", third_line("#include \"live/session.hpp\"")}},
      {{"src/commands/list.cpp", third_line("#include \"args/commands.hpp\"")}},
      {{"src/doctor/doctor.cpp", third_line("#include \"args/commands.hpp\"")}},
      {{"src/doctor/doctor.cpp", third_line("#include \"live/wrapper/pty.hpp\"")}},
      {{"src/context/context.cpp", "#include \"transport/inbox.hpp\"\n#include \"store/stamp.hpp\"\n"}},
      {{"src/cli/entry.cpp", third_line("#include \"hooks/hook.hpp\"")}},
      // A bare name is a header of the includer's own folder.
      {{"src/base/json.cpp", third_line("#include \"text.hpp\"")}},
      // The rest of a module's family includes its header without a cycle.
      {{"src/platform/clock.hpp", "#pragma once\n"},
       {"src/platform/clock_posix.cpp", "#include \"platform/clock.hpp\"\n"},
       {"src/platform/clock_win32.cpp", "#include \"platform/clock.hpp\"\n"}},
      {{"src/platform/spawn.cpp", third_line(call("::_exit", "127"))}},
      // The floor programs of the benchmarks stand for any program and link
      // nothing of this one.
      {{"bench/floor/peak_rss.cpp", third_line(call("posix_spawn", "&pid, argv[2], nullptr, nullptr, argv, env"))}},
      {{"src/base/text.cpp", third_line("  // " + call("exit", "1"))}},
      {{"tests/base/text_test.cpp", third_line("// " + call("std::system", "\"ls\""))}},
      {{"src/base/text.cpp", third_line("int n = my_system(1) + filesystem(2) + on_exit(3) + do_exit(4);")}},
      // A member called exit is an object of ours, not the C library.
      {{"src/cli/parse.cpp", third_line("  return app.exit(error, out, err);")}},
      {{"src/base/json.hpp", third_line("#include <nlohmann/json_fwd.hpp>")}},
      // The SQLite layer's header names the handles its classes own.
      {{"src/transport/sqlite.hpp", third_line("struct sqlite3_stmt;")}},
      {{"src/base/json.cpp", third_line("#include <nlohmann/json.hpp>")}},
      {{"src/platform/fs_posix.cpp", third_line("#include <dirent.h>")}},
      {{"src/platform/fs_win32.cpp", "#include <windows.h>\n#include <winsock2.h>\n#include <io.h>\n"}},
      // Tests include whatever they test and the system headers they need.
      {{"tests/commands/send_test.cpp", "#include \"doctor/doctor.hpp\"\n#include <unistd.h>\n"}},
  };
  for (const auto& files : cases) {
    SCOPED_TRACE(describe(files));
    auto check = Tree(files).check();
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_THAT(check.lines, ::testing::IsEmpty());
  }
}

TEST(CheckLayoutTest, IncludeOfAHigherOrSiblingLayerIsAFinding) {
  auto at = [](std::string path, std::string include, std::string message) {
    return Broken{path, third_line("#include \"" + include + "\""), path + ":3: ", message};
  };
  const std::vector<Broken> cases = {
      at("src/base/uuid.cpp", "platform/process.hpp", "base may not include platform/process.hpp"),
      at("src/registry/home.cpp", "transport/inbox.hpp", "registry may not include transport/inbox.hpp"),
      at("src/store/stamp.cpp", "transport/event_line.hpp", "store may not include transport/event_line.hpp"),
      at("src/transport/inbox.cpp", "store/stamp.hpp", "transport may not include store/stamp.hpp"),
      at("src/live/session.cpp", "live/wrapper/pty.hpp", "live may not include live/wrapper/pty.hpp"),
      at("src/live/wrapper/pty.cpp", "hooks/hook.hpp", "live/wrapper may not include hooks/hook.hpp"),
      at("src/hooks/hook.cpp", "doctor/doctor.hpp", "hooks may not include doctor/doctor.hpp"),
      at("src/commands/send.cpp", "cli/parse.hpp", "commands may not include cli/parse.hpp"),
      at("src/cli/parse.cpp", "commands/send.hpp", "cli may not include commands/send.hpp"),
      // The records of the commands' arguments see base alone, and only the
      // folders from commands up see them.
      at("src/args/commands.cpp", "context/context.hpp", "args may not include context/context.hpp"),
      at("src/context/context.cpp", "args/commands.hpp", "context may not include args/commands.hpp"),
      at("src/main.cpp", "base/text.hpp", "main.cpp may not include base/text.hpp"),
      {"src/platform/fs.cpp", third_line("#  include \"registry/home.hpp\""), "src/platform/fs.cpp:3: ",
       "platform may not include registry/home.hpp"},
      {"src/gui/window.cpp", "#include \"base/text.hpp\"\n", "src/gui/window.cpp:1: ",
       "folder gui has no place in the layout"},
  };
  for (const auto& c : cases) expect_one_finding(c);
}

TEST(CheckLayoutTest, CliHeaderOutsideCliAndMainIsAFinding) {
  auto at = [](std::string path, std::string include, std::string who) {
    return Broken{path, third_line("#include \"" + include + "\""), path + ":3: ",
                  who + " may not include " + include + " (only src/cli and src/main.cpp include cli/ headers)"};
  };
  const std::vector<Broken> cases = {
      // The command folders take their records from args, not from cli.
      at("src/commands/send.hpp", "cli/commands.hpp", "commands"),
      at("src/live/wrapper/pty.cpp", "cli/commands.hpp", "live/wrapper"),
      // The highest layer is still below the command line.
      at("src/doctor/doctor.cpp", "cli/dispatch.hpp", "doctor"),
      at("src/args/commands.cpp", "cli/parse.hpp", "args"),
      at("src/base/text.cpp", "cli/entry.hpp", "base"),
  };
  for (const auto& c : cases) expect_one_finding(c);
}

TEST(CheckLayoutTest, ModuleCycleInsideAFolderIsAFinding) {
  struct Cycle {
    Files files;
    std::string folder;
    std::set<std::string> modules;
  };
  const std::vector<Cycle> cases = {
      {{{"src/store/a.cpp", "#include \"store/b.hpp\"\n"}, {"src/store/b.cpp", "#include \"store/a.hpp\"\n"}},
       "src/store",
       {"a", "b"}},
      // The posix file is its module's: clock_posix -> fd -> clock closes the loop.
      {{{"src/platform/clock_posix.cpp", "#include \"platform/fd.hpp\"\n"},
        {"src/platform/fd.hpp", "#include \"platform/clock.hpp\"\n"}},
       "src/platform",
       {"clock", "fd"}},
      // Bare names, and a folder inside a folder.
      {{{"src/live/wrapper/pty.cpp", "#include \"relay.hpp\"\n"},
        {"src/live/wrapper/relay.hpp", "#include \"screen.hpp\"\n"},
        {"src/live/wrapper/screen_win32.cpp", "#include \"pty.hpp\"\n"}},
       "src/live/wrapper",
       {"pty", "relay", "screen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.files));
    auto check = Tree(c.files).check();
    EXPECT_EQ(check.exit_code, 1);
    ASSERT_EQ(check.lines.size(), 1u) << ::testing::PrintToString(check.lines);
    const std::string prefix = c.folder + ": module cycle: ";
    ASSERT_THAT(check.lines[0], StartsWith(prefix));
    // `a -> b -> a`: every module of the loop, back to the first.
    std::vector<std::string> walk;
    std::string_view rest = std::string_view(check.lines[0]).substr(prefix.size());
    for (std::size_t arrow; (arrow = rest.find(" -> ")) != std::string_view::npos; rest.remove_prefix(arrow + 4))
      walk.emplace_back(rest.substr(0, arrow));
    walk.emplace_back(rest);
    ASSERT_EQ(walk.size(), c.modules.size() + 1);
    EXPECT_EQ(walk.front(), walk.back());
    EXPECT_EQ(std::set<std::string>(walk.begin(), walk.end()), c.modules);
  }
}

TEST(CheckLayoutTest, PosixHeaderOutsidePlatformIsAFinding) {
  auto at = [](std::string path, std::string header) {
    return Broken{path, third_line("#include <" + header + ">"), path + ":3: ",
                  "POSIX header <" + header + "> outside src/platform"};
  };
  const std::vector<Broken> cases = {
      at("src/base/uuid.cpp", "unistd.h"),      at("src/commands/ring.cpp", "sys/wait.h"),
      at("src/store/git.hpp", "pthread.h"),     at("src/transport/spool.cpp", "netinet/in.h"),
      at("src/registry/psmux.cpp", "arpa/inet.h"), at("src/live/session.cpp", "linux/limits.h"),
      at("src/cli/entry.cpp", "signal.h"),
  };
  for (const auto& c : cases) expect_one_finding(c);
}

TEST(CheckLayoutTest, WindowsHeaderOutsideTheWindowsPlatformFilesIsAFinding) {
  auto at = [](std::string path, std::string header) {
    return Broken{path, third_line("#include <" + header + ">"), path + ":3: ",
                  "Windows header <" + header + "> outside src/platform/*_win32.cpp"};
  };
  const std::vector<Broken> cases = {
      // The platform folder's portable files and POSIX half, and its
      // Windows headers, are no place for them either.
      at("src/platform/spawn.cpp", "windows.h"),      at("src/platform/socket_posix.cpp", "winsock2.h"),
      at("src/platform/handle_win32.hpp", "windows.h"), at("src/transport/listener.cpp", "ws2tcpip.h"),
      at("src/base/text.cpp", "Windows.h"),            at("src/hooks/idle.cpp", "tlhelp32.h"),
  };
  for (const auto& c : cases) expect_one_finding(c);
}

TEST(CheckLayoutTest, SqliteOutsideItsLayerIsAFinding) {
  const std::vector<Broken> cases = {
      {"src/transport/inbox.cpp", third_line("#include <sqlite3.h>"), "src/transport/inbox.cpp:3: ", "<sqlite3.h>"},
      {"src/store/stamp.cpp", third_line("  sqlite3_exec(db, \"BEGIN\", nullptr, nullptr, nullptr);"),
       "src/store/stamp.cpp:3: ", "sqlite3_exec"},
      {"src/transport/spool.hpp", third_line("  sqlite3_stmt* stmt_ = nullptr;"), "src/transport/spool.hpp:3: ",
       "sqlite3_stmt"},
  };
  for (const auto& c : cases) expect_one_finding(c);
}

TEST(CheckLayoutTest, ChildStartedOutsideThePlatformRunnerIsAFinding) {
  auto at = [](std::string path, std::string name, std::string args) {
    // The finding names the call without its global-namespace colons.
    std::string shown = name.starts_with("::") ? name.substr(2) : name;
    return Broken{path, third_line("  " + call(name, args)), path + ":3: ", "via " + shown + " outside"};
  };
  const std::vector<Broken> cases = {
      at("tests/support/harness.cpp", "::posix_spawnp", "&pid, path, &actions, &attr, argv, envp"),
      at("bench/child_support.cpp", "posix_spawn", "&pid, args[0], nullptr, nullptr, argv, environ"),
      at("tests/commands/poll_test.cpp", "::execv", "argv[0], argv.data()"),
      at("src/live/session.cpp", "execvp", "argv[0], argv"),
      // The platform folder holds one runner; its other files start no child.
      at("src/platform/spawn.cpp", "::fork", ""),
      at("bench/road_bench.cpp", "vfork", ""),
      at("src/commands/send.cpp", "std::system", "\"ls\""),
      at("src/store/git.cpp", "popen", "\"git status\", \"r\""),
  };
  for (const auto& c : cases) expect_one_finding(c);
}

TEST(CheckLayoutTest, ProcessEndedOutsideTheEntryPointIsAFinding) {
  auto at = [](std::string path, std::string name, std::string message) {
    return Broken{path, third_line("  " + call(name, "1")), path + ":3: ", message};
  };
  const std::vector<Broken> cases = {
      at("src/platform/console.cpp", "std::exit", "std::exit ends the process"),
      at("src/base/text.cpp", "exit", "exit ends the process"),
      at("src/store/stamp.cpp", "std::abort", "std::abort ends the process"),
      at("src/commands/send.cpp", "std::quick_exit", "std::quick_exit ends the process"),
      at("src/registry/home.cpp", "_Exit", "_Exit ends the process"),
      // _exit skips every destructor: only the forked child of the runner has a use for it.
      at("src/commands/send.cpp", "::_exit", "_exit outside src/platform"),
      at("src/cli/entry.cpp", "_exit", "_exit outside src/platform"),
  };
  for (const auto& c : cases) expect_one_finding(c);
}

TEST(CheckLayoutTest, HeavyHeaderInAHeaderIsAFinding) {
  const std::vector<Broken> cases = {
      {"src/base/json.hpp", third_line("#include <nlohmann/json.hpp>"), "src/base/json.hpp:3: ",
       "<nlohmann/json.hpp> in a header"},
      {"src/cli/parse.hpp", third_line("#include <CLI/App.hpp>"), "src/cli/parse.hpp:3: ", "<CLI/App.hpp> in a header"},
  };
  for (const auto& c : cases) expect_one_finding(c);
}

// A module's name belongs to one folder: the same name in a second folder is
// reported against the first, whatever its extension or platform suffix;
// beside its own header, and under tests/, a name may repeat.
TEST(CheckLayoutTest, AFileNameOfAnotherFoldersModuleIsAFinding) {
  const std::vector<Broken> cases = {
      {"src/hooks/text.cpp", "// hooks\n", "src/hooks/text.cpp:1: ",
       "file name text is also the name of src/base/text."},
      {"src/registry/process_win32.cpp", "// registry\n", "src/registry/process_win32.cpp:1: ",
       "file name process is also the name of src/platform/process"},
      {"src/live/wrapper/session.hpp", "#pragma once\n", "src/live/wrapper/session.hpp:1: ",
       "file name session is also the name of src/live/session.hpp"},
  };
  for (const auto& c : cases) expect_one_finding(c);

  auto check = Tree({{"src/platform/process_win32.cpp", "// the Windows half\n"},
                     {"tests/hooks/text.cpp", "// a test's helper\n"}})
                   .check();
  EXPECT_EQ(check.exit_code, 0) << ::testing::PrintToString(check.lines);
}

TEST(CheckLayoutTest, RootWithoutSourcesIsRefused) {
  TempDir empty;
  auto run = platform::run_child({.program = checker().string(),
                                  .args = {empty.path().string()}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 2);
  EXPECT_EQ(run->out, "");
  EXPECT_THAT(run->err, HasSubstr("has no src folder"));
}

}  // namespace
}  // namespace kiv
