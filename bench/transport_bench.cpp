// What one message costs on each road: over TCP to a listening perch, into
// the spool of an offline perch, and out again by a drain; and how much of
// that is the per-operation opening of the registry and the spool.

#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/time.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "registry/home.hpp"
#include "transport/delivery.hpp"
#include "transport/listener.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;
using namespace std::chrono_literals;

// A home folder of its own for the whole run, removed at exit.
struct BenchHome {
  fs::path root;
  BenchHome() {
    std::mt19937_64 rng{std::random_device{}()};
    root = fs::temp_directory_path() / ("kiv-bench-" + std::to_string(rng()));
    fs::create_directories(root);
    platform::set_env("QOR_HOME", (root / "qor").string());
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const BenchHome& bench_home() {
  static BenchHome home;
  return home;
}

const std::string BODY = "a message of some ordinary length, about one line of text";

void BM_DeliverOverTcp(benchmark::State& state) {
  bench_home();
  auto listener = Listener::bind("bench-listening", std::chrono::milliseconds(50));
  if (!listener) throw std::runtime_error(listener.error());
  // The listener's side, on a thread of its own: the sender waits for its
  // receipt, sent as soon as a frame is read.
  std::atomic<bool> done{false};
  std::thread serve([&] {
    while (!done) benchmark::DoNotOptimize(listener->recv_blocking_until(platform::SteadyClock::now() + 50ms));
  });
  const PerchId to = validate_perch_id("bench-listening").value(), from = validate_perch_id("bench-sender").value();
  for (auto _ : state) {
    auto result = deliver_to_perch(to, from, BODY);
    if (result.outcome != DeliveryOutcome::SentOverTcp) state.SkipWithError("not sent over TCP");
  }
  done = true;
  serve.join();
}
BENCHMARK(BM_DeliverOverTcp)->Unit(benchmark::kMicrosecond);

void BM_DeliverToOfflineSpool(benchmark::State& state) {
  bench_home();
  const PerchId to = validate_perch_id("bench-offline").value(), from = validate_perch_id("bench-sender").value();
  for (auto _ : state) {
    auto result = deliver_to_perch(to, from, BODY);
    if (result.outcome != DeliveryOutcome::Spooled) state.SkipWithError(result.error.c_str());
  }
}
BENCHMARK(BM_DeliverToOfflineSpool)->Unit(benchmark::kMicrosecond);

// The same insert on a connection opened once: the difference to the
// spool_message_at line below is the cost of opening the spool per message.
void BM_SpoolInsertOnOpenConnection(benchmark::State& state) {
  const fs::path perch = bench_home().root / "insert-open";
  auto db = open_spool_at(perch).value();
  auto stmt = db.prepare(
                    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
                    "?4, 0)")
                  .value();
  for (auto _ : state) {
    stmt.reset();
    (void)stmt.bind(1, std::string_view("bench-sender"));
    (void)stmt.bind(2, BODY);
    (void)stmt.bind(3, platform::unix_now());
    (void)stmt.bind(4, std::int64_t{0});
    if (!stmt.run()) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_SpoolInsertOnOpenConnection)->Unit(benchmark::kMicrosecond);

void BM_SpoolMessageAt(benchmark::State& state) {
  const fs::path perch = bench_home().root / "insert-each";
  for (auto _ : state)
    if (!spool_message_at(perch, "bench-sender", BODY)) state.SkipWithError("spool failed");
}
BENCHMARK(BM_SpoolMessageAt)->Unit(benchmark::kMicrosecond);

// The same while another connection keeps the spool open: the closing
// connection is then not the last one and skips the checkpoint that SQLite
// runs when the last connection to a WAL database closes.
void BM_SpoolMessageAtWhileHeldOpen(benchmark::State& state) {
  const fs::path perch = bench_home().root / "insert-held";
  auto holder = open_spool_at(perch).value();
  for (auto _ : state)
    if (!spool_message_at(perch, "bench-sender", BODY)) state.SkipWithError("spool failed");
}
BENCHMARK(BM_SpoolMessageAtWhileHeldOpen)->Unit(benchmark::kMicrosecond);

void BM_OpenSpool(benchmark::State& state) {
  const fs::path perch = bench_home().root / "open-spool";
  for (auto _ : state) benchmark::DoNotOptimize(open_spool_at(perch));
}
BENCHMARK(BM_OpenSpool)->Unit(benchmark::kMicrosecond);

void BM_OpenRegistry(benchmark::State& state) {
  const fs::path kivery = kivery_dir().value();
  for (auto _ : state) benchmark::DoNotOptimize(open_registry(kivery));
}
BENCHMARK(BM_OpenRegistry)->Unit(benchmark::kMicrosecond);

void BM_LookupAddress(benchmark::State& state) {
  const fs::path kivery = kivery_dir().value();
  (void)register_agent("bench-lookup", *platform::SocketAddress::parse("127.0.0.1:9"), kivery);
  for (auto _ : state) benchmark::DoNotOptimize(lookup_address("bench-lookup", kivery));
}
BENCHMARK(BM_LookupAddress)->Unit(benchmark::kMicrosecond);

// Draining N pending rows in one call (filled in one transaction, untimed,
// on an otherwise empty table).
void BM_DrainSpooled(benchmark::State& state) {
  const fs::path perch = bench_home().root / ("drain-" + std::to_string(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto db = open_spool_at(perch).value();
      auto tx = sqlite::Transaction::begin_immediate(db).value();
      (void)db.execute("DELETE FROM messages");  // only the N rows of this round
      auto stmt = db.prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('bench-sender', ?1, ?2)")
                      .value();
      for (std::int64_t i = 0; i < state.range(0); ++i) {
        stmt.reset();
        (void)stmt.bind(1, BODY);
        (void)stmt.bind(2, platform::unix_now());
        (void)stmt.run();
      }
      (void)tx.commit();
    }
    state.ResumeTiming();
    auto texts = drain_non_deferred_at(perch);
    if (!texts || static_cast<std::int64_t>(texts->size()) != state.range(0)) state.SkipWithError("short drain");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DrainSpooled)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
