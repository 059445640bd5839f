#include "child_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/env.hpp"

extern char** environ;

namespace kiv::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> swap_env(const char* name, const std::string& value) {
  auto old = platform::get_env(name);
  platform::set_env(name, value);
  return old;
}

void restore_env(const char* name, const std::optional<std::string>& old) {
  if (old)
    platform::set_env(name, *old);
  else
    platform::unset_env(name);
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with the given descriptors as its standard input and output
// (-1: /dev/null); standard error always goes to /dev/null.
int spawn_with(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  auto args = c_argv(argv);
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

Finished wait_for(int pid, Clock::time_point start) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  Finished f;
  f.elapsed = Clock::now() - start;
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

// A report file name of its own for each measured run.
fs::path report_path() {
  static std::mt19937_64 rng{std::random_device{}()};
  return fs::temp_directory_path() / ("kiv-bench-rss-" + std::to_string(rng()));
}

// The figure `kiv_peak_rss` wrote, removing its file.
long read_report(const fs::path& report) {
  long kib = 0;
  {
    std::ifstream in(report);
    in >> kib;
  }
  std::error_code ec;
  fs::remove(report, ec);
  return kib;
}

std::vector<std::string> measured(const fs::path& report, const std::vector<std::string>& argv) {
  std::vector<std::string> out{KIV_PEAK_RSS, report.string()};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

ScopedHome::ScopedHome() {
  std::mt19937_64 rng{std::random_device{}()};
  root_ = fs::temp_directory_path() / ("kiv-bench-" + std::to_string(rng()));
  fs::create_directories(root_ / "qor" / "kivery");
  old_qor_home_ = swap_env("QOR_HOME", (root_ / "qor").string());
  old_home_ = swap_env("HOME", root_.string());
}

ScopedHome::~ScopedHome() {
  restore_env("QOR_HOME", old_qor_home_);
  restore_env("HOME", old_home_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Started Started::spawn(const std::vector<std::string>& argv, std::string_view input) {
  Started s;
  int in = -1;
  int fds[2] = {-1, -1};
  if (!input.empty()) {
    // A message small enough for the pipe's buffer, written before the start
    // so that the child never waits for it.
    if (::pipe2(fds, O_CLOEXEC) != 0 || input.size() > 60000) throw std::runtime_error("stdin pipe");
    if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      throw std::runtime_error("stdin write");
    ::close(fds[1]);
    in = fds[0];
  }
  s.start_ = Clock::now();
  s.pid_ = spawn_with(argv, in, -1);
  if (in >= 0) ::close(in);
  return s;
}

Finished Started::reap() { return wait_for(pid_, start_); }

Finished run_timed(const std::vector<std::string>& argv, std::string_view input) {
  return Started::spawn(argv, input).reap();
}

long peak_rss_kib(const std::vector<std::string>& argv, std::string_view input) {
  const fs::path report = report_path();
  Finished f = run_timed(measured(report, argv), input);
  long kib = read_report(report);
  return f.status == 0 ? kib : 0;
}

LineChild::LineChild(const std::vector<std::string>& argv) : report_(report_path()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("stdout pipe");
  pid_ = spawn_with(measured(report_, argv), -1, fds[1]);
  ::close(fds[1]);
  out_ = fds[0];
}

LineChild::~LineChild() {
  if (pid_ > 0) (void)stop();
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> LineChild::read_line(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (auto at = buffer_.find('\n'); at != std::string::npos) {
      std::string line = buffer_.substr(0, at);
      buffer_.erase(0, at + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    struct pollfd p {out_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

long LineChild::stop() {
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  // A listener ends within its accept timeout and backlog grace; past that
  // it is killed so that a benchmark never hangs.
  const int pid = pid_;
  pid_ = -1;
  auto exited = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  if (!wait_until(exited, std::chrono::seconds(10))) ::kill(pid, SIGKILL);
  wait_for(pid, Clock::now());
  return read_report(report_);
}

void sleep_a_millisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

Distribution distribution(std::vector<double> ms) {
  Distribution d;
  if (ms.empty()) return d;
  std::sort(ms.begin(), ms.end());
  auto rank = [&](double q) {
    auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())));
    return ms[std::clamp<std::size_t>(i, 1, ms.size()) - 1];
  };
  d.min = ms.front();
  d.median = rank(0.5);
  d.p90 = rank(0.9);
  d.p99 = rank(0.99);
  d.max = ms.back();
  d.mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return d;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

double to_ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* kiv_binary() {
  // Another build of kiv (an older commit, say) can be measured by the same
  // benchmarks for a before-and-after comparison.
  static const std::string binary = platform::get_env_nonempty("KIV_BENCH_BINARY").value_or(KIV_BINARY);
  return binary.c_str();
}
const char* floor_binary() { return KIV_SQLITE_FLOOR; }

}  // namespace kiv::bench
