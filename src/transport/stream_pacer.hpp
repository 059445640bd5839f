#pragma once
// The pace at which a listener writes to a stream that a host passes on
// under a budget, and that budget.
//
// A live Self's listener runs under Claude Code's Monitor, which turns what
// the listener writes into events of the session. Measured with Claude Code
// 2.1.346 (the end-to-end stage's MonitorBudget scenario measures it again):
//   - what the command writes within 200 ms of a batch's first byte is one
//     event;
//   - a line is cut at 500 characters, and an event's text at 3,000, each
//     ending "...(truncated)", with nothing to say how much was cut;
//   - 10 events pass at once, then one more every 2 s; an event past that
//     allowance is dropped whole ("[N events suppressed ...]");
//   - once one event has been dropped, another drop some 30 s later with no
//     quiet stretch in between stops the watch and kills the command
//     ("[Monitor stopped — too much output ...]"), even at a rate that
//     drops one event in forty.
// Only what goes to standard output counts; standard error is no event.
//
// So a stream is written in writes that never spend the budget: lines that
// come while the listener waits for its next write are gathered into it,
// and no line is ever cut or dropped by the host. A line longer than the
// host passes whole never goes to it. The writes are paced as
// a bucket of PACED_BURST_WRITES refilled one write per
// PACED_WRITE_INTERVAL: in any stretch of time the listener writes fewer
// events than the host passes on, with room to spare for a host or a
// listener held up by a busy machine. A host held up for longer than the
// pace would read every write made meanwhile as one event: so where the
// listener can tell, a write also waits until the host has read the one
// before it, and one event never holds more than two writes.

#include <chrono>
#include <cstddef>
#include <optional>

namespace kiv {

inline constexpr std::chrono::milliseconds MONITOR_BATCH_WINDOW{200};
inline constexpr std::size_t MONITOR_LINE_CHARS = 500;
inline constexpr std::size_t MONITOR_EVENT_CHARS = 3000;
inline constexpr int MONITOR_BURST_EVENTS = 10;
inline constexpr std::chrono::milliseconds MONITOR_EVENT_INTERVAL{2000};

inline constexpr int PACED_BURST_WRITES = 8;
inline constexpr std::chrono::milliseconds PACED_WRITE_INTERVAL{2500};
// Writes this far apart are never taken for one batch, even by a host that
// reads late, and what comes meanwhile is gathered into the next one.
inline constexpr std::chrono::milliseconds PACED_WRITE_GAP{1000};
// The most bytes of whole lines one write holds: well under an event's
// limit (a text never has more characters than bytes), so that even two
// writes that a held-up host reads as one event pass whole.
inline constexpr std::size_t PACED_WRITE_BYTES = 1400;

static_assert(PACED_BURST_WRITES < MONITOR_BURST_EVENTS);
static_assert(PACED_WRITE_INTERVAL > MONITOR_EVENT_INTERVAL);
static_assert(PACED_WRITE_GAP >= 5 * MONITOR_BATCH_WINDOW);
static_assert(2 * PACED_WRITE_BYTES < MONITOR_EVENT_CHARS);

// When a stream's next write may be made, given the writes made so far: at
// most PACED_BURST_WRITES at once, then one per PACED_WRITE_INTERVAL, never
// two within PACED_WRITE_GAP. Times are the caller's, so that the pace is a
// function of them alone.
class StreamPacer {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // The first instant at which a write may be made (the clock's start when
  // no write has been made yet).
  Instant next_write() const;
  bool may_write(Instant now) const { return now >= next_write(); }
  // A write was made at `now`.
  void wrote(Instant now);

 private:
  // Absent before the first write. The bucket as the instant at which it is
  // full again: each write moves it an interval on from now or from where
  // it stood, whichever is later. A write may be made once it lies no more
  // than the bucket's worth of intervals less one ahead.
  struct Spent {
    Instant full_at;
    Instant last_write;
  };
  std::optional<Spent> spent_;
};

}  // namespace kiv
