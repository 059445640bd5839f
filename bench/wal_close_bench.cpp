// Why every connection to a spool keeps SQLite's checkpoint on close, though
// that checkpoint (and the fresh WAL and shared-memory files the next
// connection then creates) is a good part of storing one message.
//
// Each spool operation opens its own connection, so the closing one is
// usually the last. Skipping the close checkpoint
// (SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE) keeps the WAL file, but the next
// connection rebuilds the WAL index from it and so forgets how much of it
// was already copied into the database: the WAL is never restarted, grows by
// every write, and each opening reads all of it. The automatic checkpoint
// does not bound it in this pattern. This benchmark stores the same rows
// both ways and reports the time of the first and last tenth of the inserts
// and the WAL's size at the end.

#include <sqlite3.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_support.hpp"

namespace {

namespace fs = std::filesystem;

// The spool's open sequence and insert, on the C interface so that the
// close behaviour can be switched.
void insert_once(const fs::path& file, bool skip_close_checkpoint) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    throw std::runtime_error("open failed");
  sqlite3_busy_timeout(db, 5000);
  if (skip_close_checkpoint) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  const char* sql =
      "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;"
      "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
      "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('bench-alice', "
      "'a message of some ordinary length, about one line of text', 0, 0, 0);";
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("insert failed");
}

double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
  return std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to),
                         0.0) /
         static_cast<double>(to - from);
}

void BM_SpoolWalCloseCheckpoint(benchmark::State& state) {
  const bool skip = state.range(0) != 0;
  constexpr std::size_t N = 1000;
  kiv::bench::ScopedHome home;
  const fs::path file = home.root() / "spool.db";
  std::vector<double> us;
  for (auto _ : state) {
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    us.clear();
    for (std::size_t i = 0; i < N; ++i) {
      const auto start = std::chrono::steady_clock::now();
      insert_once(file, skip);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::error_code ec;
  const auto wal = fs::file_size(file.string() + "-wal", ec);
  state.counters["first_tenth_us"] = mean(us, 0, N / 10);
  state.counters["last_tenth_us"] = mean(us, N - N / 10, N);
  state.counters["wal_end_MiB"] = ec ? 0.0 : static_cast<double>(wal) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SpoolWalCloseCheckpoint)
    ->ArgName("skip_close_checkpoint")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
