#include "transport/stream_pacer.hpp"

#include <algorithm>

namespace kiv {

StreamPacer::Instant StreamPacer::next_write() const {
  if (!full_at_ || !last_write_) return Instant{};
  const Instant token = *full_at_ - (PACED_BURST_WRITES - 1) * PACED_WRITE_INTERVAL;
  return std::max(token, *last_write_ + PACED_WRITE_GAP);
}

void StreamPacer::wrote(Instant now) {
  full_at_ = std::max(full_at_.value_or(now), now) + PACED_WRITE_INTERVAL;
  last_write_ = now;
}

}  // namespace kiv
