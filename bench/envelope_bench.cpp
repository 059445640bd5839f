// The cost of turning one delivered 2000-byte message into the lines a
// stream reader gets.
#include <benchmark/benchmark.h>
#include <string>

#include "transport/event_line.hpp"

namespace {

void BM_AssembleAndChunk2000(benchmark::State& state) {
  std::string body;
  while (body.size() < 2000) body += "Q&A <b>line</b>\n";
  body.resize(2000);
  for (auto _ : state) {
    auto line = kiv::assemble_event_line("ada", "bob", body);
    auto parts = kiv::chunk_if_oversized(*line, kiv::EVENT_LINE_THRESHOLD);
    benchmark::DoNotOptimize(parts);
  }
}
BENCHMARK(BM_AssembleAndChunk2000);

}  // namespace
