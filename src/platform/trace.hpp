#pragma once
// The tracing switch: QOR_TRACE set, not empty and not "0".

namespace kiv::trace {

// Read at every call, so a change made by the process shows at once.
bool enabled();

}  // namespace kiv::trace
