#pragma once
// Test support: temporary folders, the real `kiv` binary run in a temporary
// home, long-running children whose output is read line by line, and waits
// on a condition with a deadline.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace kiv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with its
// content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view text);
std::string read_file(const fs::path& path);
// How often `part` stands in `text`, occurrences not overlapping.
std::size_t count_of(std::string_view text, std::string_view part);

// Sets an environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// How many times the program's fixed deadlines are stretched in every test
// (platform/deadline_scale), so that a busy machine, on which a healthy git
// commit can take longer than its 500 ms, decides no test's outcome.
inline constexpr unsigned DEADLINE_SCALE = 10;
// Sets KIV_TEST_DEADLINE_SCALE to DEADLINE_SCALE in this process, and so in
// every process it starts, unless it is set already (KIV_TEST_DEADLINE_SCALE=1
// runs the suite with the program's own deadlines). The test program's main
// calls it first.
void stretch_program_deadlines();

// The program's own deadlines for the life of the guard, in this process and
// the children it starts: for a test that waits one out on purpose, against a
// hang of its own making.
class RealDeadlines {
 public:
  RealDeadlines();

 private:
  ScopedEnv scale_;
};

fs::path kiv_binary();

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// What a finished child printed and how it ended; throws "cannot start
// <program>" when it could not be started.
RunResult finished_run(Result<platform::ChildResult, platform::SpawnError> result, std::string_view program);

struct RunOptions {
  std::optional<std::string> stdin_data{};
  platform::EnvList env{};  // set on top of the home's environment
  std::optional<fs::path> cwd{};
  std::chrono::milliseconds timeout = 60s;
  std::optional<fs::path> program{};  // another build of kiv, such as a newer install
};

// A temporary home folder (QOR_HOME) with its own HOME, Claude config folder
// and git configuration, for running the real binary as a user would.
class KivHome {
 public:
  KivHome();
  const fs::path& home() const { return home_; }
  const fs::path& root() const { return dir_.path(); }
  // The environment a child of this home runs with (on top of ours).
  platform::EnvList env() const;
  platform::ChildSpec spec(std::vector<std::string> args, const RunOptions& options = {}) const;
  RunResult run(std::vector<std::string> args, const RunOptions& options = {}) const;
  // Makes this home the current process's home (QOR_HOME and friends) for the
  // life of the returned guards, for tests that call the library directly.
  std::vector<std::unique_ptr<ScopedEnv>> activate() const;

 private:
  TempDir dir_;
  fs::path home_;
};

// How many times slower than the release build the code under test runs (the
// sanitizer build's figure comes from tests/CMakeLists.txt, which scales
// ctest's time limit of every test by it too): counts are divided and the
// tests' own waits multiplied by it. A busy machine is another matter, which
// no build knows of: the program's deadlines are stretched for it
// (KIV_TEST_DEADLINE_SCALE), and no test asserts a speed.
inline constexpr int SLOWDOWN = KIV_TEST_SLOWDOWN;

// A step still running after this long is taken for hung: far above what any
// step takes on a busy machine. A bound of it tells a wait that ended from one
// that would never end (or only at a far deadline); it measures no speed.
inline constexpr std::chrono::seconds HUNG_AFTER{30 * SLOWDOWN};

// A child that keeps running while the test reads its standard output.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const platform::ChildSpec& spec);
  ~BackgroundProcess();  // kills the child if it still runs
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  platform::Pid pid() const;
  // The next whole line of standard output (without its line feed), or absent
  // at end of output or when the deadline passes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = HUNG_AFTER);
  // Everything written to standard error so far (read at exit).
  const std::string& err() const;
  // Waits until the child has its own handler for a stop request, so that a
  // request sent next is caught rather than ending it by default.
  bool catches_terminate(std::chrono::milliseconds timeout = HUNG_AFTER) const;
  void send_terminate();
  void send_kill();
  // The exit code (-1 for a signal), or absent when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = HUNG_AFTER);

 private:
  std::optional<platform::LineChild> child_;
};

// Another user of the machine: an unprivileged uid that a test running as
// root can run commands as (with setpriv, util-linux).
inline constexpr unsigned OTHER_UID = 65534;
bool running_as_root();
// `spec` run as OTHER_UID, with no supplementary groups.
platform::ChildSpec as_other_user(platform::ChildSpec spec);
// A copy of the binary under test in a folder every user may enter.
fs::path binary_for_every_user(const TempDir& dir);

// The home of a KivHome made read-only for the runs through it: every write
// permission in it taken away and, when this test runs as root (which may
// write anything), the home handed to OTHER_UID, who then runs the binary.
// Given back as it was when the guard goes.
class ReadOnlyHome {
 public:
  explicit ReadOnlyHome(const KivHome& home);
  ~ReadOnlyHome();
  ReadOnlyHome(const ReadOnlyHome&) = delete;
  ReadOnlyHome& operator=(const ReadOnlyHome&) = delete;
  RunResult run(std::vector<std::string> args) const;

 private:
  const KivHome& home_;
  TempDir shared_;
  fs::path kiv_;
};

// Returns just after the wall clock has begun a new second, so that a test
// whose steps must fall within one second has nearly the whole of it.
void wait_for_next_second();

// Polls `condition` until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = HUNG_AFTER);

// The pids of the process table, zombies (ended, waiting only for their
// parent to read them) included.
std::vector<platform::Pid> listed_pids();

}  // namespace kiv::testing
