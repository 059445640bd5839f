/*
 * Tests for_each_index, which calls a function once per index and may spread the calls over
 * threads, and worth_threads, which picks a thread count; they check coverage, short runs and
 * errors.
 */
#include "platform/parallel.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kiv::platform {
namespace {

TEST(ForEachIndexTest, CallsEveryIndexExactlyOnce) {
  // Zero threads is among the counts, and each of the 1000 slots must end with exactly one call.
  for (std::size_t threads : {0u, 1u, 4u, 64u}) {
    std::vector<std::atomic<int>> calls(1000);
    for_each_index(calls.size(), threads, [&](std::size_t i) { calls[i].fetch_add(1); });
    for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].load(), 1) << i << " on " << threads;
  }
  // With no indices the function must never run, whatever the thread count.
  for_each_index(0, 4, [](std::size_t) { FAIL() << "no work, no call"; });
}

TEST(ForEachIndexTest, ShortRunsStayOnTheCallingThread) {
  std::set<std::thread::id> seen;
  for_each_index(50, 1, [&](std::size_t) { seen.insert(std::this_thread::get_id()); });
  EXPECT_THAT(seen, ::testing::ElementsAre(std::this_thread::get_id()));
  // The results shown stay between one and the last argument; a last argument of zero still gives
  // one.
  EXPECT_EQ(worth_threads(3, 15, 8), 1u);
  EXPECT_GE(worth_threads(1000, 70, 8), 1u);
  EXPECT_LE(worth_threads(1000, 70, 8), 8u);
  EXPECT_EQ(worth_threads(1000, 70, 0), 1u);
}

TEST(ForEachIndexTest, AThrownErrorReachesTheCallerAfterTheOthersEnd) {
  std::atomic<int> running{0};
  EXPECT_THROW(for_each_index(500, 4,
                              [&](std::size_t i) {
                                running.fetch_add(1);
                                const bool fail = i == 7;
                                running.fetch_sub(1);
                                if (fail) throw std::runtime_error("seven");
                              }),
               std::runtime_error);
  // Zero here means no call was still inside the function when the exception reached the caller.
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace kiv::platform
