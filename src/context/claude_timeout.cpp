#include "context/claude_timeout.hpp"

#include <cstdint>

#include "base/text.hpp"
#include "platform/env.hpp"

namespace kiv {

std::chrono::seconds claude_timeout(std::chrono::seconds default_timeout) {
  auto text = platform::get_env(CLAUDE_TIMEOUT_ENV);
  if (!text) return default_timeout;
  // Zero would stop every run before it began: it is no limit anyone means.
  auto secs = parse_decimal(*text, static_cast<std::uint64_t>(MAX_CLAUDE_TIMEOUT.count()));
  if (!secs || *secs == 0) return default_timeout;
  return std::chrono::seconds(static_cast<std::int64_t>(*secs));
}

}  // namespace kiv
