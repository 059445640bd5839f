// The walks over a large home: the peak memory of one whole process of each
// command that reads every perch, on a home of 20,000 perch folders: 16,000
// flat Selves and 4,000 Dazezas nested under the first of them; every other
// one online ("BUSY" pid and a `ready` file), one in 50 without a record.
// The target: each under 10 MiB, so that a walk holds what its order needs
// and not every perch it met. The records are written through the record's
// own writer, as `kiv setup` writes them, rather than by 20,000 processes.
// Beside the peaks, the wall time of each command (one run each).

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "child_support.hpp"
#include "registry/records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::bench;

constexpr int SELVES = 16000;
constexpr int DAZEZAS = 4000;

void make_perch(const fs::path& folder, const std::string& id, kiv::PerchState state, int n) {
  fs::create_directories(folder / "inbox");
  if (n % 50 == 49) return;  // a folder without a record
  kiv::InfoJson info = kiv::InfoJson::create(id, "listen", 0, fmt::format("session-{:05d}", n), state,
                                             1000000 + n, std::nullopt);
  info.pid = kiv::PidValue::text("BUSY");
  write_text(folder / "info.json", info.to_json());
  if (n % 2 == 0) write_text(folder / "ready", "");
}

void prepare_twenty_thousand(const ScopedHome& home) {
  // The whole layout, so that the doctor reports on the perches alone.
  for (const char* sub : {"kivery", "psyches/tracked", "pulses", "status", "logs_latest"})
    fs::create_directories(home.root() / "qor" / sub);
  int n = 0;
  for (int s = 0; s < SELVES; ++s) {
    const std::string self = fmt::format("walk-s{:05d}", s);
    make_perch(home.kivery() / self, self, kiv::PerchState::Listener, n++);
    if (s < DAZEZAS) make_perch(home.kivery() / self / "nested" / (self + "-psyche"), self + "-psyche",
                                kiv::PerchState::Dazeza, n++);
  }
}

std::string hook_input(const std::string& event, const std::string& extra) {
  return fmt::format(R"({{"session_id":"no-such-session","transcript_path":"/tmp/x.jsonl","cwd":"/tmp",)"
                     R"("hook_event_name":"{}",{}}})",
                     event, extra);
}

void BM_WalkPeakTwentyThousand(benchmark::State& state) {
  ScopedHome home;
  prepare_twenty_thousand(home);
  const fs::path env_file = home.root() / "claude-env";
  setenv("CLAUDE_ENV_FILE", env_file.c_str(), 1);
  struct Run {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
  };
  const std::vector<Run> runs{
      {"list", {kiv_binary(), "list"}, ""},
      {"list_all", {kiv_binary(), "list", "--all"}, ""},
      {"list_all_verbose", {kiv_binary(), "list", "--all", "--verbose"}, ""},
      {"hook_check", {kiv_binary(), "hook-check"},
       hook_input("PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"ls"})")},
      {"session_start", {kiv_binary(), "plugin-session-start"}, hook_input("SessionStart", R"("source":"startup")")},
      {"doctor", {kiv_binary(), "doctor"}, ""},
  };
  for (auto _ : state) {
    for (const Run& run : runs) {
      const Finished timed = run_timed(run.argv, run.input);
      state.counters[std::string(run.name) + "_ms"] = to_ms(timed.elapsed);
      state.counters[std::string(run.name) + "_peak_MiB"] = mib(peak_rss_kib(run.argv, run.input));
    }
  }
  unsetenv("CLAUDE_ENV_FILE");
}
BENCHMARK(BM_WalkPeakTwentyThousand)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
