// `kiv doctor` on a busy machine: a home of 1,000 perches (800 flat Selves,
// a third online, and 200 Dazezas nested under them), 200 of them holding a
// spool of three messages, and a registry of 50 rows of ended listeners.
// A whole process run each time; the report is read and dropped.

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

#include "child_support.hpp"
#include "transport/spool.hpp"
#include "transport/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::bench;

// The empty ready file is what marks a perch as online in this set-up.
void write_record(const fs::path& perch, const std::string& id, const char* state, bool online) {
  write_text(perch / "info.json",
             fmt::format(R"({{"kiv_id":"{}","started":"2026-01-01 09:00:00 PT","mode":"listen","pid":"BUSY",)"
                         R"("session_id":"s","state":"{}"}})",
                         id, state));
  if (online) write_text(perch / "ready", "");
}

// Returns false at the first failed spool write or registry statement, so the benchmark skips
// instead of timing a half-built home.
bool prepare_thousand(const ScopedHome& home) {
  const fs::path qor = home.root() / "qor";
  for (const char* sub : {"kivery", "psyches/tracked", "pulses", "status", "logs_latest"})
    fs::create_directories(qor / sub);
  // i%4==0 gives 200 nested perches and i%4==1 gives 200 spooled Selves, so no Self has both.
  // i%3==0 marks 267 of the 800 online.
  for (int i = 0; i < 800; ++i) {
    const std::string id = fmt::format("agent-{:04d}", i);
    const fs::path self = home.kivery() / id;
    write_record(self, id, "live", i % 3 == 0);
    // A nested record is online exactly when its parent Self is.
    if (i % 4 == 0) write_record(self / "nested" / (id + "-psyche"), id + "-psyche", "psyche", i % 3 == 0);
    if (i % 4 == 1)
      for (int m = 0; m < 3; ++m)
        if (!kiv::spool_message_at(self, "bob", fmt::format("message {}", m))) return false;
  }
  auto registry = kiv::sqlite::Database::open(home.kivery() / ".registry");
  // A failed open or a failed CREATE TABLE aborts the set-up.
  if (!registry || !registry->execute("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
                                      "pid INTEGER NOT NULL, started TEXT NOT NULL)"))
    return false;
  // The rows are named gone-0 to gone-49, and all share one address.
  for (int i = 0; i < 50; ++i)
    if (!registry->execute(fmt::format("INSERT INTO agents VALUES ('gone-{}', '127.0.0.1:1', {}, 'x')", i,
                                       2147483000 + i)))
      return false;
  return true;
}

void BM_DoctorThousandPerches(benchmark::State& state) {
  ScopedHome home;
  if (!prepare_thousand(home)) {
    state.SkipWithError("could not prepare the home");
    return;
  }
  const std::vector<std::string> doctor{kiv_binary(), "doctor"};
  std::vector<double> ms;
  for (auto _ : state) {
    Finished run = run_timed(doctor);
    // Statuses 0 and 1 both count as a finished report. Any other status, including -1 for a
    // time-out, skips the benchmark.
    if (run.status != 0 && run.status != 1) {
      state.SkipWithError("doctor failed");
      break;
    }
    // With manual time, only the child's wall time is charged to the iteration.
    state.SetIterationTime(std::chrono::duration<double>(run.elapsed).count());
    ms.push_back(to_ms(run.elapsed));
  }
  // After an early break, the counters cover only the iterations that succeeded.
  state.counters["doctor_ms"] = distribution(ms).median;
  state.counters["doctor_p90_ms"] = distribution(ms).p90;
}
BENCHMARK(BM_DoctorThousandPerches)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
