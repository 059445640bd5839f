// The road at full speed, each whole-process figure beside its floor in the
// same run (the floor is the trivial program that opens the same spool):
// - `kiv send` to an offline perch;
// - send to the listener's printed line, the floor timed in the same loop;
// - `kiv list` over 10 to 5,000 perches;
// - a listener draining 10,000 and 100,000 spooled rows into a pipe read at
//   full speed;
// - the CPU of an idle listener over a spool with no history and with 10,000
//   delivered rows;
// - one listener storing 10,000 frames from 8 senders at once;
// - one process firing 10,000 alarms due at once (in this process).
// Every program measured is KIV_BENCH_BINARY when set, so that two builds can
// be compared by one benchmark binary.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_support.hpp"
#include "commands/new_alarm.hpp"
#include "platform/clock.hpp"
#include "platform/socket.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"
#include "transport/sqlite.hpp"

namespace {

using namespace kiv;
using namespace kiv::bench;
using Clock = std::chrono::steady_clock;

const std::string BODY = "a message of some ordinary length, about one line of text";
constexpr auto LINE_TIMEOUT = std::chrono::seconds(10);

void set_ratio(benchmark::State& state, const std::string& name, const std::vector<double>& ms,
               const std::vector<double>& floor_ms) {
  const Distribution d = distribution(ms), f = distribution(floor_ms);
  state.counters[name + "_ms"] = d.median;
  state.counters[name + "_p99_ms"] = d.p99;
  state.counters["floor_ms"] = f.median;
  state.counters["floor_p99_ms"] = f.p99;
  state.counters[name + "_ratio"] = f.median > 0 ? d.median / f.median : 0;
  state.counters[name + "_p99_ratio"] = f.p99 > 0 ? d.p99 / f.p99 : 0;
}

// Fills the spool of `perch` with `pending` rows to print and `delivered`
// rows already marked, in one transaction (set-up, untimed).
void fill_spool(const fs::path& perch, int pending, int delivered) {
  auto db = open_spool_at(perch).value();
  auto tx = sqlite::Transaction::begin_immediate(db).value();
  auto insert =
      db.prepare("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('bench-alice', ?1, ?2, ?3)")
          .value();
  for (int i = 0; i < delivered + pending; ++i) {
    insert.reset();
    (void)insert.bind(1, fmt::format("{} {}", BODY, i));
    (void)insert.bind(2, std::int64_t{4102444800});
    (void)insert.bind(3, std::int64_t{i < delivered ? 1 : 0});
    (void)insert.run();
  }
  (void)tx.commit();
}

bool wait_registered(const std::string& id, const fs::path& kivery) {
  return wait_until([&] { return lookup_pid(id, kivery).has_value(); }, std::chrono::seconds(10));
}

// Runs `command` (with `input`) and the floor in turn, one of each per
// iteration, their order alternating so that a slow spell lands on neither
// side; the two series of times.
void against_floor(benchmark::State& state, const std::string& name, const std::vector<std::string>& command,
                   const std::string& input, const std::vector<std::string>& floor) {
  std::vector<double> ms, floor_ms;
  std::size_t n = 0;
  for (auto _ : state) {
    Finished f, c;
    if (n % 2 == 0) f = run_timed(floor);
    c = run_timed(command, input);
    if (n++ % 2 == 1) f = run_timed(floor);
    if (c.status != 0 || f.status != 0) {
      state.SkipWithError("a child failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(c.elapsed).count());
    ms.push_back(to_ms(c.elapsed));
    floor_ms.push_back(to_ms(f.elapsed));
  }
  set_ratio(state, name, ms, floor_ms);
}

// ---- kiv send to an offline perch -------------------------------------------

void BM_SendOfflineVsFloor(benchmark::State& state) {
  ScopedHome home;
  const std::string id = "bench-away";
  // A perch that listened once: its folder, record and spool are there.
  if (run_timed({kiv_binary(), "send", id, "bench-alice"}, "warm-up").status != 0)
    throw std::runtime_error("the first send failed");
  const std::string spool = (home.kivery() / id / SPOOL_FILE_NAME).string();
  against_floor(state, "send", {kiv_binary(), "send", id, "bench-alice"}, BODY, {floor_binary(), spool});
}
BENCHMARK(BM_SendOfflineVsFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// ---- kiv --version against the floor ------------------------------------------

void BM_VersionVsFloor(benchmark::State& state) {
  ScopedHome home;
  fs::create_directories(home.kivery() / "bench-v");
  fill_spool(home.kivery() / "bench-v", 1, 0);
  against_floor(state, "version", {kiv_binary(), "--version"}, "",
                {floor_binary(), (home.kivery() / "bench-v" / SPOOL_FILE_NAME).string()});
}
BENCHMARK(BM_VersionVsFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// ---- send to line, beside the floor ---------------------------------------------

void BM_EndToEndVsFloor(benchmark::State& state) {
  ScopedHome home;
  const std::string id = "bench-dora";
  LineChild poll({kiv_binary(), "poll", id, "listen"});
  if (!wait_registered(id, home.kivery())) throw std::runtime_error("the listener did not come up");
  const std::vector<std::string> send{kiv_binary(), "send", id, "bench-alice"};
  if (run_timed(send, "warm-up").status != 0 || !poll.read_line(LINE_TIMEOUT))
    throw std::runtime_error("the listener printed nothing");
  const std::vector<std::string> floor{floor_binary(), (home.kivery() / id / SPOOL_FILE_NAME).string()};
  std::vector<double> line_ms, floor_ms;
  std::size_t n = 0;
  for (auto _ : state) {
    Finished f;
    if (n % 2 == 0) f = run_timed(floor);
    const std::string body = fmt::format("road-message-{}", n);
    const auto start = Clock::now();
    Started sender = Started::spawn(send, body);
    auto line = poll.read_line(LINE_TIMEOUT);
    const auto elapsed = Clock::now() - start;
    Finished done = sender.reap();
    if (n++ % 2 == 1) f = run_timed(floor);
    if (!line || line->find(body + "<") == std::string::npos || done.status != 0 || f.status != 0) {
      state.SkipWithError("the listener did not print the message");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    line_ms.push_back(to_ms(elapsed));
    floor_ms.push_back(to_ms(f.elapsed));
  }
  set_ratio(state, "line", line_ms, floor_ms);
}
BENCHMARK(BM_EndToEndVsFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// ---- kiv list, 10 to 5,000 perches ---------------------------------------------

// `count` perch folders: four in five Selves, the rest Dazezas nested under
// them; a half offline, a half online with a "BUSY" pid (a live pid would need
// one listener process per perch); one in 50 without a record; every record
// with a spool of one to three rows.
void prepare_perches(const fs::path& kivery, int count) {
  auto make = [&](const fs::path& dir, const std::string& id, int i, const std::string& kind) {
    fs::create_directories(dir / "inbox");
    if (i % 50 == 49) return;
    write_text(dir / "info.json",
               fmt::format(R"({{"kiv_id":"{}","started":"2026-01-01 09:00:00 PT","mode":"listen","pid":"BUSY",)"
                           R"("session_id":"0f8c1b52-6d3e-4f7a-9c1e-2b5d8a7e4c10","state":"{}"}})",
                           id, kind));
    if (i % 2 == 1) write_text(dir / "ready", "");
    fill_spool(dir, 1 + i % 3, 0);
  };
  int i = 0;
  for (int s = 0; i < count; ++s) {
    const std::string self = fmt::format("bench-s{:04d}", s);
    make(kivery / self, self, i++, "listener");
    if (s % 4 == 0 && i < count) make(kivery / self / "nested" / (self + "-psyche"), self + "-psyche", i++, "psyche");
  }
}

void BM_ListScaling(benchmark::State& state) {
  ScopedHome home;
  const int count = static_cast<int>(state.range(0));
  prepare_perches(home.kivery(), count);
  const std::vector<std::string> floor{floor_binary(),
                                       (home.kivery() / "bench-s0000" / SPOOL_FILE_NAME).string()};
  const std::vector<std::string> list{kiv_binary(), "list"};
  const std::vector<std::string> verbose{kiv_binary(), "list", "--all", "--verbose"};
  std::vector<double> floor_ms, list_ms, verbose_ms;
  for (auto _ : state) {
    Finished f = run_timed(floor), l = run_timed(list), v = run_timed(verbose);
    if (f.status != 0 || l.status != 0 || v.status != 0) {
      state.SkipWithError("a child failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(l.elapsed).count());
    floor_ms.push_back(to_ms(f.elapsed));
    list_ms.push_back(to_ms(l.elapsed));
    verbose_ms.push_back(to_ms(v.elapsed));
  }
  const double floor_med = distribution(floor_ms).median;
  state.counters["floor_ms"] = floor_med;
  state.counters["list_ms"] = distribution(list_ms).median;
  state.counters["verbose_ms"] = distribution(verbose_ms).median;
  state.counters["list_ratio"] = distribution(list_ms).median / floor_med;
  state.counters["verbose_ratio"] = distribution(verbose_ms).median / floor_med;
  // Nothing but the listing happened: no spool grew journal files.
  std::error_code ec;
  if (fs::exists(home.kivery() / "bench-s0000" / (std::string(SPOOL_FILE_NAME) + "-shm"), ec))
    state.counters["left_shm"] = 1;
}
BENCHMARK(BM_ListScaling)
    ->ArgName("perches")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- a listener draining 10,000 and 100,000 rows -----------------------------------

// The time from the start of `kiv poll` over a spool of `ROWS` pending rows
// to the last of their lines read from its pipe, and its peak memory.
template <int ROWS>
void drain(benchmark::State& state) {
  std::vector<double> ms;
  long peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScopedHome home;
    const std::string id = "bench-drain";
    fill_spool(home.kivery() / id, ROWS, 0);
    state.ResumeTiming();
    const auto start = Clock::now();
    LineChild poll({kiv_binary(), "poll", id, "listen"});
    int lines = 0;
    while (lines < ROWS && poll.read_line(LINE_TIMEOUT)) ++lines;
    const auto elapsed = Clock::now() - start;
    state.PauseTiming();
    peak_kib = std::max(peak_kib, poll.stop());
    if (lines != ROWS) {
      state.SkipWithError("the listener printed too few lines");
      break;
    }
    if (auto pending = pending_count_at(home.kivery() / id); !pending || *pending != 0)
      state.counters["left_pending"] = pending ? static_cast<double>(*pending) : -1;
    state.ResumeTiming();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    ms.push_back(to_ms(elapsed));
  }
  state.counters["drain_ms"] = distribution(ms).median;
  state.counters["rows_per_s"] = 1000.0 * ROWS / distribution(ms).median;
  state.counters["peak_MiB"] = mib(peak_kib);
}

void BM_Drain10k(benchmark::State& state) { drain<10000>(state); }
BENCHMARK(BM_Drain10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Drain100k(benchmark::State& state) { drain<100000>(state); }
BENCHMARK(BM_Drain100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- an idle listener -------------------------------------------------------------

// CPU seconds the process has used (its time on a CPU, from /proc).
double cpu_seconds(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double nanos = -1;
  in >> nanos;
  return nanos / 1e9;
}

// An idle listener with its shortest pass (10 ms), for two seconds, over a
// spool that holds `delivered` rows already printed.
void BM_IdleListener(benchmark::State& state) {
  const int delivered = static_cast<int>(state.range(0));
  std::vector<double> cpu_ms;
  for (auto _ : state) {
    state.PauseTiming();
    ScopedHome home;
    const std::string id = "bench-idle";
    fill_spool(home.kivery() / id, 0, delivered);
    LineChild poll({kiv_binary(), "poll", id, "listen", "--timeout", "10"});
    if (!wait_registered(id, home.kivery())) throw std::runtime_error("the listener did not come up");
    const std::uint32_t pid = *lookup_pid(id, home.kivery());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past its start
    const double before = cpu_seconds(pid);
    state.ResumeTiming();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.PauseTiming();
    const double after = cpu_seconds(pid);
    (void)poll.stop();
    state.ResumeTiming();
    cpu_ms.push_back(1000.0 * (after - before));
  }
  state.counters["cpu_ms_per_s"] = distribution(cpu_ms).median / 2.0;
}
BENCHMARK(BM_IdleListener)->ArgName("delivered")->Arg(0)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- one listener storing a burst of frames ---------------------------------------

// 8 senders write 10,000 frames in all straight to a listener, each waiting
// for its receipt ("stored") as `kiv send` does; the figure is receipts per
// second, with the listener's CPU time beside it. The listener's lines are
// read on the side, at full speed.
void BM_StoreBurst(benchmark::State& state) {
  constexpr int SENDERS = 8, FRAMES = 10000;
  std::vector<double> per_s, listener_cpu_ms;
  for (auto _ : state) {
    state.PauseTiming();
    ScopedHome home;
    const std::string id = "bench-burst";
    LineChild poll({kiv_binary(), "poll", id, "listen"});
    if (!wait_registered(id, home.kivery())) throw std::runtime_error("the listener did not come up");
    const auto address = platform::SocketAddress::parse(*lookup_address(id, home.kivery())).value();
    const std::uint32_t pid = *lookup_pid(id, home.kivery());
    const double cpu_before = cpu_seconds(pid);
    std::atomic<int> printed{0};
    std::thread reader([&] {
      while (printed < FRAMES && poll.read_line(LINE_TIMEOUT)) ++printed;
    });
    std::atomic<int> stored{0}, failed{0};
    state.ResumeTiming();
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s)
      senders.emplace_back([&, s] {
        for (int i = 0; i < FRAMES / SENDERS; ++i) {
          auto stream = platform::TcpStream::connect(address, std::chrono::seconds(5));
          const auto deadline = platform::SteadyClock::now() + std::chrono::seconds(10);
          if (stream && write_message(*stream, "bench-alice", fmt::format("burst {} {}", s, i), deadline) &&
              read_receipt(*stream, deadline))
            ++stored;
          else
            ++failed;
        }
      });
    for (auto& t : senders) t.join();
    const auto elapsed = Clock::now() - start;
    state.PauseTiming();
    reader.join();
    listener_cpu_ms.push_back(1000.0 * (cpu_seconds(pid) - cpu_before));
    (void)poll.stop();
    state.ResumeTiming();
    if (failed > 0 || printed != FRAMES) {
      state.SkipWithError(fmt::format("{} frames unstored, {} lines", failed.load(), printed.load()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    per_s.push_back(static_cast<double>(FRAMES) / std::chrono::duration<double>(elapsed).count());
  }
  state.counters["stored_per_s"] = distribution(per_s).median;
  // The listener's own CPU time for the burst and the printing of its lines,
  // which the machine's load moves less than the rate.
  state.counters["listener_cpu_ms"] = distribution(listener_cpu_ms).median;
}
BENCHMARK(BM_StoreBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- alarms due together ----------------------------------------------------------

// A Self's listener that finds 10,000 of its alarms due at once (back from a
// long sleep, say) fires them all; the figure is messages stored per second.
// `one_by_one_per_s` fires 500 the way each used to be, a store apiece.
void BM_AlarmBurst(benchmark::State& state) {
  constexpr int ALARMS = 10000, ONE_BY_ONE = 500;
  const std::string id = "bench-alarms";
  const PerchId target = validate_perch_id(id).value();
  std::vector<double> per_s, one_by_one_per_s;
  for (auto _ : state) {
    state.PauseTiming();
    ScopedHome home;
    const std::int64_t now = platform::unix_now();
    std::vector<PulseEntry> due;
    for (int i = 0; i < ALARMS; ++i) due.push_back({fmt::format("alarm {}", i), now - 1});
    state.ResumeTiming();
    auto start = Clock::now();
    const auto fired = new_alarm::fire_expired_inline(due, target).second;
    auto elapsed = std::chrono::duration<double>(Clock::now() - start);
    state.PauseTiming();
    const auto stored = pending_count_at(home.kivery() / id);
    if (fired != ALARMS || !stored || *stored != ALARMS) {
      state.SkipWithError("not every alarm was stored");
      break;
    }
    state.SetIterationTime(elapsed.count());
    per_s.push_back(ALARMS / elapsed.count());
    start = Clock::now();
    for (int i = 0; i < ONE_BY_ONE; ++i) new_alarm::fire_pulses({due[static_cast<std::size_t>(i)]}, target);
    elapsed = std::chrono::duration<double>(Clock::now() - start);
    one_by_one_per_s.push_back(ONE_BY_ONE / elapsed.count());
    state.ResumeTiming();
  }
  state.counters["stored_per_s"] = distribution(per_s).median;
  state.counters["one_by_one_per_s"] = distribution(one_by_one_per_s).median;
}
BENCHMARK(BM_AlarmBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
