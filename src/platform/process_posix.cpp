#include "platform/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ctime>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/deadline_scale.hpp"
#include "platform/fd_posix.hpp"
#include "platform/stop_gate_posix.hpp"

extern char** environ;

namespace kiv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose two ends are close-on-exec and never one of the standard
// streams (the child's dup2 onto 0..2 would otherwise keep close-on-exec).
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int& fd : fds) {
    if (fd < 3) {
      int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      if (lifted < 0) return false;
      fd = lifted;
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The child's environment as "NAME=value" strings.
std::vector<std::string> build_environment(const ChildSpec& spec) {
  EnvList vars;
  if (spec.env_mode == EnvMode::Inherit) {
    std::set<std::string> dropped(spec.env_remove.begin(), spec.env_remove.end());
    for (const auto& [name, _] : spec.env) dropped.insert(name);
    for (auto& kv : environment())
      if (!dropped.count(kv.first)) vars.push_back(std::move(kv));
  }
  vars.insert(vars.end(), spec.env.begin(), spec.env.end());
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Reaps the child when it has ended; returns its exit code (-1 for a signal).
std::optional<int> try_reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;  // already reaped elsewhere: no exit code to report
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

void kill_group(pid_t pgid, int sig) {
  if (pgid > 0 && static_cast<Pid>(pgid) <= MAX_PROCESS_PID) ::killpg(pgid, sig);
}

// Reads what is available from a non-blocking descriptor, keeping at most
// `cap` bytes in `out` (the rest is read and dropped, `truncated` set); false
// at end of file.
bool drain(int fd, std::string& out, std::size_t cap, bool& truncated) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const auto got = static_cast<size_t>(n);
      const size_t room = out.size() < cap ? cap - out.size() : 0;
      out.append(buf, std::min(got, room));
      if (got > room) truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The process table's folder, held open for the life of the process: a look
// at one process then walks only "<pid>/<file>" from it. -1 when it cannot
// be opened, and that look then fails as it would with no process table; a
// later look tries again, so a moment without a free handle is not kept.
int proc_folder() {
  static std::atomic<int> folder{-1};
  if (const int open = folder.load(std::memory_order_acquire); open >= 0) return open;
  const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int none = -1;
  if (folder.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) return fd;
  ::close(fd);  // another thread's is kept
  return none;
}

// "<pid>/<file>" in the process table's folder, built on the stack: a
// listing names two of these for every live pid it meets.
class ProcEntry {
 public:
  template <std::size_t N>
  ProcEntry(Pid pid, const char (&file)[N]) {
    static_assert(N <= sizeof text_ - MAX_PID_DIGITS - 1, "a file of the process table has a short name");
    char* end = std::to_chars(text_, text_ + MAX_PID_DIGITS, pid).ptr;
    *end++ = '/';
    std::memcpy(end, file, N);  // with its terminating zero
  }
  const char* c_str() const { return text_; }

 private:
  static constexpr std::size_t MAX_PID_DIGITS = std::numeric_limits<Pid>::digits10 + 1;
  char text_[32];
};

// The start of a file of the process table read into `buffer`, as much as
// it holds (their sizes read as 0, so nothing is learnt from a stat), or
// less once `whole` says the part wanted is in: the count of bytes read;
// absent when it cannot be opened or read.
template <class Whole>
std::optional<std::size_t> read_proc_prefix(const ProcEntry& entry, std::span<char> buffer, Whole whole) {
  Fd fd(::openat(proc_folder(), entry.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (whole(std::string_view(buffer.data(), got))) break;
  }
  return got;
}

// The first `max_bytes` of a file of the process table; absent when it
// cannot be opened.
std::optional<std::string> read_proc_file(const ProcEntry& entry, std::size_t max_bytes) {
  std::string out(max_bytes, '\0');
  auto got = read_proc_prefix(entry, out, [](std::string_view) { return false; });
  if (!got) return std::nullopt;
  out.resize(*got);
  return out;
}

// "<pid> (<comm>) <state> <ppid> ..." fits in this many bytes whatever the
// short name holds (16 bytes at most).
constexpr std::size_t PROC_STAT_PREFIX_BYTES = 256;
// The whole of a stat line, up to its start time (field 22) and beyond.
constexpr std::size_t PROC_STAT_BYTES = 1024;
// Enough for a program path, a subcommand and the longest perch id.
constexpr std::size_t PROC_CMDLINE_PREFIX_BYTES = 8192;

std::atomic<bool> g_stop_requested{false};

// The file creation mask the process had before it made its own files
// private, for its children; absent while it has not.
std::optional<mode_t> g_user_umask;

// Gives the children started in its life the user's own creation mask.
class UserUmaskForChildren {
 public:
  UserUmaskForChildren() {
    if (g_user_umask) own_ = ::umask(*g_user_umask);
  }
  ~UserUmaskForChildren() {
    if (own_) ::umask(*own_);
  }
  UserUmaskForChildren(const UserUmaskForChildren&) = delete;
  UserUmaskForChildren& operator=(const UserUmaskForChildren&) = delete;

 private:
  std::optional<mode_t> own_;
};

extern "C" void on_stop_signal(int) { g_stop_requested.store(true); }

}  // namespace

Pid current_pid() { return static_cast<Pid>(::getpid()); }

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // A program file removed or replaced while it runs (a plugin update does
  // that) is reported with this mark; its name is still the one it ran as.
  constexpr std::string_view DELETED = " (deleted)";
  std::string text = exe.string();
  if (text.ends_with(DELETED) && !std::filesystem::exists(exe, ec))
    exe = text.substr(0, text.size() - DELETED.size());
  return exe;
}

bool process_exists(Pid pid) {
  if (!is_single_process_pid(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its exit status waits to be collected.
  auto info = read_proc_file(ProcEntry(pid, "stat"), PROC_STAT_PREFIX_BYTES);
  if (!info) return true;
  auto close_paren = info->rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= info->size()) return true;
  char state = (*info)[close_paren + 2];
  return state != 'Z' && state != 'X';
}

bool signal_process(Pid pid, Signal sig) {
  if (!is_single_process_pid(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), sig == Signal::Kill ? SIGKILL : SIGTERM) == 0;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(Pid pid) {
  if (!is_single_process_pid(pid)) return std::nullopt;
  auto stat = read_proc_file(ProcEntry(pid, "stat"), PROC_STAT_BYTES);
  if (!stat) return std::nullopt;
  const auto close_paren = stat->rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  // After the name: state (field 3) ... start time (field 22), in clock
  // ticks since boot.
  const char* p = stat->c_str() + close_paren + 1;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long ticks = std::strtoull(p, &end, 10);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (end == p || errno != 0 || per_second <= 0) return std::nullopt;
  // Its age on the boot clock (which the start time is measured on), taken
  // from now on the wall clock: no boot time rounded to the second.
  timespec boot{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  const auto started = std::chrono::nanoseconds(static_cast<std::int64_t>(ticks / per_second) * 1000000000 +
                                                static_cast<std::int64_t>(ticks % per_second) * 1000000000 / per_second);
  const auto age = since_boot > started ? since_boot - started : std::chrono::nanoseconds(0);
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
}

bool signal_if_started_by(Pid pid, Signal sig, std::chrono::system_clock::time_point latest_start) {
  if (!is_single_process_pid(pid) || pid == 1 || is_self_or_ancestor(pid)) return false;
  // Taken before the check, as in stop_own_process: the signal goes to the
  // process whose start time was read.
  Fd process(open_pidfd(static_cast<pid_t>(pid)));
  auto started = process_start_time(pid);
  if (!started || *started > latest_start) return false;
  const int number = sig == Signal::Kill ? SIGKILL : SIGTERM;
#ifdef SYS_pidfd_send_signal
  if (process) return ::syscall(SYS_pidfd_send_signal, process.get(), number, nullptr, 0) == 0;
#endif
  return ::kill(static_cast<pid_t>(pid), number) == 0;
}

void terminate_process(Pid pid, std::chrono::milliseconds grace) {
  if (!signal_process(pid, Signal::Terminate)) return;
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (!process_exists(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  signal_process(pid, Signal::Kill);
}

bool stop_own_process(Pid pid, std::string_view subcommand, std::string_view id, std::chrono::milliseconds grace) {
  if (!is_single_process_pid(pid)) return false;
  grace = scaled_deadline(grace);
  // Taken before the check: from here on it names the process checked, and
  // signals through it never reach a process that got the pid later.
  Fd process(open_pidfd(static_cast<pid_t>(pid)));
  if (!is_own_process(pid, subcommand, id)) return false;
#ifdef SYS_pidfd_send_signal
  if (process) {
    if (::syscall(SYS_pidfd_send_signal, process.get(), SIGTERM, nullptr, 0) != 0) return false;
    pollfd ended{process.get(), POLLIN, 0};
    const auto deadline = Clock::now() + grace;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(0, left)));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR || Clock::now() >= deadline) break;
    }
    (void)::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
    return true;
  }
#endif
  // Without process descriptors a pid is all there is.
  terminate_process(pid, grace);
  return true;
}

std::optional<ProcessInfo> read_process(Pid pid) {
  if (!is_single_process_pid(pid)) return std::nullopt;
  auto stat = read_proc_file(ProcEntry(pid, "stat"), PROC_STAT_PREFIX_BYTES);
  if (!stat) return std::nullopt;
  // "<pid> (<comm>) <state> <ppid> ..."; comm may itself hold parentheses.
  auto open_paren = stat->find('(');
  auto close_paren = stat->rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren < open_paren)
    return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.name = stat->substr(open_paren + 1, close_paren - open_paren - 1);
  // Then " <state> <ppid> ": one character and a decimal number.
  std::string_view rest = std::string_view(*stat).substr(close_paren + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[1] == ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  unsigned long ppid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  info.parent = static_cast<Pid>(ppid);
  if (auto program = read_process_program(pid)) info.exe_name = program->substr(program->rfind('/') + 1);
  return info;
}

// An entry of /proc is read by itself, at no more cost than in a picture of
// the whole table.
ProcessLookup process_table_lookup() { return read_process; }

std::optional<std::string> read_process_program(Pid pid) {
  if (!is_single_process_pid(pid)) return std::nullopt;
  // A program path fits in PATH_MAX; one that fills the buffer is cut.
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(proc_folder(), ProcEntry(pid, "exe").c_str(), target, sizeof target);
  // A zombie and a kernel thread have no program file.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

std::optional<std::vector<std::string>> read_process_args(Pid pid, std::size_t at_most) {
  if (!is_single_process_pid(pid)) return std::nullopt;
  // The arguments that matter come first; the rest may be of any length.
  // Read on the stack: a listing makes this call for every perch it looks at.
  // The reading stops once the arguments wanted are whole, each ended by its
  // zero: a check of the first few takes one read.
  char buf[PROC_CMDLINE_PREFIX_BYTES];
  const auto whole = [at_most](std::string_view read) {
    return static_cast<std::size_t>(std::count(read.begin(), read.end(), '\0')) >= at_most;
  };
  auto got = read_proc_prefix(ProcEntry(pid, "cmdline"), buf, whole);
  if (!got) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest(buf, *got);
  while (!rest.empty() && args.size() < at_most) {
    const auto end = rest.find('\0');
    // An argument cut by the prefix is left out rather than taken for another.
    if (end == std::string_view::npos) break;
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return args;
}

std::optional<ProcessImage> read_process_image(Pid pid) {
  auto program = read_process_program(pid);
  if (!program) return std::nullopt;
  auto args = read_process_args(pid, std::numeric_limits<std::size_t>::max());
  if (!args) return std::nullopt;
  return ProcessImage{std::move(*program), std::move(*args)};
}

std::optional<std::filesystem::path> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return std::filesystem::path(program);
    return std::nullopt;
  }
  auto path = get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry stands for the current folder.
    const std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return std::filesystem::path(candidate);
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// A child started with pipes on its standard streams, its own process group
// and default signal dispositions.
struct Started {
  pid_t pid = 0;
  Fd out, err, in;
};

// Waits (at most a few seconds) for the report of a forked child that is on
// its way to exec: the error number of a step that failed, or nothing when
// the exec closed the pipe. 0 when the exec went through.
int read_exec_report(Fd& report_r) {
  int err = 0;
  size_t got = 0;
  pollfd pfd{report_r.get(), POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (got < sizeof err && Clock::now() < deadline) {
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return 0;
    if (n > 0) got += static_cast<size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

// fork and exec for a child that is to learn of its parent's death: the
// request (PR_SET_PDEATHSIG) can only be made between the two. The child
// gets its standard streams from `stdin_fd` (-1: /dev/null), `out_fd` and
// `err_fd`, its own process group and default signal handling, as a child
// of posix_spawn does.
Result<pid_t, SpawnError> fork_exec_with_death_signal(const ChildSpec& spec, int stdin_fd, int out_fd, int err_fd) {
  // Everything the child needs is made before the fork, so that it only
  // makes async-signal-safe calls.
  auto program = find_program(spec.program);
  if (!program) return Err{SpawnError{SpawnFailure::Start, ENOENT}};
  const std::string program_path = program->string();
  std::vector<std::string> argv_strings{spec.program};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  auto argv = c_strings(argv_strings);
  auto env_strings = build_environment(spec);
  auto envp = c_strings(env_strings);
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  const std::optional<mode_t> child_umask = g_user_umask;
  const pid_t parent = ::getpid();

  Fd report_r, report_w;
  if (!make_pipe(report_r, report_w)) return Err{SpawnError{SpawnFailure::Start, errno}};
  // No handler of ours may run in the child before its signals are reset.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int report = report_w.get();
    auto fail = [report](int error) {
      (void)!::write(report, &error, sizeof error);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    // The parent may have ended before the request was made.
    if (::getppid() != parent) fail(ESRCH);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY);
    if (in < 0) fail(errno);
    if (::dup2(in, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    if (child_umask) ::umask(*child_umask);
    // Every other descriptor goes; the report pipe closes on exec.
    if (report > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);
    ::execve(program_path.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return Err{SpawnError{SpawnFailure::Start, fork_error}};
  // Either side may come first; the group must exist before it is signalled.
  ::setpgid(pid, pid);
  report_w.reset();
  if (const int error = read_exec_report(report_r); error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err{SpawnError{SpawnFailure::Start, error}};
  }
  return pid;
}

Result<pid_t, SpawnError> posix_spawn_piped(const ChildSpec& spec, int stdin_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // Descriptors that someone opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  auto argv = c_strings(argv_strings);
  auto env_strings = build_environment(spec);
  auto envp = c_strings(env_strings);

  pid_t pid = 0;
  int rc;
  {
    const UserUmaskForChildren mask;
    rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Err{SpawnError{SpawnFailure::Start, rc}};
  return pid;
}

Result<Started, SpawnError> start_piped(const ChildSpec& spec) {
  ignore_broken_pipes();
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w)) return Err{SpawnError{SpawnFailure::StdoutPipe, errno}};
  if (!make_pipe(err_r, err_w)) return Err{SpawnError{SpawnFailure::StderrPipe, errno}};
  if (spec.stdin_data && !make_pipe(in_r, in_w))
    return Err{SpawnError{SpawnFailure::StdinPipe, errno}};

  const int stdin_fd = spec.stdin_data ? in_r.get() : -1;
  auto pid = spec.parent_death_signal ? fork_exec_with_death_signal(spec, stdin_fd, out_w.get(), err_w.get())
                                      : posix_spawn_piped(spec, stdin_fd, out_w.get(), err_w.get());
  if (!pid) return Err{pid.error()};
  set_nonblocking(out_r.get());
  set_nonblocking(err_r.get());
  if (in_w) set_nonblocking(in_w.get());
  return Started{*pid, std::move(out_r), std::move(err_r), std::move(in_w)};
}

}  // namespace

std::string spawn_system_error_text(int system_error) { return std::generic_category().message(system_error); }

Result<ChildResult, SpawnError> run_child(const ChildSpec& spec) {
  const StopSignalGate gate(spec.stop_on_request);
  auto started = start_piped(spec);
  if (!started) return Err{started.error()};
  const pid_t pid = started->pid;
  Fd out_r = std::move(started->out), err_r = std::move(started->err), in_w = std::move(started->in);
  std::string_view pending_in;
  if (in_w) {
    pending_in = *spec.stdin_data;
    if (pending_in.empty()) in_w.reset();
  }
  Fd pidfd(open_pidfd(pid));

  ChildResult result;
  std::optional<int> exit_code;
  const auto start = Clock::now();
  auto deadline = start + spec.timeout;
  bool term_sent = false, kill_sent = false;
  // Output still open after the child ended belongs to something it left
  // behind; read it for a short while, not forever.
  std::optional<Clock::time_point> drain_until;

  for (;;) {
    if (!exit_code) exit_code = try_reap(pid);
    if (exit_code && !drain_until) drain_until = Clock::now() + std::chrono::seconds(1);
    if (exit_code && !out_r && !err_r) break;

    auto now = Clock::now();
    if (exit_code && now >= *drain_until) break;
    if (!exit_code && !term_sent && spec.stop_on_request && stop_requested()) {
      result.stopped = true;
      deadline = now;
    }
    if (!exit_code && now >= deadline) {
      if (!term_sent) {
        result.timed_out = !result.stopped;
        kill_group(pid, SIGTERM);
        term_sent = true;
        deadline = now + spec.kill_grace;
      } else if (!kill_sent) {
        kill_group(pid, SIGKILL);
        kill_sent = true;
        deadline = now + std::chrono::seconds(5);
      } else {
        break;  // unkillable: give up waiting rather than hang
      }
      continue;
    }

    pollfd fds[4];
    nfds_t n = 0;
    if (out_r) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r) fds[n++] = {err_r.get(), POLLIN, 0};
    if (in_w) fds[n++] = {in_w.get(), POLLOUT, 0};
    bool watch_pid = pidfd && !exit_code;
    if (watch_pid) fds[n++] = {pidfd.get(), POLLIN, 0};
    auto until = exit_code ? *drain_until : deadline;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // Without a process descriptor the child's end is noticed by polling.
    if (!pidfd && !exit_code) wait = std::min<long long>(wait, 10);
    int ready = gate.wait(fds, n, std::chrono::milliseconds(wait));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (out_r && fds[i].fd == out_r.get()) {
        if (!drain(out_r.get(), result.out, spec.max_out_bytes, result.out_truncated)) out_r.reset();
      } else if (err_r && fds[i].fd == err_r.get()) {
        if (!drain(err_r.get(), result.err, spec.max_err_bytes, result.err_truncated)) err_r.reset();
      } else if (in_w && fds[i].fd == in_w.get()) {
        ssize_t w = ::write(in_w.get(), pending_in.data(), pending_in.size());
        if (w > 0) pending_in.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending_in.empty()) in_w.reset();
      }
    }
  }
  if (!exit_code) {
    // Only reached when even SIGKILL did not end the child in time.
    exit_code = try_reap(pid).value_or(-1);
  }
  result.exit_code = *exit_code;
  return result;
}

Result<ChildResult, SpawnError> run_captured_no_inherit(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args, const EnvList& env,
                                                        std::chrono::milliseconds timeout) {
  ChildSpec spec;
  spec.program = program.string();
  spec.args = args;
  if (!env.empty()) {
    spec.env_mode = EnvMode::Replace;
    spec.env = env;
  }
  spec.timeout = timeout;
  spec.no_window = true;
  return run_child(spec);
}

struct LineChild::State {
  pid_t pid = 0;
  Fd out, err;
  std::string out_buf, err_buf;
  // Where the unread output begins in out_buf, and how far past it a line
  // feed has been looked for: a long output, or one long line, is read
  // through once, not once per line or per read.
  std::size_t out_read = 0, out_scanned = 0;
  std::optional<int> exit_code;

  // Waits at most `wait` for output and takes what has come.
  void pump(std::chrono::milliseconds wait) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out) fds[n++] = {out.get(), POLLIN, 0};
    if (err) fds[n++] = {err.get(), POLLIN, 0};
    if (n == 0) {
      std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
      return;
    }
    if (::poll(fds, n, static_cast<int>(std::max<long long>(0, wait.count()))) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_out = out && fds[i].fd == out.get();
      bool truncated = false;
      if (!drain(fds[i].fd, is_out ? out_buf : err_buf, SIZE_MAX, truncated)) (is_out ? out : err).reset();
    }
  }
};

LineChild::LineChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
LineChild::LineChild(LineChild&& other) noexcept = default;
LineChild& LineChild::operator=(LineChild&& other) noexcept = default;

LineChild::~LineChild() {
  if (!state_ || state_->exit_code) return;
  kill_group(state_->pid, SIGKILL);
  (void)wait(std::chrono::seconds(5));
}

Result<LineChild, SpawnError> LineChild::start(const ChildSpec& spec) {
  if (spec.stdin_data) return Err{SpawnError{SpawnFailure::StdinPipe, EINVAL}};
  auto started = start_piped(spec);
  if (!started) return Err{started.error()};
  auto state = std::make_unique<State>();
  state->pid = started->pid;
  state->out = std::move(started->out);
  state->err = std::move(started->err);
  return LineChild(std::move(state));
}

Pid LineChild::pid() const { return static_cast<Pid>(state_->pid); }

const std::string& LineChild::err() const { return state_->err_buf; }

std::optional<std::string> LineChild::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string& buf = state_->out_buf;
    if (auto nl = buf.find('\n', state_->out_scanned); nl != std::string::npos) {
      std::string line = buf.substr(state_->out_read, nl - state_->out_read);
      state_->out_read = state_->out_scanned = nl + 1;
      // What has been read goes once it is most of the buffer.
      if (state_->out_read > buf.size() / 2) {
        buf.erase(0, state_->out_read);
        state_->out_read = state_->out_scanned = 0;
      }
      return line;
    }
    state_->out_scanned = buf.size();
    const auto now = Clock::now();
    if (!state_->out || now >= deadline) return std::nullopt;
    state_->pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
  }
}

bool LineChild::signal(Signal sig) {
  if (state_->exit_code) return false;
  return signal_process(static_cast<Pid>(state_->pid), sig);
}

std::optional<int> LineChild::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!state_->exit_code) {
    state_->exit_code = try_reap(state_->pid);
    if (state_->exit_code) break;
    if (Clock::now() >= deadline) return std::nullopt;
    state_->pump(std::chrono::milliseconds(5));
  }
  // What the child wrote before it ended; output that something it left
  // behind keeps open is read for a short while, not forever.
  const auto drain_until = Clock::now() + std::chrono::seconds(1);
  while ((state_->out || state_->err) && Clock::now() < drain_until) state_->pump(std::chrono::milliseconds(10));
  return state_->exit_code;
}

namespace {

// What the two forked processes of a detached start report on the pipe to
// the caller: each report is two longs, a tag and its value, written at once
// (a pipe never interleaves writes this small).
enum DetachedReport : long {
  REPORT_PID = 1,          // the middle process: the grandchild's pid
  REPORT_FORK_FAILED = 2,  // the middle process: the fork's error number
  REPORT_EXEC_FAILED = 3,  // the grandchild: the error number of a step before its program ran
};

// The detached start, both outputs of the child appended to `out_path`. The
// grandchild keeps the report
// pipe, which closes on exec, so that a program that cannot run (no such
// file, no permission, not a program) is reported as a failed start.
Result<Pid, SpawnError> start_detached(const ChildSpec& spec, const std::string& out_path) {
  // Everything the forked children need is prepared before fork, so that
  // they only make async-signal-safe calls.
  auto program = find_program(spec.program);
  if (!program) return Err{SpawnError{SpawnFailure::Start, ENOENT}};
  std::string program_path = program->string();
  std::vector<std::string> argv_strings{spec.program};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  auto argv = c_strings(argv_strings);
  auto env_strings = build_environment(spec);
  auto envp = c_strings(env_strings);
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  const std::optional<mode_t> child_umask = g_user_umask;

  Fd report_r, report_w;
  if (!make_pipe(report_r, report_w)) return Err{SpawnError{SpawnFailure::Start, errno}};

  pid_t middle = ::fork();
  if (middle < 0) return Err{SpawnError{SpawnFailure::Start, errno}};
  if (middle == 0) {
    const int report = report_w.get();
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) {
      // Report the grandchild's pid (or the fork error) and leave; the
      // grandchild is then adopted by init and never becomes our zombie.
      long msg[2] = {child > 0 ? REPORT_PID : REPORT_FORK_FAILED, child > 0 ? static_cast<long>(child) : errno};
      (void)!::write(report, msg, sizeof msg);
      ::_exit(0);
    }
    auto fail = [report](int error) {
      long msg[2] = {REPORT_EXEC_FAILED, error};
      (void)!::write(report, msg, sizeof msg);
      ::_exit(127);
    };
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) fail(errno);
    ::dup2(in, 0);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0) fail(errno);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The log above is the program's own file; what the child makes is not.
    if (child_umask) ::umask(*child_umask);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    // Every other descriptor goes; the report pipe closes on exec.
    if (report > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);
    ::execve(program_path.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  report_w.reset();
  // Read until both forked processes have closed their ends: the middle one
  // once it has reported, the grandchild at its exec (or after its failure).
  long pid = 0;
  int error = 0;
  long msg[2] = {0, 0};
  size_t got = 0;
  pollfd pfd{report_r.get(), POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got < sizeof msg) continue;
    got = 0;
    if (msg[0] == REPORT_PID) pid = msg[1];
    if (msg[0] == REPORT_FORK_FAILED || msg[0] == REPORT_EXEC_FAILED) error = static_cast<int>(msg[1]);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (error != 0) return Err{SpawnError{SpawnFailure::Start, error}};
  if (pid <= 0) return Err{SpawnError{SpawnFailure::Start, 0}};
  return static_cast<Pid>(pid);
}

}  // namespace

Result<Pid, SpawnError> spawn_detached(const ChildSpec& spec,
                                       const std::optional<std::filesystem::path>& output_file) {
  return start_detached(spec, output_file ? output_file->string() : std::string("/dev/null"));
}

bool can_replace_process() { return true; }

SpawnError replace_process(const ChildSpec& spec) {
  auto program = find_program(spec.program);
  if (!program) return SpawnError{SpawnFailure::Start, ENOENT};
  std::vector<std::string> argv_strings{spec.program};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  auto argv = c_strings(argv_strings);
  auto env_strings = build_environment(spec);
  auto envp = c_strings(env_strings);
  // A stop that comes from here on is held for the new program rather than
  // lost with this one's handler, or taken by the new program before it has
  // one; one that came before is this program's to act on.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  if (stop_requested()) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return SpawnError{SpawnFailure::Start, EINTR};
  }
  // What this process holds besides its standard streams stays behind;
  // flagged rather than closed, so that a failed start leaves all of it in
  // use.
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program->c_str(), argv.data(), envp.data());
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return SpawnError{SpawnFailure::Start, error};
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void keep_created_files_private() {
  const mode_t before = ::umask(077);
  if (!g_user_umask) g_user_umask = before;
}

void return_large_buffers() {
#if defined(__GLIBC__)
  // A fixed threshold: glibc otherwise raises it to the size of the largest
  // buffer freed, and keeps every later one of that size on its heap.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(RETURNED_BUFFER_BYTES));
#endif
}

void ensure_standard_streams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocking wait returns so the flag is seen
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

bool stop_requested() { return g_stop_requested.load(); }

bool sleep_unless_stopped(std::chrono::milliseconds duration) {
  const StopSignalGate gate(true, StopSignalGate::Inside::StopsOpen);
  // Far past any wait a caller means, and far from the clock's overflow.
  constexpr std::chrono::milliseconds LONGEST = std::chrono::hours(24 * 365 * 100);
  const auto deadline = Clock::now() + std::min(duration, LONGEST);
  while (!stop_requested()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    (void)gate.wait(nullptr, 0, left);
  }
  return !stop_requested();
}

ProcessWait wait_for_process_end(Pid pid, std::chrono::milliseconds timeout) {
  if (!is_single_process_pid(pid)) return ProcessWait::Ended;
  constexpr std::chrono::milliseconds LONGEST = std::chrono::hours(24 * 365 * 100);
  // Without process descriptors, a look this often.
  constexpr std::chrono::milliseconds LOOK_PAUSE{20};
  const auto deadline = Clock::now() + std::min(timeout, LONGEST);
  // Taken once: from here on it names the process, whatever gets its pid later.
  Fd process(open_pidfd(static_cast<pid_t>(pid)));
  const StopSignalGate gate(true, StopSignalGate::Inside::StopsOpen);
  for (;;) {
    if (stop_requested()) return ProcessWait::Stopped;
    if (!process && !process_exists(pid)) return ProcessWait::Ended;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return ProcessWait::Running;
    if (!process) left = std::min<Clock::duration>(left, LOOK_PAUSE);
    pollfd ended{process.get(), POLLIN, 0};
    if (gate.wait(process ? &ended : nullptr, process ? 1 : 0, left) > 0) return ProcessWait::Ended;
  }
}

}  // namespace kiv::platform
