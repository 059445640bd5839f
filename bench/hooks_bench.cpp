// The hooks Claude Code waits for, each a whole process: the session start of
// a bare session on a machine with 100 perches of other sessions (source
// "startup": the picker is printed), and `hook-check` of a Self with nothing
// pending (the session cache answers, no database is opened). Targets: 10 ms
// and 3 ms median. Beside them, the process-start floor: `kiv --version`,
// the least any run of the program costs. And the same session start run
// from a plugin's version folder with a newer version installed beside it,
// already copied back (the trampoline rewrites the environment file and
// finds nothing to copy; the settings mirror finds nothing to write).

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

#include "child_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::bench;

void write_perch(const ScopedHome& home, const std::string& id, const std::string& session, int parent_pid) {
  const fs::path perch = home.kivery() / id;
  write_text(perch / "info.json",
             fmt::format(R"({{"kiv_id":"{}","started":"2026-01-01T00:00:00Z","mode":"listen","pid":"BUSY",)"
                         R"("session_id":"{}","state":"listener","parent_pid":{}}})",
                         id, session, parent_pid));
  write_text(perch / "ready", "");
}

std::string hook_input(const std::string& session, const std::string& event, const std::string& extra) {
  return fmt::format(R"({{"session_id":"{}","transcript_path":"/tmp/{}.jsonl","cwd":"/tmp","hook_event_name":"{}",{}}})",
                     session, session, event, extra);
}

// Times `argv` with `input` against the floor, both as medians.
void compare_with_floor(benchmark::State& state, const std::vector<std::string>& argv, const std::string& input,
                        const char* name) {
  const std::vector<std::string> floor{kiv_binary(), "--version"};
  std::vector<double> hook_ms, floor_ms;
  for (auto _ : state) {
    Finished h = run_timed(argv, input), f = run_timed(floor);
    if (h.status != 0 || f.status != 0) {
      state.SkipWithError("a run failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(h.elapsed).count());
    hook_ms.push_back(to_ms(h.elapsed));
    floor_ms.push_back(to_ms(f.elapsed));
  }
  state.counters[std::string(name) + "_ms"] = distribution(hook_ms).median;
  state.counters[std::string(name) + "_p90_ms"] = distribution(hook_ms).p90;
  state.counters["floor_ms"] = distribution(floor_ms).median;
}

void BM_SessionStartHundredOtherPerches(benchmark::State& state) {
  ScopedHome home;
  for (int i = 0; i < 100; ++i) write_perch(home, fmt::format("agent-{}", i), fmt::format("s-{}", i), 1000000 + i);
  const fs::path env_file = home.root() / "claude-env";
  setenv("CLAUDE_ENV_FILE", env_file.c_str(), 1);
  compare_with_floor(state, {kiv_binary(), "plugin-session-start"},
                     hook_input("new-session", "SessionStart", R"("source":"startup")"), "session_start");
  unsetenv("CLAUDE_ENV_FILE");
}
BENCHMARK(BM_SessionStartHundredOtherPerches)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_SessionStartNewerVersionInstalled(benchmark::State& state) {
  ScopedHome home;
  for (int i = 0; i < 100; ++i) write_perch(home, fmt::format("agent-{}", i), fmt::format("s-{}", i), 1000000 + i);
  const fs::path plugin = home.root() / "plugin-cache" / "qor";
  const fs::path running = plugin / "1.11.24" / "kiv", newest = plugin / "1.12.0" / "kiv";
  fs::create_directories(running.parent_path());
  fs::create_directories(newest.parent_path());
  fs::copy_file(kiv_binary(), running);
  fs::copy_file(kiv_binary(), newest);
  write_text(plugin / "1.12.0" / "hooks" / "hooks.json", R"({"hooks":{}})");
  write_text(home.root() / ".claude" / "settings.json", "{}");
  const fs::path env_file = home.root() / "claude-env";
  setenv("CLAUDE_ENV_FILE", env_file.c_str(), 1);
  const std::vector<std::string> argv{running.string(), "plugin-session-start"};
  const std::string input = hook_input("new-session", "SessionStart", R"("source":"startup")");
  // The first start copies the newer version back and mirrors it.
  if (run_timed(argv, input).status != 0 || fs::last_write_time(running) != fs::last_write_time(newest)) {
    state.SkipWithError("the first start did not copy the newer version back");
    unsetenv("CLAUDE_ENV_FILE");
    return;
  }
  compare_with_floor(state, argv, input, "session_start_trampoline");
  unsetenv("CLAUDE_ENV_FILE");
}
BENCHMARK(BM_SessionStartNewerVersionInstalled)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_HookCheckNothingPending(benchmark::State& state) {
  ScopedHome home;
  for (int i = 0; i < 100; ++i) write_perch(home, fmt::format("agent-{}", i), fmt::format("s-{}", i), 1000000 + i);
  compare_with_floor(state, {kiv_binary(), "hook-check"},
                     hook_input("s-50", "PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"ls"})"),
                     "hook_check");
}
BENCHMARK(BM_HookCheckNothingPending)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
