// The message road under load, through the real binary.
#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "common/inbox.hpp"
#include "common/kivery.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "platform/env.hpp"
#include "reliability/reliability_support.hpp"
#include "support/harness.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::SLOWDOWN;


// Senders that meet at a perch with no spool yet all find the file being
// created and switched to WAL by another; each of them must still store its
// message (SQLite refuses some of them that lock without waiting).
TEST(CrashLoadTest, FirstSendsToAFreshPerchAllStore) {
  testing::KivHome home;
  auto env = home.activate();
  constexpr int ROUNDS = 32 / SLOWDOWN;
  constexpr int AT_ONCE = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string perch = "fresh" + std::to_string(round);
    std::vector<testing::RunResult> results(AT_ONCE);
    std::vector<std::thread> senders;
    for (int k = 0; k < AT_ONCE; ++k)
      senders.emplace_back([&, k] {
        results[k] = home.run({"send", perch, "s" + std::to_string(k)}, {.stdin_data = "hi", .timeout = 60s});
      });
    for (auto& t : senders) t.join();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << perch << ": " << r.err;
    EXPECT_EQ(pending_count_at(kivery_dir() / perch).value(), AT_ONCE) << perch;
  }
}

}  // namespace
}  // namespace kiv
