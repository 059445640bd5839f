// What one context save costs: the files written and committed in an agent
// worktree, without sync and with a pull-rebase-push to a local bare remote,
// and how many git processes (and `hostname` runs) one save starts. Beside
// it what routing both slices of a context text costs against one save, what
// a suppressed summarised route costs, one `live psyche-download`, one
// session start of a live Self and one `live signoff` with a final message.

#include <sys/stat.h>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "child_support.hpp"
#include "context/slice_router.hpp"
#include "context/wrapper_state.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "store/session_log.hpp"
#include "store/sync_settings.hpp"
#include "store/tracked.hpp"
#include "store/tracked_commit.hpp"

namespace {

namespace fs = std::filesystem;

using kiv::bench::write_text;

const kiv::AgentId ALPHA = kiv::validate_agent_id("alpha").value();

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
    write_text(root_ / "gitconfig", "[user]\n\tname = Bench\n\temail = bench@kiv.invalid\n");
    kiv::platform::set_env("QOR_HOME", (root_ / "qor").string());
    kiv::platform::set_env("HOME", root_.string());
    kiv::platform::set_env("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").string());
    kiv::platform::set_env("GIT_CONFIG_NOSYSTEM", "1");
    kiv::platform::unset_env("COMPUTERNAME");
    if (count) install_counters();
    fs::path project = root_ / "ledger-tools";
    project_ = project;
    fs::create_directories(project);
    run_git(project, {"init", "-q", "-b", "main"});
    write_text(project / "README", "x\n");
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
    if (!kiv::ensure_agent_worktree(ALPHA)) throw std::runtime_error("no worktree");
    // Rows waiting for the next seal, as a live agent has them: the sync
    // must put them aside and bring them back.
    (void)kiv::append_session_entry(ALPHA, "bench-session", "boot");
  }
  ~Home() {
    fs::current_path(fs::temp_directory_path());
    if (!old_path_.empty()) kiv::platform::set_env("PATH", old_path_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& project() const { return project_; }
  // Runs started so far; with `word`, only those with that argument.
  long run_count(const char* program, const char* word = nullptr) {
    std::ifstream in(root_ / "count" / program);
    long n = 0;
    for (std::string line; std::getline(in, line);)
      if (word == nullptr || (" " + line + " ").find(std::string(" ") + word + " ") != std::string::npos) ++n;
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
      // One line per run with its arguments (a commit message's line feeds
      // made blanks).
      write_text(script, "#!/bin/sh\n{ printf '%s' \"$*\" | tr '\\n' ' '; echo; } >> " +
                             (root_ / "count" / program).string() + "\nexec " + real->string() + " \"$@\"\n");
      ::chmod(script.c_str(), 0755);
    }
    old_path_ = kiv::platform::get_env("PATH").value_or("/usr/bin:/bin");
    kiv::platform::set_env("PATH", bin.string() + ":" + old_path_);
  }
  fs::path root_;
  fs::path project_;
  std::string old_path_;
};

// One save: live_context.md written, then committed (and synced when on).
void save_once(long i) {
  write_text(kiv::agent_worktree_path(ALPHA).value() / "live_context.md",
             "context revision " + std::to_string(i) + "\n");
  auto subject = kiv::compose_commit_subject("commune", "alpha", "live_context", "revision");
  if (!kiv::commit_agent_payload(ALPHA, {"live_context.md"}, subject)) throw std::runtime_error("commit failed");
}

void BM_ContextSave(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const bool count = state.range(1) != 0;
  Home home(sync, count);
  home.reset_counts();
  long i = 0;
  for (auto _ : state) save_once(++i);
  if (count) {
    state.counters["git_per_save"] = static_cast<double>(home.run_count("git")) / static_cast<double>(i);
    state.counters["hostname_per_save"] = static_cast<double>(home.run_count("hostname")) / static_cast<double>(i);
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

// The Self "alpha" works in the benchmark's project: its perch record's cwd
// names it, so its project slice goes to projects/ledger-tools.
void write_self_record(const fs::path& project) {
  kiv::InfoJson info = kiv::InfoJson::create("alpha", "listen", kiv::platform::current_pid(), "bench-session",
                                             kiv::PerchState::Live, std::nullopt, project.string());
  write_text(kiv::info_file(ALPHA).value(), info.to_json());
}

std::string two_slices(long i) {
  return "<live-context>live revision " + std::to_string(i) + "\n</live-context><project-context>project revision " +
         std::to_string(i) + "\n</project-context>";
}

bool route_once(long i, std::string_view source) {
  auto out = kiv::route_two_slice_with_precedence(ALPHA, two_slices(i), "commune-inbound", "revision", source);
  return out.live == kiv::SliceWriteState::written() && out.project == kiv::SliceWriteState::written();
}

// The Self has routed once: both its worktrees are made.
bool first_route(const Home& home) {
  write_self_record(home.project());
  return route_once(0, "direct");
}

double as_seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A run timed and a run that counts git processes (`count`), 40 iterations
// each.
void timed_then_counted(benchmark::internal::Benchmark* b) {
  b->ArgNames({"count"})->Args({0})->Args({1})->Unit(benchmark::kMillisecond)->Iterations(40);
}

// Both slices, "direct", no sync, both worktrees made. Each route is timed
// against a save run just before it, so that the ratio holds on a loaded
// machine; with `count`, only routes run and their git processes are counted.
void BM_RouteTwoSlice(benchmark::State& state) {
  const bool count = state.range(0) != 0;
  Home home(/*sync=*/false, count);
  if (!first_route(home)) return state.SkipWithError("routing failed");
  home.reset_counts();
  long i = 0;
  double route_total = 0;
  double save_total = 0;
  for (auto _ : state) {
    ++i;
    const auto t0 = std::chrono::steady_clock::now();
    if (!count) save_once(i);
    const auto t1 = std::chrono::steady_clock::now();
    if (!route_once(i, "direct")) return state.SkipWithError("routing failed");
    const auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(as_seconds(t2 - t1));
    route_total += as_seconds(t2 - t1);
    save_total += as_seconds(t1 - t0);
  }
  if (count) {
    state.counters["git_per_route"] = static_cast<double>(home.run_count("git")) / static_cast<double>(i);
  } else {
    state.counters["save_ms"] = save_total * 1000.0 / static_cast<double>(i);
    state.counters["route_over_save"] = route_total / save_total;
  }
}
BENCHMARK(BM_RouteTwoSlice)->Apply(timed_then_counted)->UseManualTime();

// A summarised ("llm") route over a fresh direct write: both slices held back
// by the route guard. It makes sure of the worktrees and writes nothing.
void BM_RouteSuppressedLlm(benchmark::State& state) {
  Home home(/*sync=*/false, /*count=*/true);
  if (!first_route(home)) return state.SkipWithError("routing failed");
  home.reset_counts();
  long i = 0;
  for (auto _ : state) {
    auto out = kiv::route_two_slice_with_precedence(ALPHA, two_slices(++i), "llm-post-write", "summary", "llm");
    if (out.live != kiv::SliceWriteState::skipped_no_slice()) return state.SkipWithError("not suppressed");
  }
  const double n = static_cast<double>(i);
  state.counters["git_per_route"] = static_cast<double>(home.run_count("git")) / n;
  state.counters["add_or_commit_per_route"] =
      static_cast<double>(home.run_count("git", "add") + home.run_count("git", "commit")) / n;
}
BENCHMARK(BM_RouteSuppressedLlm)->Unit(benchmark::kMillisecond)->Iterations(40);

// One process of the command `argv_of` gives for each iteration (numbered
// from 1); with a `counter`, how many git processes one run started.
template <class ArgvOf>
void run_each_iteration(benchmark::State& state, Home& home, const char* counter, ArgvOf argv_of) {
  home.reset_counts();
  long i = 0;
  for (auto _ : state) {
    auto run = kiv::bench::run_timed(argv_of(++i));
    if (run.status != 0) return state.SkipWithError("the command failed");
  }
  if (counter != nullptr) state.counters[counter] = static_cast<double>(home.run_count("git")) / static_cast<double>(i);
}

// The Self's stored context after its first route: memformat, a live
// context stamped elsewhere, its project slice.
bool store_context(const Home& home) {
  if (!first_route(home)) return false;
  const fs::path agent = kiv::agent_worktree_path(ALPHA).value();
  write_text(agent / "memformat.xml", "<memformat-spec/>\n");
  write_text(agent / "live_context.md",
             "---\nmachine: other\nproject: ledger-tools\nbranch: old\n---\n## Status\nrunning\n");
  return true;
}

// One `kiv live psyche-download alpha` from the project folder: memformat,
// a stamped live context and a project slice stored. With `count`, its git
// processes are counted.
void BM_PsycheDownload(benchmark::State& state) {
  const bool count = state.range(0) != 0;
  Home home(/*sync=*/false, count);
  if (!store_context(home)) return state.SkipWithError("routing failed");
  run_each_iteration(state, home, count ? "git_per_download" : nullptr, [](long) {
    return std::vector<std::string>{kiv::bench::kiv_binary(), "live", "psyche-download", "alpha"};
  });
}
BENCHMARK(BM_PsycheDownload)->Apply(timed_then_counted)->UseRealTime();

// One `kiv plugin-session-start` of the Self's own session (source
// "resume") from the project folder, the stored context as for the
// download: its active-perch block, its stored context and, since no
// listener runs, the orphan warning. With `count`, its git processes are
// counted: only the first start asks git for what the project's files do not
// hold (the head's subject).
void BM_SessionStartOfALiveSelf(benchmark::State& state) {
  const bool count = state.range(0) != 0;
  Home home(/*sync=*/false, count);
  if (!store_context(home)) return state.SkipWithError("routing failed");
  kiv::platform::set_env("CLAUDE_ENV_FILE", (home.project().parent_path() / "claude-env").string());
  const std::string input =
      R"({"session_id":"bench-session","transcript_path":"/tmp/bench.jsonl","cwd":"/tmp","hook_event_name":)"
      R"("SessionStart","source":"resume"})";
  home.reset_counts();
  long i = 0;
  for (auto _ : state) {
    ++i;
    auto run = kiv::bench::run_timed({kiv::bench::kiv_binary(), "plugin-session-start"}, input);
    if (run.status != 0) return state.SkipWithError("the hook failed");
  }
  if (count) state.counters["git_per_start"] = static_cast<double>(home.run_count("git")) / static_cast<double>(i);
  kiv::platform::unset_env("CLAUDE_ENV_FILE");
}
BENCHMARK(BM_SessionStartOfALiveSelf)->Apply(timed_then_counted)->UseRealTime();

// One `kiv live signoff alpha -m <both slices>` from the project folder, its
// Dazeza reachable with a published session and no sync: the envelope
// spooled (no listener runs), both slices routed and committed, the cursor,
// the signoff row and the tracked record. With `count`, its git processes
// are counted.
void BM_LiveSignoff(benchmark::State& state) {
  const bool count = state.range(0) != 0;
  Home home(/*sync=*/false, count);
  if (!first_route(home)) return state.SkipWithError("routing failed");
  const fs::path dazeza = kiv::nested_perch_dir(ALPHA, kiv::psyche_id_of(ALPHA)).value();
  kiv::InfoJson record =
      kiv::InfoJson::create("alpha-psyche", "listen", 0, "bench-session", kiv::PerchState::Dazeza, std::nullopt,
                            std::nullopt);
  record.pid = kiv::PidValue::text("BUSY");
  write_text(dazeza / "info.json", record.to_json());
  write_text(dazeza / "ready", "");
  if (!kiv::write_wrapper_state_at(ALPHA, kiv::psyche_id_of(ALPHA), {"bench-session", 1, 1700000000, false}))
    return state.SkipWithError("no wrapper state");
  run_each_iteration(state, home, count ? "git_per_signoff" : nullptr, [](long i) {
    return std::vector<std::string>{kiv::bench::kiv_binary(), "live", "signoff", "alpha", "-m", two_slices(i)};
  });
}
BENCHMARK(BM_LiveSignoff)->Apply(timed_then_counted)->UseRealTime();

}  // namespace
