#pragma once
// What the whole-process benchmarks share: a temporary home that the
// benchmark's children inherit, timed runs of a program with its peak memory,
// a long-running child whose standard output is read line by line, and the
// distribution of a series of times.

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace kiv::bench {

namespace fs = std::filesystem;

// A fresh QOR_HOME (and HOME, so that no installed plugin of the machine is
// seen) for the benchmark's lifetime; the previous values come back and the
// folder is removed when it goes.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path kivery() const { return root_ / "qor" / "kivery"; }

 private:
  fs::path root_;
  std::optional<std::string> old_qor_home_;
  std::optional<std::string> old_home_;
};

// One finished child: its exit status (-1 when it did not exit normally) and
// the wall time from before the start to after it was reaped.
struct Finished {
  int status = -1;
  std::chrono::nanoseconds elapsed{};
};

// Starts `argv` with `input` on standard input (nothing when empty), its
// outputs collected and dropped; `reap` waits for it.
class Started {
 public:
  static Started spawn(const std::vector<std::string>& argv, std::string_view input = {});
  Finished reap();

 private:
  std::future<Finished> run_;
};

// spawn then reap: the whole life of one short command.
Finished run_timed(const std::vector<std::string>& argv, std::string_view input = {});

// The peak resident memory of one run of `argv`, in KiB, measured by the
// small `kiv_peak_rss` program (untimed); 0 when the run failed.
long peak_rss_kib(const std::vector<std::string>& argv, std::string_view input = {});

// A long-running child whose standard output is a pipe read here. It runs
// under `kiv_peak_rss`, which passes SIGTERM on and reports its peak memory.
class LineChild {
 public:
  explicit LineChild(const std::vector<std::string>& argv);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // The next line without its line feed, or nothing when none came within
  // `timeout` or the child closed its output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // SIGTERM, then waits (bounded) and reaps; the child's peak memory in
  // KiB, 0 when it could not be read.
  long stop();

 private:
  fs::path report_;
  std::optional<platform::LineChild> child_;
};

// Writes a file whole, its folder made first (set-up of a benchmark's home).
void write_text(const fs::path& path, const std::string& text);

void sleep_a_millisecond();

// Waits until `cond` holds, polling every millisecond; false on time-out.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    sleep_a_millisecond();
  }
  return true;
}

// Order statistics of a series of times in milliseconds (nearest rank).
struct Distribution {
  double min = 0, median = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};
Distribution distribution(std::vector<double> ms);

double to_ms(std::chrono::nanoseconds d);

// The programs measured: the kiv binary (KIV_BENCH_BINARY when set, else
// the one of this build) and the floor program beside it.
const char* kiv_binary();
const char* floor_binary();
double mib(long kib);

}  // namespace kiv::bench
