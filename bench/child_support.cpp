/*
 * Runs benchmark children as whole processes through the platform layer and times them. A command
 * can be wrapped in the KIV_PEAK_RSS program so that a report file receives its peak memory.
 * One-shot runs go through run_child_timed, either directly (run_timed) or on a background thread
 * (Started). peak_rss_kib and LineChild prefix the command with the measuring program and a fresh
 * report path, then read and delete that file once the child is gone. ScopedHome points QOR_HOME
 * and HOME at a temporary folder for its lifetime, so children started in between inherit it.
 */
#include "child_support.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace kiv::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the previous value, empty when unset, so that restore_env can also remove a variable
// that did not exist before.
std::optional<std::string> swap_env(const char* name, const std::string& value) {
  auto old = platform::get_env(name);
  platform::set_env(name, value);
  return old;
}

// An empty optional means the variable was absent, so it is removed rather than set to an empty
// string.
void restore_env(const char* name, const std::optional<std::string>& old) {
  if (old)
    platform::set_env(name, *old);
  else
    platform::unset_env(name);
}



// Runs `argv` to its end with `input` on standard input and times it.
Finished run_child_timed(const std::vector<std::string>& argv, std::string_view input) {
  platform::ChildSpec spec;
  spec.program = argv.at(0);
  // argv.at(0) throws std::out_of_range on an empty command before anything starts.
  spec.args.assign(argv.begin() + 1, argv.end());
  // An empty input leaves stdin_data unset, so the child gets no standard input data.
  if (!input.empty()) spec.stdin_data = std::string(input);
  // The two-minute cap bounds every run; a timed-out run becomes status -1 below.
  spec.timeout = std::chrono::minutes(2);
  // The clock spans spawn, run and reap, because run_child returns only after the child has ended.
  const auto start = Clock::now();
  auto run = platform::run_child(spec);
  Finished f;
  f.elapsed = Clock::now() - start;
  if (!run) throw std::runtime_error("cannot start " + argv.at(0));
  // A time-out wins over any exit code, so the status is -1 just as in Finished's default.
  f.status = run->timed_out ? -1 : run->exit_code;
  return f;
}

// A report file name of its own for each measured run.
fs::path report_path() {
  // One generator is seeded once per process, and each call draws the next number, so successive
  // reports get different names.
  static std::mt19937_64 rng{std::random_device{}()};
  return fs::temp_directory_path() / ("kiv-bench-rss-" + std::to_string(rng()));
}

// The figure `kiv_peak_rss` wrote, removing its file.
long read_report(const fs::path& report) {
  // The value stays 0 when the file is missing or holds no number, and callers pass that 0 on.
  long kib = 0;
  {
    // The inner scope closes the stream before the file is removed.
    std::ifstream in(report);
    in >> kib;
  }
  std::error_code ec;
  // The error is captured in ec, so a missing report never throws.
  fs::remove(report, ec);
  return kib;
}

std::vector<std::string> measured(const fs::path& report, const std::vector<std::string>& argv) {
  // The report path follows the measuring program, then the caller's command, program first.
  std::vector<std::string> out{KIV_PEAK_RSS, report.string()};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

ScopedHome::ScopedHome() {
  std::mt19937_64 rng{std::random_device{}()};
  // The folder gets a random name, and qor/kivery is made up front so that kivery() exists before
  // any perch is written.
  root_ = fs::temp_directory_path() / ("kiv-bench-" + std::to_string(rng()));
  fs::create_directories(root_ / "qor" / "kivery");
  old_qor_home_ = swap_env("QOR_HOME", (root_ / "qor").string());
  old_home_ = swap_env("HOME", root_.string());
}

ScopedHome::~ScopedHome() {
  // Both variables are restored before the folder goes; remove_all's error is swallowed so that
  // the destructor never throws.
  restore_env("QOR_HOME", old_qor_home_);
  restore_env("HOME", old_home_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Started Started::spawn(const std::vector<std::string>& argv, std::string_view input) {
  Started s;
  // std::launch::async starts the child now, not at reap. The input is copied into a string
  // because the task can outlive the caller's view.
  s.run_ = std::async(std::launch::async, run_child_timed, argv, std::string(input));
  return s;
}

// This blocks until the child is reaped and rethrows a failed start. A future can be read once
// only.
Finished Started::reap() { return run_.get(); }

Finished run_timed(const std::vector<std::string>& argv, std::string_view input) {
  return run_child_timed(argv, input);
}

long peak_rss_kib(const std::vector<std::string>& argv, std::string_view input) {
  const fs::path report = report_path();
  Finished f = run_timed(measured(report, argv), input);
  long kib = read_report(report);
  // A status other than 0 discards the figure. For example, exit 1 with 2048 KiB reported gives 0,
  // the same as an unreadable report.
  return f.status == 0 ? kib : 0;
}

// report_ is declared first, so it is ready before the body builds the command.
LineChild::LineChild(const std::vector<std::string>& argv) : report_(report_path()) {
  const auto command = measured(report_, argv);
  platform::ChildSpec spec;
  spec.program = command.at(0);
  spec.args.assign(command.begin() + 1, command.end());
  auto child = platform::LineChild::start(spec);
  if (!child) throw std::runtime_error("cannot start " + argv.at(0));
  child_.emplace(std::move(*child));
}

// After an earlier stop, child_ is empty and stop returns 0 at once, so the child is never
// signalled twice.
LineChild::~LineChild() { (void)stop(); }

std::optional<std::string> LineChild::read_line(std::chrono::milliseconds timeout) {
  return child_ ? child_->read_line(timeout) : std::nullopt;
}

long LineChild::stop() {
  if (!child_) return 0;
  // The signal goes to the wrapper, which passes it on and writes the report after its child
  // exits.
  child_->signal(platform::Signal::Terminate);
  // A listener ends within its accept timeout and backlog grace; past that
  // it is killed so that a benchmark never hangs.
  if (!child_->wait(std::chrono::seconds(10))) {
    // A killed wrapper writes no report, so stop then returns 0.
    child_->signal(platform::Signal::Kill);
    (void)child_->wait(std::chrono::seconds(5));
  }
  child_.reset();
  return read_report(report_);
}

void write_text(const fs::path& path, const std::string& text) {
  // The temporary stream flushes and closes at the end of the statement; truncation lets a
  // repeated set-up overwrite the file.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void sleep_a_millisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

Distribution distribution(std::vector<double> ms) {
  Distribution d;
  // An empty series gives all zeros rather than indexing an empty vector.
  if (ms.empty()) return d;
  std::sort(ms.begin(), ms.end());
  // Nearest rank takes the ceil(q*n)-th smallest value. With n = 10 the median is element 5, p90
  // element 9, and p99 (ceil 9.9 = 10) the maximum.
  auto rank = [&](double q) {
    auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())));
    // Clamping to [1, n] keeps the 1-based rank inside the sorted series before it becomes an
    // index.
    return ms[std::clamp<std::size_t>(i, 1, ms.size()) - 1];
  };
  d.min = ms.front();
  d.median = rank(0.5);
  d.p90 = rank(0.9);
  d.p99 = rank(0.99);
  d.max = ms.back();
  d.mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return d;
}

// 1024 KiB per MiB: 2048 KiB gives 2.0.
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Gives fractional milliseconds: 1,500,000 ns gives 1.5.
double to_ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* kiv_binary() {
  // Another build of kiv (an older commit, say) can be measured by the same
  // benchmarks for a before-and-after comparison.
  static const std::string binary = platform::get_env_nonempty("KIV_BENCH_BINARY").value_or(KIV_BINARY);
  return binary.c_str();
}
const char* floor_binary() { return KIV_SQLITE_FLOOR; }

}  // namespace kiv::bench
