// What cutting the excerpt of a long transcript costs: a 100 MB transcript
// shaped as Claude Code writes one (tool results and request blobs of 38 to
// 57 KB between short turns), read in process, and the whole `kiv
// _echo-commune` run over it with its peak memory (the summarizer a script
// that answers at once).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "child_support.hpp"
#include "echo/excerpt.hpp"
#include "platform/env.hpp"

namespace {

namespace fs = std::filesystem;
using path = std::filesystem::path;

// 10^8 bytes in decimal; writing stops at the first pass that reaches or crosses it.
constexpr std::uint64_t TRANSCRIPT_BYTES = 100ull * 1000 * 1000;
constexpr std::string_view SESSION = "5d1f4c3a-9e2b-4c1d-8f3e-2a7b6c9d0e1f";

// Derives a timestamp from a running second count, with the day wrapping within 1 to 28. For
// example, second 90061 gives day 2 at 01:01:01.
std::string timestamp(std::uint64_t second) {
  return fmt::format("2026-05-{:02}T{:02}:{:02}:{:02}.123Z", 1 + second / 86400 % 28, second / 3600 % 24,
                     second / 60 % 60, second % 60);
}

// Writes the transcript piece by piece, so that making it costs no memory.
void write_transcript(const path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The fixed seed makes the transcript identical on every run, so results stay comparable.
  std::mt19937 rng(17);
  std::uniform_int_distribution<std::size_t> big(38 * 1024, 57 * 1024);
  const std::string head = R"("parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/w/ledger-tools",)"
                           R"("sessionId":"5d1f4c3a-9e2b-4c1d-8f3e-2a7b6c9d0e1f","version":"2.1.346",)";
  // written counts each line feed too, so it matches the bytes in the file.
  std::uint64_t written = 0, second = 0;
  auto line = [&](const std::string& text) {
    out << text << '\n';
    written += text.size() + 1;
  };
  // Each pass writes seven lines, two of them 38 to 57 KiB. A pass is about 80 to 120 KB, so there
  // are roughly a thousand passes.
  while (written < TRANSCRIPT_BYTES) {
    // The lines of one pass share ts. The numbers in their messages use the value after the
    // increment, one ahead of ts.
    const std::string ts = timestamp(second++);
    line(fmt::format(R"({{{}"type":"user","message":{{"role":"user","content":"Please look at step {} of the ledger"}},"timestamp":"{}"}})",
                     head, second, ts));
    line(fmt::format(R"({{{}"type":"api-request-blob","message":{{"role":"system","content":[{{"type":"text","text":"{}"}}]}},"timestamp":"{}"}})",
                     head, std::string(big(rng), 's'), ts));
    line(fmt::format(R"({{{}"type":"assistant","message":{{"role":"assistant","content":[{{"type":"thinking","thinking":"{}"}}]}},"timestamp":"{}"}})",
                     head, std::string(400, 't'), ts));
    line(fmt::format(R"({{{}"type":"assistant","message":{{"role":"assistant","content":[{{"type":"tool_use","id":"toolu_{}","name":"Read","input":{{"file_path":"ledger.py"}}}}]}},"timestamp":"{}"}})",
                     head, second, ts));
    line(fmt::format(R"({{{}"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":"{}"}}]}},"timestamp":"{}"}})",
                     head, second, std::string(big(rng), 'r'), ts));
    line(fmt::format(R"({{{}"type":"assistant","message":{{"role":"assistant","content":[{{"type":"text","text":"Step {} is done."}}]}},"timestamp":"{}"}})",
                     head, second, ts));
    line(fmt::format(R"({{"type":"queue-operation","operation":"enqueue","timestamp":"{}"}})", ts));
  }
  // Checked once at the end: a failed write leaves the stream failed, so a short disk throws
  // instead of leaving a truncated transcript.
  if (!out) throw std::runtime_error("cannot write the transcript");
}

// A temporary home whose Claude Code folder holds the transcript, and a
// summarizer that answers "nothing significant" at once.
class Scene {
 public:
  // The transcript is written during set-up, outside any timed loop.
  Scene() {
    claude_config_ = home_.root() / "claude";
    transcript_ = claude_config_ / "projects" / "-w-ledger-tools" / (std::string(SESSION) + ".jsonl");
    write_transcript(transcript_);
    const path bin = home_.root() / "bin";
    fs::create_directories(bin);
    // The script discards its standard input and prints an empty commune block. Placed first on
    // PATH, it is found before any other program named claude.
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat >/dev/null\necho '[COMMUNE][/COMMUNE]'\n";
    // owner_all replaces the permissions with read, write and execute for the owner only, making
    // the script runnable.
    fs::permissions(bin / "claude", fs::perms::owner_all);
    old_path_ = kiv::platform::get_env("PATH");
    // When PATH was unset, /usr/bin:/bin keeps sh and cat reachable.
    kiv::platform::set_env("PATH", bin.string() + ":" + old_path_.value_or("/usr/bin:/bin"));
    kiv::platform::set_env("CLAUDE_CONFIG_DIR", claude_config_.string());
  }
  // The environment is reset first. Then home_ restores HOME and QOR_HOME and deletes the folder
  // with the transcript.
  ~Scene() {
    kiv::platform::set_env("PATH", old_path_.value_or("/usr/bin:/bin"));
    kiv::platform::unset_env("CLAUDE_CONFIG_DIR");
  }
  const path& transcript() const { return transcript_; }

 private:
  // Declared first, so the home exists before the constructor body uses its root.
  kiv::bench::ScopedHome home_;
  path claude_config_;
  path transcript_;
  std::optional<std::string> old_path_;
};

void BM_ExcerptOf100MBTranscript(benchmark::State& state) {
  Scene scene;
  std::uint64_t lines = 0;
  for (auto _ : state) {
    auto excerpt = kiv::read_excerpt(scene.transcript(), 0, kiv::ECHO_EXCERPT_TAIL_CAP);
    // A failure throws, ending the benchmark with the error's message.
    if (!excerpt) throw std::runtime_error("excerpt failed: " + excerpt.error().message());
    lines = excerpt->stats.lines;
    // DoNotOptimize keeps the excerpt from being dropped as unused.
    benchmark::DoNotOptimize(excerpt->text.data());
  }
  // Throughput counts the whole file per iteration, not the excerpt's size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(scene.transcript())));
  // Holds the line count of the last iteration.
  state.counters["excerpt_lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ExcerptOf100MBTranscript)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole command, with its peak memory measured on a run of its own.
void BM_EchoCommuneOver100MBTranscript(benchmark::State& state) {
  Scene scene;
  const std::vector<std::string> argv = {kiv::bench::kiv_binary(), "_echo-commune", "--force", std::string(SESSION),
                                         "alice", "alice-psyche"};
  for (auto _ : state) {
    const auto finished = kiv::bench::run_timed(argv);
    // Only status 0 is accepted; any other throws.
    if (finished.status != 0) throw std::runtime_error("_echo-commune failed");
    state.SetIterationTime(std::chrono::duration<double>(finished.elapsed).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(scene.transcript())));
  // Peak memory comes from one extra run under the wrapper, outside the timed loop, so the wrapper
  // never enters the times. A failed run shows 0 MiB.
  state.counters["peak_rss_MiB"] = kiv::bench::mib(kiv::bench::peak_rss_kib(argv));
}
BENCHMARK(BM_EchoCommuneOver100MBTranscript)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
