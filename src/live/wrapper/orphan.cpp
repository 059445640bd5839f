#include "live/wrapper/orphan.hpp"

namespace kiv::wrapper {

bool check_orphan(WrapperState& state) {
  (void)state;
  return false;
}

}  // namespace kiv::wrapper
