/*
 * Decides when a stream's next paced write may be made, and moves the bucket's refill instant on
 * after each write.
 */
#include "transport/stream_pacer.hpp"

#include <algorithm>

namespace kiv {

StreamPacer::Instant StreamPacer::next_write() const {
  if (!spent_) return Instant{};
  // Writes at 0 to 7 s leave full_at at 20 s, so this allows the next at 2.5 s, and the gap pushes
  // it to 8 s.
  const Instant token = spent_->full_at - (PACED_BURST_WRITES - 1) * PACED_WRITE_INTERVAL;
  return std::max(token, spent_->last_write + PACED_WRITE_GAP);
}

void StreamPacer::wrote(Instant now) {
  const Instant full_at = spent_ ? std::max(spent_->full_at, now) : now;
  spent_ = Spent{full_at + PACED_WRITE_INTERVAL, now};
}

}  // namespace kiv
