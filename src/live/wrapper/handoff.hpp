#pragma once
// The wrapper's own program-file handoff: a wrapper hands itself over to a
// newer installed program file, whose successor continues the session.

#include <filesystem>
#include <optional>

#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

// The program file to hand over to. This build hands over to none: a poll
// that defers a pending handoff to the wrapper is answered by going on.
std::optional<std::filesystem::path> wrapper_handoff_target(const WrapperState& state);

// Starts the successor and ends this process; returns when the successor
// did not start. This build starts none.
void perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target);

}  // namespace kiv::wrapper
