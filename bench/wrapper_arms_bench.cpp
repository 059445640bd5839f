// What the wrapper's checks at the top of every pass cost:
//  - the orphan check's alive path: the Self's `ready` file, one read of its
//    info.json and one process probe;
//  - the cadence gate without a sentinel (two existence tests) and with a
//    fresh one (its times read and the short poll set).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "child_support.hpp"
#include "live/wrapper/cadence.hpp"
#include "live/wrapper/orphan.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::bench::ScopedHome;
using kiv::bench::write_text;

void BM_OrphanAlivePath(benchmark::State& state) {
  ScopedHome home;
  const fs::path perch = home.kivery() / "alice";
  write_text(perch / "ready", "");
  const std::string pid = std::to_string(kiv::platform::current_pid());
  write_text(perch / "info.json", R"({"kiv_id":"alice","started":"s","mode":"listen","pid":)" + pid +
                                      R"(,"session_id":"sess","state":"live","parent_pid":)" + pid + "}");
  for (auto _ : state) benchmark::DoNotOptimize(kiv::wrapper::self_alive(perch));
}
BENCHMARK(BM_OrphanAlivePath);

kiv::wrapper::WrapperState gate_state() {
  kiv::wrapper::WrapperState state(kiv::validate_agent_id("alice").value());
  state.period = 1200;
  state.perch = kiv::nested_perch_dir(state.self_id, state.psyche_id).value();
  fs::create_directories(state.perch);
  return state;
}

void BM_CadenceGateNoSentinel(benchmark::State& state) {
  ScopedHome home;
  auto wrapper = gate_state();
  for (auto _ : state) kiv::wrapper::fire_echo_commune_if_due(wrapper);
}
BENCHMARK(BM_CadenceGateNoSentinel);

void BM_CadenceGateFreshSentinel(benchmark::State& state) {
  ScopedHome home;
  auto wrapper = gate_state();
  write_text(wrapper.perch / ".more-done", "");
  for (auto _ : state) {
    kiv::wrapper::fire_echo_commune_if_due(wrapper);
    benchmark::DoNotOptimize(wrapper.next_pulse_override);
  }
}
BENCHMARK(BM_CadenceGateFreshSentinel);

}  // namespace
