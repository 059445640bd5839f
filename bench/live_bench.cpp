// The agent picker on a busy machine: one `kiv live pick-spec` (the
// repository's history of 1,000 agents) and one `kiv live pick-spec
// --resolve <name>` (1,000 perch records read), each a whole process run in
// the repository's folder. Target: under 100 ms each.

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "child_support.hpp"
#include "platform/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::bench;

// The current folder for the benchmark's life (its children inherit it).
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// 1,000 flat perches "agent-NNNN", each in the history of the repository
// "shopfront": a third of them online ("BUSY"), the rest offline; half were
// started in the repository, half in one of 20 others. Ten more perches in
// other repositories carry the record id "atlas", the name resolved.
fs::path prepare_thousand(const ScopedHome& home) {
  const fs::path repo = home.root() / "shopfront";
  std::string ids;
  const std::int64_t now = kiv::platform::unix_now();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = fmt::format("agent-{:04d}", i);
    const fs::path cwd = i % 2 == 0 ? repo : home.root() / fmt::format("repo-{:02d}", i % 20);
    const fs::path perch = home.kivery() / id;
    write_text(perch / "info.json",
               fmt::format(R"({{"kiv_id":"{}","started":"2026-01-01 09:00:00 PT","mode":"listen","pid":"BUSY",)"
                           R"("session_id":"s","state":"live","cwd":"{}"}})",
                           id, cwd.string()));
    if (i % 3 == 0) write_text(perch / "ready", "");
    if (!ids.empty()) ids += ",";
    ids += fmt::format(R"({{"id":"{}","last_active":"{}"}})", id, kiv::iso_utc(now - 60 * i));
  }
  for (int i = 0; i < 10; ++i) {
    const fs::path perch = home.kivery() / fmt::format("atlas-copy-{}", i);
    write_text(perch / "info.json",
               fmt::format(R"({{"kiv_id":"atlas","started":"2026-01-01 09:00:00 PT","mode":"listen","pid":"BUSY",)"
                           R"("session_id":"s","state":"live","cwd":"{}"}})",
                           (home.root() / fmt::format("billing-{}", i % 3)).string()));
  }
  write_text(repo / ".claude" / "LIVE_AGENT_IDS.json", R"({"version":2,"ids":[)" + ids + R"(],"last_used":""})");
  return repo;
}

void BM_PickSpecThousand(benchmark::State& state) {
  ScopedHome home;
  const fs::path repo = prepare_thousand(home);
  ScopedCwd in_repo(repo);
  const std::vector<std::string> pick{kiv_binary(), "live", "pick-spec"};
  const std::vector<std::string> resolve{kiv_binary(), "live", "pick-spec", "--resolve", "atlas"};
  std::vector<double> pick_ms, resolve_ms;
  for (auto _ : state) {
    Finished p = run_timed(pick), r = run_timed(resolve);
    if (p.status != 0 || r.status != 0) {
      state.SkipWithError("pick-spec failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(p.elapsed).count());
    pick_ms.push_back(to_ms(p.elapsed));
    resolve_ms.push_back(to_ms(r.elapsed));
  }
  state.counters["pick_spec_ms"] = distribution(pick_ms).median;
  state.counters["resolve_ms"] = distribution(resolve_ms).median;
  state.counters["pick_spec_p90_ms"] = distribution(pick_ms).p90;
  state.counters["resolve_p90_ms"] = distribution(resolve_ms).p90;
}
BENCHMARK(BM_PickSpecThousand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
