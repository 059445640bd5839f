// What one context save costs: the files written and committed in an agent
// worktree, without sync and with a pull-rebase-push to a local bare remote,
// and how many git processes (and `hostname` runs) one save starts.

#include <sys/stat.h>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "store/session_log.hpp"
#include "store/sync_settings.hpp"
#include "store/tracked.hpp"
#include "store/tracked_commit.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void run_git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto run = kiv::platform::run_child({.program = "git", .args = args});
  if (!run || run->exit_code != 0) throw std::runtime_error("git failed in bench set-up");
}

// A temporary home with its own git configuration, a project repository as
// the current folder (so every stamp is a full one) and, optionally, sync
// enabled to a bare remote. Optionally a counting wrapper for git and
// `hostname` first on PATH.
class Home {
 public:
  Home(bool sync, bool count) {
    root_ = fs::temp_directory_path() / ("kiv-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    write(root_ / "gitconfig", "[user]\n\tname = Bench\n\temail = bench@kiv.invalid\n");
    kiv::platform::set_env("QOR_HOME", (root_ / "qor").string());
    kiv::platform::set_env("HOME", root_.string());
    kiv::platform::set_env("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").string());
    kiv::platform::set_env("GIT_CONFIG_NOSYSTEM", "1");
    kiv::platform::unset_env("COMPUTERNAME");
    if (count) install_counters();
    fs::path project = root_ / "ledger-tools";
    fs::create_directories(project);
    run_git(project, {"init", "-q", "-b", "main"});
    write(project / "README", "x\n");
    run_git(project, {"add", "README"});
    run_git(project, {"commit", "-q", "-m", "first"});
    fs::current_path(project);
    if (sync) {
      fs::path remote = root_ / "remote.git";
      fs::create_directories(remote);
      run_git(remote, {"init", "-q", "--bare"});
      kiv::SyncSettings s;
      s.state = kiv::SyncState::Enabled;
      s.remote_url = remote.string();
      (void)kiv::write_sync_settings(s);
    }
    if (!kiv::ensure_agent_worktree("alpha")) throw std::runtime_error("no worktree");
    // Rows waiting for the next seal, as a live agent has them: the sync
    // must put them aside and bring them back.
    (void)kiv::append_session_entry("alpha", "bench-session", "boot");
  }
  ~Home() {
    fs::current_path(fs::temp_directory_path());
    if (!old_path_.empty()) kiv::platform::set_env("PATH", old_path_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  long started(const char* program) {
    std::ifstream in(root_ / "count" / program);
    long n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  void reset_counts() {
    std::error_code ec;
    fs::remove(root_ / "count" / "git", ec);
    fs::remove(root_ / "count" / "hostname", ec);
  }

 private:
  void install_counters() {
    fs::path bin = root_ / "bin";
    fs::create_directories(root_ / "count");
    for (const char* program : {"git", "hostname"}) {
      auto real = kiv::platform::find_program(program);
      if (!real) throw std::runtime_error("program missing");
      fs::path script = bin / program;
      write(script, "#!/bin/sh\necho x >> " + (root_ / "count" / program).string() + "\nexec " + real->string() +
                        " \"$@\"\n");
      ::chmod(script.c_str(), 0755);
    }
    old_path_ = kiv::platform::get_env("PATH").value_or("/usr/bin:/bin");
    kiv::platform::set_env("PATH", bin.string() + ":" + old_path_);
  }
  fs::path root_;
  std::string old_path_;
};

// One save: live_context.md written, then committed (and synced when on).
void save_once(long i) {
  write(kiv::agent_worktree_path("alpha").value() / "live_context.md", "context revision " + std::to_string(i) + "\n");
  auto subject = kiv::compose_commit_subject("commune", "alpha", "live_context", "revision");
  if (!kiv::commit_agent_payload("alpha", {"live_context.md"}, subject)) throw std::runtime_error("commit failed");
}

void BM_ContextSave(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const bool count = state.range(1) != 0;
  Home home(sync, count);
  home.reset_counts();
  long i = 0;
  for (auto _ : state) save_once(++i);
  if (count) {
    state.counters["git_per_save"] = static_cast<double>(home.started("git")) / static_cast<double>(i);
    state.counters["hostname_per_save"] = static_cast<double>(home.started("hostname")) / static_cast<double>(i);
  }
  if (kiv::read_sync_settings().consecutive_failures != 0) state.SkipWithError("a sync step failed");
}
BENCHMARK(BM_ContextSave)
    ->ArgNames({"sync", "count"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

}  // namespace
