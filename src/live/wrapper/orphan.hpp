#pragma once
// The orphan check of the wrapper's loop: whether the Self this Dazeza
// serves is gone for good, in which case the loop ends.

#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

// True once the Self is confirmed gone. This build does not look yet: the
// Self always counts as present.
bool check_orphan(WrapperState& state);

}  // namespace kiv::wrapper
