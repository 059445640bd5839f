#include "live/wrapper/cadence.hpp"

namespace kiv::wrapper {

void fire_echo_commune_if_due(WrapperState& state) { (void)state; }

}  // namespace kiv::wrapper
