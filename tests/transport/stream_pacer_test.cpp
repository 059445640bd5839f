#include "transport/stream_pacer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Instant = StreamPacer::Instant;

// The host's budget as measured: a bucket of MONITOR_BURST_EVENTS events,
// refilled one event per MONITOR_EVENT_INTERVAL; an event that finds it
// empty is dropped. Writes closer together than MONITOR_BATCH_WINDOW would
// make one event; the test checks that none are.
class MonitorBudget {
 public:
  explicit MonitorBudget(Instant start) : last_(start) {}
  // False when the event is dropped.
  bool event(Instant at) {
    const double refilled = std::chrono::duration<double>(at - last_) / MONITOR_EVENT_INTERVAL;
    tokens_ = std::min<double>(MONITOR_BURST_EVENTS, tokens_ + refilled);
    last_ = at;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  double tokens() const { return tokens_; }

 private:
  double tokens_ = MONITOR_BURST_EVENTS;
  Instant last_;
};

// Writes made as soon as the pacer allows, each held up by up to `late`
// (a busy machine), with a stretch of `idle` after every `every` writes.
struct Writer {
  std::chrono::milliseconds late;
  std::chrono::milliseconds idle;
  int every;
};

TEST(StreamPacerTest, WritesAsSoonAsAllowedNeverSpendTheHostsBudgetHoweverLongTheStreamRuns) {
  const Writer runs[] = {{0ms, 0ms, 1},   {300ms, 0ms, 1},  {2700ms, 0ms, 1},
                         {0ms, 9s, 13},  {150ms, 30s, 40}, {0ms, 1500ms, 3}};
  for (const Writer& run : runs) {
    SCOPED_TRACE(testing::Message() << "late " << run.late.count() << " ms, idle " << run.idle.count() << " ms");
    std::mt19937 random(7);
    std::uniform_int_distribution<int> lateness(0, static_cast<int>(run.late.count()));
    StreamPacer pacer;
    Instant now{};
    MonitorBudget host(now);
    std::optional<Instant> previous;
    double lowest = MONITOR_BURST_EVENTS;
    for (int n = 0; n < 5000; ++n) {
      now = std::max(now, pacer.next_write()) + std::chrono::milliseconds(lateness(random));
      ASSERT_TRUE(pacer.may_write(now));
      if (previous) {
        ASSERT_GE(now - *previous, PACED_WRITE_GAP) << "write " << n;
      }
      ASSERT_TRUE(host.event(now)) << "write " << n << " dropped";
      lowest = std::min(lowest, host.tokens());
      pacer.wrote(now);
      previous = now;
      if ((n + 1) % run.every == 0) now += run.idle;
    }
    // A clear margin: the host never had fewer than this left.
    EXPECT_GE(lowest, MONITOR_BURST_EVENTS - PACED_BURST_WRITES - 1);
  }
}

TEST(StreamPacerTest, WritesGoAGapApartWhileTheBucketHoldsThenOnePerIntervalAndAnIdleStretchRefillsIt) {
  StreamPacer pacer;
  std::vector<Instant> writes;
  Instant now{};
  for (int n = 0; n < 40; ++n) {
    now = std::max(now, pacer.next_write());
    pacer.wrote(now);
    writes.push_back(now);
  }
  for (int n = 1; n < PACED_BURST_WRITES; ++n) EXPECT_EQ(writes[n] - writes[n - 1], PACED_WRITE_GAP) << n;
  EXPECT_EQ(writes[39] - writes[38], PACED_WRITE_INTERVAL);
  // In any stretch, no more writes than the bucket and its refills within it.
  for (std::size_t i = 0; i < writes.size(); ++i)
    for (std::size_t j = i; j < writes.size(); ++j)
      EXPECT_LE(static_cast<double>(j - i + 1),
                PACED_BURST_WRITES + std::chrono::duration<double>(writes[j] - writes[i]) / PACED_WRITE_INTERVAL)
          << i << ".." << j;

  // Left alone for the bucket's worth of intervals, it holds a whole bucket.
  now += PACED_BURST_WRITES * PACED_WRITE_INTERVAL;
  for (int n = 0; n < PACED_BURST_WRITES; ++n, now += PACED_WRITE_GAP) {
    EXPECT_TRUE(pacer.may_write(now)) << n;
    if (n > 0) {
      EXPECT_FALSE(pacer.may_write(now - 1ms)) << n;
    }
    pacer.wrote(now);
  }
}

}  // namespace
}  // namespace kiv
