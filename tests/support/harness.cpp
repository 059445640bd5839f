/*
 * Runs the real binary and the suite's helper children in throwaway folders, and restores what it
 * changes when its guards go. KivHome keeps one temporary root that holds the home, a user folder
 * and a git configuration. Its spec turns arguments and RunOptions into a ChildSpec with that
 * environment, and it removes the session variables unless the caller sets them; run hands that
 * spec to run_child and then finished_run. ScopedEnv guards each set one variable and later
 * restore it, and activate returns a set of them for in-process tests. ReadOnlyHome strips write
 * permission from a KivHome's home and, as root, hands it to OTHER_UID, who runs a copied binary
 * through setpriv.
 */
#include <unistd.h>
#include <csignal>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/harness.hpp"

#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/deadline_scale.hpp"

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
  // One generator serves the whole process and is seeded once, so successive TempDirs draw
  // different names; create_directory reports an existing name as a failure instead of reusing it,
  // so a clash costs one of the 100 attempts.
  static std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("kiv-test-" + std::to_string(rng()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      // The stored path is canonical, so symlinks in the system temporary folder do not show up in
      // paths built from it.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back to the folder itself first, since remove_all cannot delete
  // the content of a folder left without write or search permission; errors are ignored so the
  // destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view text) {
  // Missing parent folders are made, an existing file is replaced, and the text is written byte
  // for byte with no newline translation.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const fs::path& path) {
  // A missing or unreadable file gives an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // The search resumes after the end of each match, so "aaaa" holds "aa" twice, not three times.
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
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

void stretch_program_deadlines() {
  // A scale the caller set already, such as 1 for the program's own deadlines, is left as it is.
  if (!platform::get_env(platform::DEADLINE_SCALE_ENV))
    platform::set_env(platform::DEADLINE_SCALE_ENV, std::to_string(DEADLINE_SCALE));
}

RealDeadlines::RealDeadlines() : scale_(std::string(platform::DEADLINE_SCALE_ENV), "1") {}

fs::path kiv_binary() { return KIV_BINARY; }

// The home has its own subfolder beside user and gitconfig, all under one TempDir that is removed
// together.
KivHome::KivHome() : home_(dir_.path() / "qor") {
  fs::create_directories(dir_.path() / "user");
  write_file(dir_.path() / "gitconfig",
             "[user]\n\tname = Kiv Test\n\temail = test@kiv.invalid\n"
             "[init]\n\tdefaultBranch = main\n");
}

// HOME points at the temporary user folder and git reads only the test's config with system config
// off, so neither the machine's nor the developer's settings reach the child.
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
  spec.program = (options.program ? *options.program : kiv_binary()).string();
  spec.args = std::move(args);
  spec.env = env();
  spec.env.insert(spec.env.end(), options.env.begin(), options.env.end());
  // Each session variable is removed from the child's environment unless the caller sets it in
  // options.env, so a suite run inside a developer's or CI session leaks none of that session's
  // state.
  for (const char* name : SESSION_VARIABLES) {
    bool overridden = false;
    for (const auto& [n, _] : options.env) overridden |= n == name;
    if (!overridden) spec.env_remove.emplace_back(name);
  }
  // Without a cwd the child runs in the temporary root, not in the test program's own working
  // folder.
  spec.cwd = options.cwd ? options.cwd : std::optional<fs::path>(dir_.path());
  spec.stdin_data = options.stdin_data;
  spec.timeout = options.timeout;
  return spec;
}

RunResult finished_run(Result<platform::ChildResult, platform::SpawnError> result, std::string_view program) {
  // Only a failure to start throws; a child that started and then failed or timed out is returned
  // with its exit code and timed_out flag.
  if (!result) throw std::runtime_error("cannot start " + std::string(program));
  return RunResult{result->exit_code, std::move(result->out), std::move(result->err), result->timed_out};
}

RunResult KivHome::run(std::vector<std::string> args, const RunOptions& options) const {
  return finished_run(platform::run_child(spec(std::move(args), options)),
                      (options.program ? *options.program : kiv_binary()).string());
}

std::vector<std::unique_ptr<ScopedEnv>> KivHome::activate() const {
  std::vector<std::unique_ptr<ScopedEnv>> guards;
  // Home variables are set and then every session variable is unset; each guard restores its own
  // variable when the returned vector goes.
  for (const auto& [name, value] : env()) guards.push_back(std::make_unique<ScopedEnv>(name, value));
  for (const char* name : SESSION_VARIABLES)
    guards.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  return guards;
}

BackgroundProcess::BackgroundProcess(const platform::ChildSpec& spec) {
  auto child = platform::LineChild::start(spec);
  if (!child) throw std::runtime_error("cannot start " + spec.program);
  // child_ holds a LineChild only once start has succeeded, and every other method dereferences it
  // on that basis.
  child_.emplace(std::move(*child));
}

BackgroundProcess::~BackgroundProcess() = default;

platform::Pid BackgroundProcess::pid() const { return child_->pid(); }

std::optional<std::string> BackgroundProcess::read_line(std::chrono::milliseconds timeout) {
  return child_->read_line(timeout);
}

const std::string& BackgroundProcess::err() const { return child_->err(); }

bool BackgroundProcess::catches_terminate(std::chrono::milliseconds timeout) const {
  // Reads the caught-signal mask that Linux reports for the child; it is polled because the child
  // installs its handler some time after it starts.
  auto status = "/proc/" + std::to_string(pid()) + "/status";
  return wait_until(
      [&] {
        std::ifstream in(status);
        std::string line;
        while (std::getline(in, line)) {
          if (!line.starts_with("SigCgt:")) continue;
          // The text after the tag is a hex mask in which bit n-1 stands for signal n; SIGTERM is
          // 15, so bit 14 is tested.
          auto mask = std::stoull(line.substr(7), nullptr, 16);
          return ((mask >> (SIGTERM - 1)) & 1) != 0;
        }
        // A missing SigCgt line, or an unreadable status file once the child is gone, counts as
        // not caught yet.
        return false;
      },
      timeout);
}

void BackgroundProcess::send_terminate() { child_->signal(platform::Signal::Terminate); }

void BackgroundProcess::send_kill() { child_->signal(platform::Signal::Kill); }

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) { return child_->wait(timeout); }

bool running_as_root() { return ::geteuid() == 0; }

platform::ChildSpec as_other_user(platform::ChildSpec spec) {
  const std::string id = std::to_string(OTHER_UID);
  // setpriv switches real and effective user and group to OTHER_UID, drops supplementary groups,
  // then runs the original program with its arguments after the separator.
  std::vector<std::string> args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", spec.program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.program = "setpriv";
  spec.args = std::move(args);
  return spec;
}

fs::path binary_for_every_user(const TempDir& dir) {
  const fs::path copy = dir.path() / "kiv";
  fs::copy_file(kiv_binary(), copy, fs::copy_options::overwrite_existing);
  // Everyone may read and search, but only the owner may write: OTHER_UID must be able to enter
  // the folder and run the copy.
  constexpr fs::perms EVERYONE_ENTERS = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path(), EVERYONE_ENTERS);
  fs::permissions(copy, EVERYONE_ENTERS);
  return copy;
}

namespace {

// Every entry of the tree, the root first.
std::vector<fs::path> tree_of(const fs::path& root) {
  std::vector<fs::path> paths{root};
  // The root is listed before its content, so ownership and permission changes reach it as well as
  // every entry below it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  return paths;
}

}  // namespace

ReadOnlyHome::ReadOnlyHome(const KivHome& home) : home_(home), kiv_(binary_for_every_user(shared_)) {
  for (const fs::path& path : tree_of(home_.home())) {
    // Only root can give files away; lchown changes a symlink itself rather than its target, so
    // links inside the home cannot redirect the change.
    if (running_as_root() && ::lchown(path.c_str(), OTHER_UID, OTHER_UID) != 0)
      throw std::runtime_error("cannot hand over " + path.string());
    // Symlinks are skipped because fs::permissions follows them and would change their targets.
    if (!fs::is_symlink(path))
      fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
  }
}

ReadOnlyHome::~ReadOnlyHome() {
  for (const fs::path& path : tree_of(home_.home())) {
    if (running_as_root()) (void)::lchown(path.c_str(), 0, 0);
    // Only the owner's write bit comes back, which is enough for TempDir's cleanup to delete the
    // content; group and others' bits stay off.
    if (!fs::is_symlink(path)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  }
}

RunResult ReadOnlyHome::run(std::vector<std::string> args) const {
  // The home's spec keeps its environment and session-variable removal; only the program and
  // working folder change, to the copy and to the shared folder that OTHER_UID can enter.
  platform::ChildSpec spec = home_.spec(std::move(args));
  spec.program = kiv_.string();
  spec.cwd = shared_.path();
  // The setpriv wrapper is applied last, so it runs the copied binary already placed in the spec.
  if (running_as_root()) spec = as_other_user(std::move(spec));
  return finished_run(platform::run_child(spec), kiv_.string());
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Pauses start at 1 ms and double up to 50 ms (1, 2, 4, 8, 16, 32, 50, 50…), so a quick
  // condition is seen fast without spinning on a slow one.
  auto pause = 1ms;
  for (;;) {
    // The condition is checked before the deadline, so even a zero timeout evaluates it once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void wait_for_next_second() {
  const std::int64_t now = platform::unix_now();
  while (platform::unix_now() == now) std::this_thread::sleep_for(1ms);
}

std::vector<platform::Pid> listed_pids() {
  std::vector<platform::Pid> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // Only folder names that parse as decimals within MAX_PROCESS_PID count as pids, so entries
    // like self are skipped; if /proc cannot be opened the list is empty.
    if (auto pid = parse_decimal(entry.path().filename().string(), platform::MAX_PROCESS_PID))
      pids.push_back(static_cast<platform::Pid>(*pid));
  }
  return pids;
}

}  // namespace kiv::testing
