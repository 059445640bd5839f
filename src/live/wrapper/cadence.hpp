#pragma once
// The echo-commune cadence gate of the wrapper's loop: an echo commune of
// the Self's recent conversation, fired when the Self has gone idle and the
// last one is old enough.

#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

// Fires the echo commune when one is due, never waiting for it. This build
// finds none due.
void fire_echo_commune_if_due(WrapperState& state);

}  // namespace kiv::wrapper
