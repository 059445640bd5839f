// The Dazeza wrapper as it runs for hours: the real `kiv _psyche-wrapper`
// with its real poll children, a `claude` that reads its prompt and answers
// "ok", and a `git` that counts its own starts before it runs the real one.
//
//  - Idle CPU per hour with no pulse period: the wrapper then waits in a poll
//    that wakes every 300 s for its checks. Measured as the CPU of the
//    waiting (wrapper and poll, over a few seconds) scaled to an hour, plus
//    12 maintenance passes, each costing what one idle pass costs (measured
//    over a run of passes with a 1 s period and the pulse gate off, which
//    resume nobody, as a maintenance wake does not).
//  - Git processes of an idle pass (target 0) and of a message pass.
//  - Peak resident memory of the wrapper after 100 message passes (target
//    at most 10 MiB), and the time of a message pass.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "child_support.hpp"
#include "live/psyche_status.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"
#include "transport/delivery.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::bench::kiv_binary;
using kiv::bench::ScopedHome;
using kiv::bench::wait_until;
using kiv::bench::write_text;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_script(const fs::path& path, const std::string& text) {
  write_text(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The CPU seconds a process and its reaped children used, by /proc.
double cpu_seconds(kiv::platform::Pid pid) {
  std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // After the name: state is field 3, utime 14 ... cstime 17 (1-based).
  if (f.size() < 15) return 0;
  double ticks = 0;
  for (int i = 11; i <= 14; ++i) ticks += std::stod(f[static_cast<std::size_t>(i)]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The wrapper's CPU and that of its running children (its poll).
double tree_cpu_seconds(kiv::platform::Pid wrapper) {
  double total = cpu_seconds(wrapper);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_text(entry.path() / "stat");
    } catch (...) {
      continue;
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == static_cast<long>(wrapper)) total += cpu_seconds(std::stoul(name));
  }
  return total;
}

long vm_hwm_kib(kiv::platform::Pid pid) {
  const std::string status = read_text(fs::path("/proc") / std::to_string(pid) / "status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// A Self "alice", present, whose Dazeza perch is registered, the counting `git` and
// the answering `claude` first on PATH.
class Dazeza {
 public:
  Dazeza() {
    const auto git = kiv::platform::find_program("git");
    if (!git) throw std::runtime_error("no git");
    bin_ = home_.root() / "bin";
    git_count_ = home_.root() / "git-starts";
    claude_count_ = home_.root() / "claude-starts";
    write_script(bin_ / "git", fmt::format("#!/bin/sh\necho >>'{}'\nexec '{}' \"$@\"\n", git_count_.string(),
                                           git->string()));
    write_script(bin_ / "claude",
                 fmt::format("#!/bin/sh\ncat >/dev/null\necho >>'{}'\necho ok\n", claude_count_.string()));
    write_text(git_count_, "");
    write_text(claude_count_, "");
    // The Self is present under this process for as long as the benchmark
    // runs: a wrapper whose Self is gone ends itself after a grace.
    auto self = kiv::register_perch(
        home_.kivery() / "alice",
        kiv::Registration{"alice", "listen", kiv::PidValue(kiv::platform::current_pid()), std::nullopt,
                          kiv::PerchState::Live, kiv::SessionHost{kiv::platform::current_pid(), std::nullopt}});
    if (!self) throw std::runtime_error(self.error());
    kiv::write_psyche_status(kiv::validate_agent_id("alice").value(),
                             kiv::PsycheStatus{1, "alice-psyche-1-10-00", "2026-05-14T10:00:00-07:00"});
  }

  // `_psyche-wrapper alice <period> 1 <session> <0|1>`, waiting in its
  // first poll once this returns.
  kiv::platform::LineChild start(std::uint64_t period) {
    // As `live start` does: a wrapper that ended cleared the perch.
    auto registered = kiv::register_perch(home_.kivery() / "alice" / "nested" / "alice-psyche",
                                          kiv::Registration{"alice-psyche", "listen", kiv::PidValue::text("BUSY"),
                                                            std::nullopt, kiv::PerchState::Dazeza, std::nullopt});
    if (!registered) throw std::runtime_error(registered.error());
    kiv::platform::ChildSpec spec;
    spec.program = kiv_binary();
    spec.args = {"_psyche-wrapper", "alice", std::to_string(period), "1", "alice-psyche-1-10-00", "0"};
    spec.env = {{"PATH", bin_.string() + ":" + kiv::platform::get_env("PATH").value_or("/usr/bin:/bin")}};
    const std::size_t passes_before = passes_started();
    auto child = kiv::platform::LineChild::start(spec);
    if (!child) throw std::runtime_error("cannot start the wrapper");
    if (!wait_until([&] { return passes_started() > passes_before; }, 60s)) throw std::runtime_error("the wrapper did not run");
    return std::move(*child);
  }

  std::string log() const { return read_text(home_.root() / "qor" / "logs_latest" / "psyche-wrapper-alice.log"); }
  std::size_t passes_started() const { return count_of(log(), "poll iteration "); }
  std::size_t git_starts() const { return count_of(read_text(git_count_), "\n"); }
  std::size_t claude_starts() const { return count_of(read_text(claude_count_), "\n"); }

  static void stop(kiv::platform::LineChild& wrapper) {
    wrapper.signal(kiv::platform::Signal::Terminate);
    (void)wrapper.wait(30s);
  }

 private:
  ScopedHome home_;
  fs::path bin_, git_count_, claude_count_;
};

void BM_WrapperIdleAndMessagePasses(benchmark::State& state) {
  for (auto _ : state) {
    Dazeza dz;

    // Idle passes: 1 s period, pulse gate off.
    double idle_pass_cpu = 0, idle_pass_git = 0;
    {
      auto wrapper = dz.start(1);
      const std::size_t first = dz.passes_started();
      const std::size_t git_before = dz.git_starts();
      const double cpu_before = tree_cpu_seconds(wrapper.pid());
      constexpr std::size_t PASSES = 10;
      if (!wait_until([&] { return dz.passes_started() >= first + PASSES; }, 60s))
        throw std::runtime_error("idle passes did not come");
      idle_pass_cpu = (tree_cpu_seconds(wrapper.pid()) - cpu_before) / PASSES;
      idle_pass_git = static_cast<double>(dz.git_starts() - git_before) / PASSES;
      Dazeza::stop(wrapper);
    }

    // No period: the waiting, then 100 message passes.
    auto wrapper = dz.start(0);
    std::this_thread::sleep_for(500ms);  // the first poll settles into its wait
    constexpr double WINDOW_SECS = 5;
    const double wait_before = tree_cpu_seconds(wrapper.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(WINDOW_SECS));
    const double waiting_cpu = tree_cpu_seconds(wrapper.pid()) - wait_before;
    const double idle_cpu_per_hour = waiting_cpu * 3600 / WINDOW_SECS + 12 * idle_pass_cpu;

    constexpr std::size_t MESSAGES = 100;
    const std::size_t git_before = dz.git_starts();
    const std::size_t passes_before = dz.passes_started();
    const auto started = std::chrono::steady_clock::now();
    const kiv::PerchId psyche = kiv::validate_perch_id("alice-psyche").value();
    const kiv::PerchId bob = kiv::validate_perch_id("bob").value();
    for (std::size_t i = 0; i < MESSAGES; ++i) {
      (void)kiv::deliver_to_perch(psyche, bob, fmt::format("message {}", i));
      // Its pass is done once the next one has started.
      if (!wait_until([&] { return dz.passes_started() >= passes_before + i + 1; }, 60s))
        throw std::runtime_error("a message pass did not end:\n" + dz.log().substr(dz.log().size() > 3000 ? dz.log().size() - 3000 : 0));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(elapsed);
    const long peak = vm_hwm_kib(wrapper.pid());
    const double message_pass_git = static_cast<double>(dz.git_starts() - git_before) / MESSAGES;
    Dazeza::stop(wrapper);

    state.counters["idle_cpu_s_per_hour"] = idle_cpu_per_hour;
    state.counters["idle_pass_cpu_ms"] = idle_pass_cpu * 1000;
    state.counters["idle_pass_git"] = idle_pass_git;
    state.counters["message_pass_git"] = message_pass_git;
    state.counters["message_pass_ms"] = elapsed * 1000 / MESSAGES;
    state.counters["peak_rss_mib_100_passes"] = kiv::bench::mib(peak);
    state.counters["claude_runs"] = static_cast<double>(dz.claude_starts());
  }
}
BENCHMARK(BM_WrapperIdleAndMessagePasses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
