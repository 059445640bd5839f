/*
 * Tracing is on when QOR_TRACE is set, not empty, not "0" and valid UTF-8.
 */
#include "platform/trace.hpp"

#include "base/text.hpp"
#include "platform/env.hpp"

namespace kiv::trace {

bool enabled() {
  auto v = platform::get_env("QOR_TRACE");
  return v && !v->empty() && *v != "0" && is_valid_utf8(*v);
}

}  // namespace kiv::trace
