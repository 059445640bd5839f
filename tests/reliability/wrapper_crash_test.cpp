// The Dazeza wrapper killed outright (SIGKILL) at random moments while
// numbered messages reach its Dazeza, and started again each time, through
// the real binary with the fake `claude`. Every message reaches the
// standard input of some `claude` run, and no child of a killed wrapper (its
// inner poll, its `claude` run) outlives it.
//
// A message stays pending in the Dazeza's spool until the wrapper's pass
// that took it is done, so the wrapper that follows a killed one takes the
// message again: delivery is at least once, and only a message whose turn
// the kill cut short comes twice.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <random>
#include <thread>

#include "platform/env.hpp"
#include "reliability/reliability_support.hpp"
#include "support/wrapper_support.hpp"
#include "transport/delivery.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SLOWDOWN;
using testing::wait_until;

constexpr int MESSAGES = 24 / SLOWDOWN;

std::uint64_t choose_seed() {
  if (auto given = platform::get_env("KIV_CRASH_SEED")) return std::stoull(*given);
  return std::random_device{}();
}

// A `claude` run of this test's fake still running: the script, run by its
// interpreter, with the fake's folder in its environment.
bool fake_claude_running(const fs::path& fake_dir) {
  const std::string script = (testing::FakeClaude::bin_dir() / "claude").string();
  const std::string marker = "FAKE_CLAUDE_DIR=" + fake_dir.string();
  for (platform::Pid pid : testing::processes_running({script})) {
    std::string environ;
    try {
      environ = testing::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
    } catch (...) {
      continue;
    }
    for (size_t at = 0; at < environ.size();) {
      const size_t end = environ.find('\0', at);
      if (environ.compare(at, end == std::string::npos ? std::string::npos : end - at, marker) == 0) return true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return false;
}

TEST(WrapperCrashTest, AWrapperKilledAtRandomLosesNoMessageAndLeavesNoChild) {
  const std::uint64_t seed = choose_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KIV_CRASH_SEED=" + std::to_string(seed) + " repeats it)");
  std::printf("wrapper crash seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  testing::DazezaHome dz("wrapcrash");
  const std::vector<std::string> poll_args = {"poll", dz.psyche()};

  int sent = 0, kills = 0;
  while (sent < MESSAGES) {
    auto wrapper = dz.start({.period = 0});
    const int burst = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int i = 0; i < burst && sent < MESSAGES; ++i, ++sent)
      ASSERT_TRUE(dz.send("bob", fmt::format("numbered message {:03}", sent)));
    // Somewhere in the start, a poll, a turn or the routing after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    wrapper->send_kill();
    ASSERT_TRUE(wrapper->wait());
    ++kills;
    EXPECT_TRUE(wait_until([&] { return testing::processes_running(poll_args).empty(); }, 10s * SLOWDOWN))
        << "a poll outlived its wrapper";
    EXPECT_TRUE(wait_until([&] { return !fake_claude_running(dz.fake().dir()); }, 10s * SLOWDOWN))
        << "a claude run outlived its wrapper";
    // A killed wrapper cleans nothing up; `live start` would register the
    // perch afresh.
    dz.register_dazeza();
  }

  auto last = dz.start({.period = 0});
  std::set<int> reached;
  const bool all = wait_until([&] {
    reached.clear();
    for (const testing::FakeCall& call : dz.fake().calls())
      for (int n = 0; n < MESSAGES; ++n)
        if (call.stdin_text.find(fmt::format("numbered message {:03}", n)) != std::string::npos) reached.insert(n);
    return static_cast<int>(reached.size()) == MESSAGES;
  }, 180s * SLOWDOWN);
  EXPECT_TRUE(all) << reached.size() << " of " << MESSAGES << " messages reached claude";
  EXPECT_TRUE(wait_until([&] { return dz.pending(dz.perch()).empty(); }, 60s * SLOWDOWN));
  // Every message may have been handled before this wrapper began: the
  // request goes only once it can be caught.
  ASSERT_TRUE(last->catches_terminate());
  last->send_terminate();
  EXPECT_EQ(last->wait(20s), 0);
  std::printf("%d messages, %d wrappers killed, %zu claude runs\n", MESSAGES, kills, dz.fake().calls().size());
}

}  // namespace
}  // namespace kiv
