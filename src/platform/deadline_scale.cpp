/*
 * Reads the test scale from the environment and multiplies deadlines by it, saturating instead of
 * overflowing.
 */
#include "platform/deadline_scale.hpp"

#include <limits>

#include "base/text.hpp"
#include "platform/env.hpp"

namespace kiv::platform {

unsigned deadline_scale() {
  auto text = get_env(DEADLINE_SCALE_ENV);
  if (!text) return 1;
  auto scale = parse_decimal(*text, MAX_DEADLINE_SCALE);
  return scale && *scale > 0 ? static_cast<unsigned>(*scale) : 1;
}

std::chrono::milliseconds scaled_deadline(std::chrono::milliseconds deadline) {
  using Rep = std::chrono::milliseconds::rep;
  const Rep scale = deadline_scale();
  if (deadline.count() <= 0) return deadline;  // already due: stays due
  // Dividing first keeps the check itself from overflowing; a product past the limit becomes the
  // largest representable deadline.
  if (deadline.count() > std::numeric_limits<Rep>::max() / scale) return std::chrono::milliseconds::max();
  return deadline * scale;
}

}  // namespace kiv::platform
