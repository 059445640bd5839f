// The message road through the real binary, each figure measured in the same
// run as its floor so that the ratio holds on a loaded machine:
// - `kiv send` to a listening perch, whole process, against a trivial program
//   that opens the same spool and runs one statement (and `kiv --version`,
//   the start of this binary without any work);
// - the time from starting `kiv send` to the listener's line being read;
// - spool throughput: N messages stored one connection each, then drained;
// - the same past a crowd of idle and stalled connections at the listener;
// - `kiv list` over 1,000 perches;
// - peak memory of `send`, `poll` and `list`.
// Times of whole processes are the median of the iterations (reported as
// counters), since a loaded machine adds a long tail.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_support.hpp"
#include "cli/parse.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "registry/perch_files.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"
#include "transport/sqlite.hpp"

namespace {

using namespace kiv;
using namespace kiv::bench;
using Clock = std::chrono::steady_clock;

const std::string BODY = "a message of some ordinary length, about one line of text";
constexpr auto LINE_TIMEOUT = std::chrono::seconds(5);

// A home with one perch whose real `kiv poll <id> listen` runs, registered
// and past its first pass (so its spool and table exist): one message has
// gone through.
class ListeningPerch {
 public:
  explicit ListeningPerch(std::string id)
      : id_(std::move(id)), poll_({kiv_binary(), "poll", id_, "listen"}) {
    const fs::path kivery = home_.kivery();
    const bool up = wait_until([&] { return lookup_address(id_, kivery).has_value(); }, std::chrono::seconds(10));
    if (!up) throw std::runtime_error("the listener did not come up");
    if (run_timed({kiv_binary(), "send", id_, "bench-alice"}, "warm-up").status != 0 || !poll_.read_line(LINE_TIMEOUT))
      throw std::runtime_error("the listener printed nothing");
  }
  const std::string& id() const { return id_; }
  fs::path dir() const { return home_.kivery() / id_; }
  LineChild& poll() { return poll_; }

 private:
  ScopedHome home_;  // first: the listener inherits it
  std::string id_;
  LineChild poll_;
};

void set_distribution(benchmark::State& state, const std::string& prefix, const std::vector<double>& ms) {
  Distribution d = distribution(ms);
  state.counters[prefix + "median_ms"] = d.median;
  state.counters[prefix + "p90_ms"] = d.p90;
  state.counters[prefix + "p99_ms"] = d.p99;
  state.counters[prefix + "min_ms"] = d.min;
  state.counters[prefix + "max_ms"] = d.max;
}

// ---- kiv send, whole process, against the floor ---------------------------

void BM_SendVsFloor(benchmark::State& state) {
  ListeningPerch perch("bench-bob");
  const std::string spool = (perch.dir() / SPOOL_FILE_NAME).string();
  const std::vector<std::string> send{kiv_binary(), "send", perch.id(), "bench-alice"};
  const std::vector<std::string> floor{floor_binary(), spool};
  const std::vector<std::string> version{kiv_binary(), "--version"};
  std::vector<double> send_ms, floor_ms, version_ms;
  std::size_t n = 0;
  for (auto _ : state) {
    // Alternating the order keeps a slow spell from landing on one side.
    Finished f, s;
    if (n % 2 == 0) f = run_timed(floor);
    s = run_timed(send, BODY);
    if (n % 2 == 1) f = run_timed(floor);
    Finished v = run_timed(version);
    ++n;
    if (s.status != 0 || f.status != 0 || v.status != 0) {
      state.SkipWithError(fmt::format("a child failed: send {}, floor {}, version {}", s.status, f.status, v.status).c_str());
      break;
    }
    if (!perch.poll().read_line(LINE_TIMEOUT)) {
      state.SkipWithError("the listener printed nothing");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(s.elapsed).count());
    send_ms.push_back(to_ms(s.elapsed));
    floor_ms.push_back(to_ms(f.elapsed));
    version_ms.push_back(to_ms(v.elapsed));
  }
  const long send_rss = peak_rss_kib(send, BODY), floor_rss = peak_rss_kib(floor);
  if (!perch.poll().read_line(LINE_TIMEOUT)) state.SkipWithError("the listener printed nothing");
  // Every message was printed: nothing waits in the spool. (A listener stores
  // each frame before its receipt, so the rows themselves remain, marked.)
  if (auto pending = pending_count_at(perch.dir()); !pending || *pending != 0)
    state.SkipWithError("messages left in the spool");
  const double send_med = distribution(send_ms).median, floor_med = distribution(floor_ms).median;
  state.counters["send_ms"] = send_med;
  state.counters["send_p90_ms"] = distribution(send_ms).p90;
  state.counters["floor_ms"] = floor_med;
  state.counters["version_ms"] = distribution(version_ms).median;
  state.counters["ratio"] = floor_med > 0 ? send_med / floor_med : 0;
  state.counters["send_maxrss_MiB"] = mib(send_rss);
  state.counters["floor_maxrss_MiB"] = mib(floor_rss);
}
BENCHMARK(BM_SendVsFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// ---- end to end: `kiv send` started to the listener's line read -----------

// Each iteration starts `kiv send` with a numbered body and reads the
// listener's line of it; the distribution of those times is reported.
void time_send_to_line(benchmark::State& state, ListeningPerch& perch, std::string_view tag) {
  const std::vector<std::string> send{kiv_binary(), "send", perch.id(), "bench-alice"};
  std::vector<double> ms;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string body = fmt::format("{}-message-{}", tag, n++);
    const auto start = Clock::now();
    Started sender = Started::spawn(send, body);
    auto line = perch.poll().read_line(LINE_TIMEOUT);
    const auto elapsed = Clock::now() - start;
    Finished done = sender.reap();
    if (!line || line->find(body + "<") == std::string::npos || done.status != 0) {
      state.SkipWithError("the listener did not print the message");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    ms.push_back(to_ms(elapsed));
  }
  set_distribution(state, "", ms);
}

void BM_EndToEnd(benchmark::State& state) {
  ListeningPerch perch("bench-carol");
  time_send_to_line(state, perch, "road");
  state.counters["poll_maxrss_MiB"] = mib(perch.poll().stop());
}
BENCHMARK(BM_EndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// ---- the same past a crowd at the listener --------------------------------

// 500 connections that never send and 10 stalled after a frame's length sit
// at the listener while each message goes through. The listener's test
// asserts that no send waits for those peers' deadlines; this measures what
// the crowd costs a send.
void BM_EndToEndPastACrowd(benchmark::State& state) {
  ListeningPerch perch("bench-dave");
  const auto address = platform::SocketAddress::parse(lookup_address(perch.id(), perch.dir().parent_path()).value());
  std::vector<platform::TcpStream> crowd;
  for (int i = 0; i < 510; ++i) {
    auto peer = platform::TcpStream::connect(address.value(), std::chrono::seconds(2));
    if (!peer) {
      state.SkipWithError("the crowd could not connect");
      return;
    }
    crowd.push_back(std::move(*peer));
  }
  const std::string half_frame("\0\0\0\x32", 4);
  for (std::size_t i = 500; i < crowd.size(); ++i)
    (void)crowd[i].write_all(half_frame, platform::SteadyClock::now() + std::chrono::seconds(1));
  time_send_to_line(state, perch, "crowd");
}
BENCHMARK(BM_EndToEndPastACrowd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// ---- spool throughput ------------------------------------------------------

void remove_spool(const fs::path& perch) {
  std::error_code ec;
  fs::remove_all(perch, ec);
}

// N messages stored as delivery stores them (one connection each), then
// drained as the listener drains them (one call). The floor stores the same
// N rows on one connection opened once, each row committed on its own.
void BM_SpoolThroughput(benchmark::State& state) {
  ScopedHome home;
  const fs::path perch = home.kivery() / "bench-spool";
  const fs::path floor_perch = home.kivery() / "bench-floor";
  const auto n = state.range(0);
  std::vector<double> store_ms, drain_ms, floor_ms;
  for (auto _ : state) {
    remove_spool(perch);
    remove_spool(floor_perch);
    const auto t0 = Clock::now();
    for (std::int64_t i = 0; i < n; ++i)
      if (!spool_message_at(perch, "bench-alice", BODY)) state.SkipWithError("store failed");
    const auto t1 = Clock::now();
    auto drained = drain_non_deferred_with_metadata_at(perch);
    const auto t2 = Clock::now();
    if (!drained || static_cast<std::int64_t>(drained->size()) != n) state.SkipWithError("short drain");
    {
      auto db = open_spool_at(floor_perch).value();
      auto insert = db.prepare("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                               "VALUES ('bench-alice', ?1, 0, 0, 0)")
                        .value();
      (void)insert.bind(1, BODY);
      for (std::int64_t i = 0; i < n; ++i) {
        insert.reset();
        if (!insert.run()) state.SkipWithError("floor insert failed");
      }
    }
    const auto t3 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    store_ms.push_back(to_ms(t1 - t0));
    drain_ms.push_back(to_ms(t2 - t1));
    floor_ms.push_back(to_ms(t3 - t2));
  }
  const double per_s = 1000.0 * static_cast<double>(n);
  const double store = distribution(store_ms).median, drain = distribution(drain_ms).median,
               floor = distribution(floor_ms).median;
  state.counters["store_per_s"] = per_s / store;
  state.counters["drain_per_s"] = per_s / drain;
  state.counters["floor_store_per_s"] = per_s / floor;
  state.counters["store_ratio"] = store / floor;
  state.counters["store_us_each"] = 1000.0 * store / static_cast<double>(n);
}
BENCHMARK(BM_SpoolThroughput)
    ->ArgName("n")
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- kiv list over 1,000 perches ---------------------------------------------

std::string record(const std::string& id, const std::string& pid, const std::string& state) {
  return fmt::format(
      R"({{"kiv_id":"{}","started":"2026-01-01 09:00:00 PT","mode":"listen","pid":{},"session_id":"0f8c1b52-6d3e-4f7a-9c1e-2b5d8a7e4c10","state":"{}"}})",
      id, pid, state);
}

// Listeners, `kiv poll <id> listen` of the binary measured, each in the
// home given: a stand-in registered in a home of its own touches nothing of
// the listing's, and is known only by its program file and arguments; one
// in the listing's own home is a perch's real listener.
class StandIns {
 public:
  explicit StandIns(fs::path home) : home_(std::move(home)) {}
  std::string listener_of(const std::string& id) {
    const platform::Pid pid = start(id);
    // Its arguments show once its start is through.
    const bool shown = wait_until(
        [&] {
          auto image = platform::read_process_image(pid);
          return image && image->args.size() >= 3;
        },
        std::chrono::seconds(10));
    if (!shown) throw std::runtime_error("a stand-in listener did not start");
    return std::to_string(pid);
  }
  // A listener of the perch in `perch_folder`, once its record names it.
  void listen_at(const fs::path& perch_folder, const std::string& id) {
    const platform::Pid pid = start(id);
    const bool registered = wait_until(
        [&] {
          const RecordedPids recorded = read_recorded_pids(perch_folder);
          return recorded.pid == pid && fs::exists(perch_folder / "ready");
        },
        std::chrono::seconds(10));
    if (!registered) throw std::runtime_error("a listener did not register");
  }

 private:
  platform::Pid start(const std::string& id) {
    platform::ChildSpec spec{.program = kiv_binary(), .args = {"poll", id, "listen", "--timeout", "3600000"}};
    spec.env = {{"QOR_HOME", home_.string()}};
    auto child = platform::LineChild::start(spec);
    if (!child) throw std::runtime_error("cannot start a listener");
    const platform::Pid pid = child->pid();
    children_.push_back(std::move(*child));
    return pid;
  }

  fs::path home_;
  std::vector<platform::LineChild> children_;
};

// How the perches online by their pid have their listener.
enum class Listeners {
  // Each its own, started in the listing's home: it holds its spool open, and
  // the lock on its `ready` names it.
  Own,
  // A stand-in registered in a home of its own, known only by its program
  // file and arguments: what a listener of a program without the lock is.
  StandIn,
};

// 1,000 perch folders as a busy machine has them: 800 Selves, 200 of them
// with a nested Dazeza; a third offline (record, no `ready`), a third online
// by the pid of a live listener, a third online with a "BUSY" pid; one in 50
// without a record. Every folder with a record holds a spool with a few rows,
// as every perch that ever listened has.
void prepare_thousand(const fs::path& kivery, StandIns& listeners, Listeners kind) {
  auto make = [&](const fs::path& dir, const std::string& id, int i, const std::string& state) {
    fs::create_directories(dir / "inbox");
    if (i % 50 == 49) return;  // a folder without a record
    switch (i % 3) {
      case 0: write_text(dir / "info.json", record(id, "\"BUSY\"", state)); break;
      case 1:
        if (kind == Listeners::Own) {
          listeners.listen_at(dir, id);
          break;
        }
        write_text(dir / "info.json", record(id, listeners.listener_of(id), state));
        write_text(dir / "ready", "");
        break;
      default:
        write_text(dir / "info.json", record(id, "\"BUSY\"", state));
        write_text(dir / "ready", "");
        break;
    }
    auto db = open_spool_at(dir).value();
    auto insert = db.prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('bench-alice', ?1, ?2)").value();
    for (int k = 0; k <= i % 3; ++k) {
      insert.reset();
      (void)insert.bind(1, BODY);
      (void)insert.bind(2, std::int64_t{4102444800});  // far from expiry either way: no ttl
      (void)insert.run();
    }
  };
  int i = 0;
  for (int s = 0; s < 800; ++s) {
    const std::string self = fmt::format("bench-s{:03d}", s);
    make(kivery / self, self, i++, "listener");
    if (s < 200) make(kivery / self / "nested" / (self + "-psyche"), self + "-psyche", i++, "psyche");
  }
}

void BM_ListThousand(benchmark::State& state) {
  ScopedHome home;
  const auto kind = state.range(0) != 0 ? Listeners::Own : Listeners::StandIn;
  StandIns listeners(kind == Listeners::Own ? home.kivery().parent_path() : home.root() / "stand-ins");
  prepare_thousand(home.kivery(), listeners, kind);
  const fs::path some_spool = home.kivery() / "bench-s000" / SPOOL_FILE_NAME;
  const std::vector<std::string> floor{floor_binary(), some_spool.string()};
  const std::vector<std::string> list{kiv_binary(), "list"};
  const std::vector<std::string> all{kiv_binary(), "list", "--all"};
  const std::vector<std::string> verbose{kiv_binary(), "list", "--all", "--verbose"};
  std::vector<double> floor_ms, list_ms, all_ms, verbose_ms;
  for (auto _ : state) {
    Finished f = run_timed(floor), l = run_timed(list), a = run_timed(all), v = run_timed(verbose);
    if (f.status != 0 || l.status != 0 || a.status != 0 || v.status != 0) {
      state.SkipWithError("a child failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(l.elapsed).count());
    floor_ms.push_back(to_ms(f.elapsed));
    list_ms.push_back(to_ms(l.elapsed));
    all_ms.push_back(to_ms(a.elapsed));
    verbose_ms.push_back(to_ms(v.elapsed));
  }
  const long list_rss = std::max({peak_rss_kib(list), peak_rss_kib(all), peak_rss_kib(verbose)});
  const double floor_med = distribution(floor_ms).median;
  state.counters["list_ms"] = distribution(list_ms).median;
  state.counters["list_all_ms"] = distribution(all_ms).median;
  state.counters["list_verbose_ms"] = distribution(verbose_ms).median;
  state.counters["floor_ms"] = floor_med;
  state.counters["list_ratio"] = floor_med > 0 ? distribution(list_ms).median / floor_med : 0;
  state.counters["list_maxrss_MiB"] = mib(list_rss);
}
BENCHMARK(BM_ListThousand)
    ->ArgName("own_listeners")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// The look `kiv list` takes at each live pid a record names, alone and in
// process: the leading arguments of a real listener, and its program file
// once they match (which then is not this benchmark's own, so the check
// ends false after doing all its work).
void BM_ListenerPidCheck(benchmark::State& state) {
  ScopedHome home;
  StandIns listeners(home.root() / "stand-ins");
  const auto pid = static_cast<platform::Pid>(std::stoul(listeners.listener_of("bench-s000")));
  for (auto _ : state) benchmark::DoNotOptimize(platform::is_own_process(pid, "poll", "bench-s000"));
}
BENCHMARK(BM_ListenerPidCheck)->Unit(benchmark::kMicrosecond);

// ---- the command-line tree, built and parsed in process ---------------------

void BM_ParseSendLine(benchmark::State& state) {
  const std::vector<std::string> args{"kiv", "send", "bob", "alice"};
  for (auto _ : state) benchmark::DoNotOptimize(cli::parse_command_line(args));
}
BENCHMARK(BM_ParseSendLine)->Unit(benchmark::kMicrosecond);

}  // namespace
