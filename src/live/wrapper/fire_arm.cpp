#include "live/wrapper/fire_arm.hpp"

namespace kiv::wrapper {

bool handle_fire_echo_commune_arm(WrapperState& state, std::string_view output) {
  (void)state;
  (void)output;
  return false;
}

}  // namespace kiv::wrapper
