#pragma once
// The wrapper's own program-file handoff: a wrapper hands itself over to a
// newer installed program file, whose successor continues the session.
//
// The state (session, generation, the session's start, the pulse gate) is
// published in wrapper-state.json first, so that the successor takes over
// the session without a new `claude` call; the successor is started
// detached with the same arguments and QOR_WRAPPER_HANDOFF=1; the pid file
// is replaced to name it; then this process ends with status 0 without its
// clean-up, leaving the Dazeza's perch online for the successor.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

// The successor's six arguments: "_psyche-wrapper", the Self id, the period,
// the generation, the session name and "1" or "0" for the pulse gate.
std::vector<std::string> successor_args(const WrapperState& state);

// Publishes the state, starts the successor and points the pid file at it.
// True when the successor runs: the caller ends the process with status 0,
// without clean-up. False (logged) when it could not be started; the state
// file stays and the next pass tries again.
bool perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target);

}  // namespace kiv::wrapper
