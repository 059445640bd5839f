#pragma once
// The FIRE_ECHO_COMMUNE_NOW arm of the wrapper's loop: the control message
// that asks for an echo commune of the Self's ended conversation at once.

#include <string_view>

#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

// True when the poll's output was the control message and has been dealt
// with; it then never reaches the Dazeza. This build takes no output for
// one: every text goes on to the arms after it.
bool handle_fire_echo_commune_arm(WrapperState& state, std::string_view output);

}  // namespace kiv::wrapper
