#include "live/wrapper/file_drop_arm.hpp"

namespace kiv::wrapper {

FileDropOutcome handle_file_drop_arm(WrapperState& state, std::string_view output) {
  (void)state;
  (void)output;
  return FileDropOutcome::Miss;
}

}  // namespace kiv::wrapper
