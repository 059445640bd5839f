#pragma once
// Processes: identity, liveness, signals, the process table and the one
// runner through which every child process of the program is started.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/env.hpp"

namespace kiv::platform {

using Pid = std::uint32_t;

// The largest pid that names exactly one process. Zero and anything above
// address process groups or every process when passed to a signal call, so
// they are never treated as a process.
inline constexpr Pid MAX_PROCESS_PID = 2147483647;

constexpr bool is_single_process_pid(Pid pid) { return pid != 0 && pid <= MAX_PROCESS_PID; }

Pid current_pid();

// The program file of the running process, as the system reports it; absent
// when it cannot be read.
std::optional<std::filesystem::path> current_executable();

// True while a process with this pid exists and has not ended (a zombie that
// nobody reaped yet counts as ended). Never true for 0 or out-of-range pids.
bool process_exists(Pid pid);

enum class Signal { Terminate, Kill };

// Sends the signal to one process; refuses pids that are not a single process.
bool signal_process(Pid pid, Signal sig);

// When the process started, by the process table (to the system's clock
// tick); absent for a pid that names no running process.
std::optional<std::chrono::system_clock::time_point> process_start_time(Pid pid);

// This process or one it runs under (the shell, the Claude Code session): a
// process that must never be signalled for a pid found in a file.
bool is_self_or_ancestor(Pid pid);

// Sends the signal only when the process started no later than
// `latest_start`: a pid read from a record last written at `latest_start`
// that a younger process has since been given is left alone. The process
// checked is the one signalled. Refuses what signal_process refuses, pid 1,
// and this process and its ancestors. True when the signal was sent.
bool signal_if_started_by(Pid pid, Signal sig, std::chrono::system_clock::time_point latest_start);

// Asks the process to end, and forces it when it is still there after `grace`.
void terminate_process(Pid pid, std::chrono::milliseconds grace);

struct ProcessInfo {
  Pid pid = 0;
  Pid parent = 0;
  std::string name;      // the short command name the system keeps
  std::string exe_name;  // the file name of the program image, when readable
};

// One entry of the process table, read afresh.
std::optional<ProcessInfo> read_process(Pid pid);

// The entries of the process table for a walk over several of them (a
// chain of parents): one entry, or nothing when the table has no such
// process. Where the system gives the table only whole (Windows), the
// table is read once, when the lookup is made, and every entry comes from
// that one picture; elsewhere each entry is read afresh, as read_process
// does, which costs no more.
using ProcessLookup = std::function<std::optional<ProcessInfo>(Pid)>;
ProcessLookup process_table_lookup();

// What the process table shows of a running program: its program file as the
// system names it (a file removed or replaced since the start carries the
// mark " (deleted)") and its first arguments, argv[0] first.
struct ProcessImage {
  std::string program;
  std::vector<std::string> args;
};

// Read afresh; absent for a pid that names no running process, a zombie, or
// a process of another user whose program file may not be looked at.
std::optional<ProcessImage> read_process_image(Pid pid);
// Its two halves, for a check that may stop at the first: the program file,
// and at most `at_most` leading arguments (argv[0] first).
std::optional<std::string> read_process_program(Pid pid);
std::optional<std::vector<std::string>> read_process_args(Pid pid, std::size_t at_most);

// Whether `image` is `program` run with `leading` as its first arguments
// after argv[0]. A program file marked " (deleted)", on either side, counts
// under the name it had: the file of a running program is replaced when it
// is updated in place. The file of the same name in another version folder
// of the same plugin folder (`<plugin>/<n.n.n>/<name>`) counts as `program`
// too: an upgrade installs the new program beside the old one.
bool image_runs(const ProcessImage& image, std::string_view program, const std::vector<std::string_view>& leading);

// Whether `pid` is this program's `<subcommand> <id>`: its program file is
// the one this process runs, and its first arguments are the subcommand and
// the id. A pid recorded in a file may since have gone to any other process;
// only a pid that passes this is ever taken for one of the program's own, or
// signalled.
bool is_own_process(Pid pid, std::string_view subcommand, std::string_view id);

// Ends this program's `<subcommand> <id>` running as `pid`: asks it to end
// and forces it when it is still there after `grace` (stretched by the test
// suite's deadline scale, as a busy machine slows a clean-up). A pid that fails
// is_own_process is never signalled; the process checked is the one
// signalled, even when it ends and its pid is given to another during the
// grace. True when the request was sent.
bool stop_own_process(Pid pid, std::string_view subcommand, std::string_view id, std::chrono::milliseconds grace);

enum class ProcessWait {
  Ended,    // the process has ended, or the pid names none
  Running,  // still running when the timeout passed
  Stopped,  // a stop request of this process came first
};

// Waits at most `timeout` for the process `pid` to end, woken by the system
// at its end rather than by looking again and again (where the system cannot
// wait on it, a look every few milliseconds). A stop request of this process
// (install_stop_handlers), one that came before the call included, ends the
// wait. Nothing is signalled.
ProcessWait wait_for_process_end(Pid pid, std::chrono::milliseconds timeout);

// Finds a program on PATH the way a shell would; a name with a slash is taken
// as a path. Absent when nothing executable is found.
std::optional<std::filesystem::path> find_program(const std::string& program);

enum class EnvMode {
  Inherit,  // our environment, then `env` set on top and `env_remove` taken out
  Replace,  // exactly `env`
};

struct ChildSpec {
  // Searched on PATH when it holds no slash. On Windows a batch file (.bat,
  // .cmd) is run through the command interpreter, and an argument that it
  // cannot be given safely fails the start (batch_command_line).
  std::string program{};
  std::vector<std::string> args{};
  EnvMode env_mode = EnvMode::Inherit;
  // On Windows a pair that an environment block cannot hold as it is
  // (build_env_block) fails the start.
  EnvList env{};
  std::vector<std::string> env_remove{};
  std::optional<std::filesystem::path> cwd{};
  // Bytes fed to the child's standard input; absent means /dev/null.
  std::optional<std::string> stdin_data{};
  // Past this the child's process group is asked to stop and then killed.
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
  // Background children get no console window on systems that have them.
  bool no_window = false;
  // The child is sent SIGTERM when the thread that started it ends (the
  // whole program, for a single-threaded one), so that a parent killed
  // outright leaves no child running; a child whose parent is gone before
  // it could ask for this never starts its program.
  bool parent_death_signal = false;
  // A stop request of this process (install_stop_handlers) ends run_child's
  // wait: the child's group is asked to stop, and killed after kill_grace.
  bool stop_on_request = false;
  // run_child keeps at most this many bytes of each output; the rest is read
  // and dropped, so that the child never blocks on a full pipe.
  std::size_t max_out_bytes = SIZE_MAX;
  std::size_t max_err_bytes = SIZE_MAX;
};

struct ChildResult {
  int exit_code = -1;  // -1 when the child ended by a signal or was killed
  std::string out;
  std::string err;
  bool timed_out = false;
  bool stopped = false;  // ended early on a stop request of this process
  bool out_truncated = false;
  bool err_truncated = false;
};

// Where a start failed. The three attribute-list steps are the Windows
// start's (run_captured_no_inherit), which names the handles a child inherits.
enum class SpawnFailure {
  StdoutPipe,
  StderrPipe,
  StdinPipe,
  Start,
  AttributeListSize,
  AttributeListInit,
  HandleListAttribute,
};

struct SpawnError {
  SpawnFailure failure = SpawnFailure::Start;
  int system_error = 0;
};

// The system's own text for a SpawnError's `system_error`: an errno value on
// POSIX, a Windows error code on Windows.
std::string spawn_system_error_text(int system_error);

// Runs a child to its end, feeding its standard input and capturing both
// outputs completely. The child inherits no descriptor but its three standard
// streams and runs in its own process group.
Result<ChildResult, SpawnError> run_child(const ChildSpec& spec);

// A program run to its end with no standard input and no window, that
// inherits nothing of this process but the write ends of its two output
// pipes, both outputs captured whole. An empty `env` keeps this process's
// environment; a non-empty one is the child's whole environment. Past
// `timeout` the child and what it started are ended (`timed_out`). On
// Windows the child is also created outside any job of the caller.
Result<ChildResult, SpawnError> run_captured_no_inherit(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args, const EnvList& env,
                                                        std::chrono::milliseconds timeout);

#ifdef _WIN32
// The command line that runs a batch file (.bat, .cmd) through the command
// interpreter `shell`: `"<shell>" /d /e:ON /v:OFF /s /c ""<script>" "<arg>"..."`,
// each argument in double quotes. The interpreter reads the line again,
// expanding %NAME% even between quotes and running what follows & | < > ^ ( )
// outside them: absent when the script's path or an argument holds a double
// quote, %, CR, LF or NUL, or an argument ends in a backslash, none of which
// it can be given safely.
std::optional<std::wstring> batch_command_line(const std::filesystem::path& shell,
                                               const std::filesystem::path& script,
                                               const std::vector<std::string>& args);
// How long the console control handler of install_stop_handlers holds the
// process up after the console closing, a log-off or a shutdown, after which
// Windows ends the process as soon as the handler returns: a little under
// the 5 s that Windows allows, for the program to finish its stop.
inline constexpr std::chrono::milliseconds CONSOLE_CLOSE_GRACE{4500};
// That handler's work for one console control event (CTRL_C_EVENT and its
// kin): a stop request, and for those three events then a wait of
// CONSOLE_CLOSE_GRACE, which the process's own end cuts short; Ctrl+C and
// Ctrl+Break return at once. True: the event is handled.
bool handle_console_control(unsigned long event);
// The pieces of the Windows form of run_captured_no_inherit, UTF-16 as
// CreateProcessW takes them.
// The program and each argument in double quotes, separated by one blank,
// with nothing inside escaped, and a final NUL: the form for the program's
// own fixed arguments (words, ids, numbers), which hold neither a double
// quote nor a final backslash.
std::wstring build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);
// "NAME=value" and a NUL for each pair in order, and one more NUL; absent
// for an empty list (the child then keeps this process's environment). A
// list that a block cannot hold as it is fails with ERROR_INVALID_PARAMETER:
// an empty name, a name holding "=" after its first character (one that
// begins with "=", as "=C:" does, is the system's own and passes), a NUL in
// a name or a value. The child of such a list is never started.
Result<std::optional<std::wstring>, SpawnError> build_env_block(const EnvList& env);
// Everything a pipe's read end gives until its writers have all closed it;
// closes the handle.
std::string read_pipe_to_end(void* pipe);
#endif

// A child that runs on while its caller reads its standard output line by
// line, every read and wait with a deadline: a listener in a test, the
// Dazeza wrapper's poll. Started like run_child (no inherited descriptor but
// its three standard streams, its own process group, standard input from
// /dev/null: `spec.stdin_data` must be absent; `spec.timeout` does not
// apply). A child still running when its owner goes is killed and reaped.
class LineChild {
 public:
  static Result<LineChild, SpawnError> start(const ChildSpec& spec);

  LineChild(LineChild&& other) noexcept;
  LineChild& operator=(LineChild&& other) noexcept;
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  ~LineChild();

  Pid pid() const;
  // The next whole line of standard output, without its line feed; absent at
  // the end of the output or when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Standard error as collected so far (all of it once wait has returned).
  const std::string& err() const;
  // Sends the signal to the child alone; false once it has ended.
  bool signal(Signal sig);
  // The exit code (-1 for a signal) once the child has ended and its output
  // has been collected; absent when it is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  struct State;
  explicit LineChild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts a child that outlives the caller: a new session, standard input from
// /dev/null, both outputs appended to `output_file` (or discarded). The
// result is the child's pid, once its program runs: a program that cannot
// be run (missing, not permitted, no program) is a failed start with the
// system's error number. `spec.timeout` does not apply.
Result<Pid, SpawnError> spawn_detached(const ChildSpec& spec,
                                       const std::optional<std::filesystem::path>& output_file);

// Whether this system can run another program in the calling process:
// POSIX can (replace_process); Windows has no such call.
bool can_replace_process();

// Runs `spec.program` (with `spec.args` and the environment `spec` makes) in
// place of the calling process: the same process, with its pid, parent,
// process group and standard streams, goes on as the new program, so that
// whoever waits on it or reads its output goes on with the new program.
// Every other descriptor closes on the way. The stop signals that come
// meanwhile wait, held, for the new program, whose install_stop_handlers
// lets them through. It returns only when the program could not be run,
// with the system's error, the process as it was. `spec.cwd`, the timeout
// and the output limits do not apply. On Windows it always fails.
SpawnError replace_process(const ChildSpec& spec);

// A write to a closed pipe or socket reports an error instead of ending the
// process. Idempotent.
void ignore_broken_pipes();

// Every file and folder this process creates from now on is its user's alone
// (no permission for group or others). Children started through this
// header get the user's own setting back: they are other programs, working
// in the user's files. Idempotent.
void keep_created_files_private();

// For a process that runs for days and may be handed a message of many
// megabytes now and then: from now on each buffer of RETURNED_BUFFER_BYTES
// or more is given back to the system as soon as it is freed, rather than
// kept by the allocator for the next such message, so that one long
// message leaves the process no larger than it was. Idempotent.
inline constexpr std::size_t RETURNED_BUFFER_BYTES = 256 * 1024;
void return_large_buffers();

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when closed), so
// that later descriptors never land on a standard stream.
void ensure_standard_streams();

// Stop requests (termination, interrupt, hang-up) set a flag instead of
// ending the process, and interrupt blocking waits. A stop held for this
// program since it was started by replace_process is let through (and so
// requested) here.
void install_stop_handlers();
bool stop_requested();
// Waits `duration`, or less when a stop request comes first (one that came
// before the call included). False when it was cut short so.
bool sleep_unless_stopped(std::chrono::milliseconds duration);

}  // namespace kiv::platform
