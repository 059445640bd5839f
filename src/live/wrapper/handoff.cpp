#include "live/wrapper/handoff.hpp"

namespace kiv::wrapper {

std::optional<std::filesystem::path> wrapper_handoff_target(const WrapperState& state) {
  (void)state;
  return std::nullopt;
}

void perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target) {
  (void)state;
  (void)target;
}

}  // namespace kiv::wrapper
