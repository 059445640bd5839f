#include "support/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kiv::testing {
namespace {

// Variables of the developer's or CI's session that would change what the
// binary under test does.
constexpr const char* SESSION_VARIABLES[] = {
    "KIV_SESSION_ID",   "KIV_UNDER_WRAPPER",       "KIV_HANDOFF_CHILD", "KIV_ECHO_COMMUNE",
    "KIV_SKIP_RESUME",  "QOR_WRAPPER_HANDOFF",     "QOR_TRAMPOLINE_GUARD",
    "QOR_OVERRIDE_PKG_VERSION", "QOR_TRACE",       "LOCALAPPDATA",      "USERPROFILE",
    "XDG_DATA_HOME",    "CLAUDE_ENV_FILE",         "CLAUDE_PLUGIN_ROOT", "CLAUDE_CODE_TEAM_NAME",
    "COMPUTERNAME",
};

}  // namespace

TempDir::TempDir() {
  static std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("kiv-test-" + std::to_string(rng()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::get_env(name_)) {
  if (value)
    platform::set_env(name_, *value);
  else
    platform::unset_env(name_);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    platform::set_env(name_, *old_);
  else
    platform::unset_env(name_);
}

fs::path kiv_binary() { return KIV_BINARY; }

KivHome::KivHome() : home_(dir_.path() / "qor") {
  fs::create_directories(dir_.path() / "user");
  write_file(dir_.path() / "gitconfig",
             "[user]\n\tname = Kiv Test\n\temail = test@kiv.invalid\n"
             "[init]\n\tdefaultBranch = main\n");
}

platform::EnvList KivHome::env() const {
  return {
      {"QOR_HOME", home_.string()},
      {"HOME", (dir_.path() / "user").string()},
      {"CLAUDE_CONFIG_DIR", (dir_.path() / "user" / ".claude").string()},
      {"GIT_CONFIG_GLOBAL", (dir_.path() / "gitconfig").string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
  };
}

platform::ChildSpec KivHome::spec(std::vector<std::string> args, const RunOptions& options) const {
  platform::ChildSpec spec;
  spec.program = kiv_binary().string();
  spec.args = std::move(args);
  spec.env = env();
  spec.env.insert(spec.env.end(), options.env.begin(), options.env.end());
  for (const char* name : SESSION_VARIABLES) {
    bool overridden = false;
    for (const auto& [n, _] : options.env) overridden |= n == name;
    if (!overridden) spec.env_remove.emplace_back(name);
  }
  spec.cwd = options.cwd ? options.cwd : std::optional<fs::path>(dir_.path());
  spec.stdin_data = options.stdin_data;
  spec.timeout = options.timeout;
  return spec;
}

RunResult KivHome::run(std::vector<std::string> args, const RunOptions& options) const {
  auto result = platform::run_child(spec(std::move(args), options));
  if (!result) throw std::runtime_error("cannot start " + kiv_binary().string());
  return RunResult{result->exit_code, std::move(result->out), std::move(result->err),
                   result->timed_out};
}

std::vector<std::unique_ptr<ScopedEnv>> KivHome::activate() const {
  std::vector<std::unique_ptr<ScopedEnv>> guards;
  for (const auto& [name, value] : env()) guards.push_back(std::make_unique<ScopedEnv>(name, value));
  for (const char* name : SESSION_VARIABLES)
    guards.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  return guards;
}

BackgroundProcess::BackgroundProcess(const platform::ChildSpec& spec) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_data) throw std::runtime_error("background children read /dev/null");
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_strings;
  for (const auto& [name, value] : platform::environment()) {
    bool drop = false;
    for (const auto& r : spec.env_remove) drop |= r == name;
    for (const auto& [n, _] : spec.env) drop |= n == name;
    if (!drop) env_strings.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : spec.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{spec.program};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + spec.program);
  }
  pid_ = static_cast<platform::Pid>(pid);
  out_fd_ = out[0];
  err_fd_ = err[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

BackgroundProcess::~BackgroundProcess() {
  if (!exit_code_) {
    send_kill();
    wait(5s);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void BackgroundProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return;
  }
  if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return;
  char buf[65536];
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_fd_;
    if (r > 0) {
      (is_out ? out_buf_ : err_).append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
      if (is_out) out_eof_ = true;
    }
  }
}

std::optional<std::string> BackgroundProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto now = std::chrono::steady_clock::now();
    if (out_eof_ || now >= deadline) return std::nullopt;
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
  }
}

void BackgroundProcess::send_terminate() {
  if (!exit_code_) platform::signal_process(pid_, platform::Signal::Terminate);
}

void BackgroundProcess::send_kill() {
  if (!exit_code_) platform::signal_process(pid_, platform::Signal::Kill);
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_code_) {
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (r < 0) {
      exit_code_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(5ms);
  }
  // Collect what the child wrote before it ended.
  for (int i = 0; i < 100 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(10ms);
  return exit_code_;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = 1ms;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace kiv::testing
