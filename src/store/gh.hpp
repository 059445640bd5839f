#pragma once
// The one way the program runs `gh`, GitHub's command-line client: a child
// with a deadline that never prompts, whose outputs come back whole.

#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace kiv {

// Deadline of a `gh` command that asks GitHub something.
inline constexpr std::chrono::milliseconds GH_NETWORK_TIMEOUT{30000};

// Runs `gh` with the arguments (no shell), standard input from /dev/null.
// A `gh` that cannot be started (none on PATH) is the error; one that ran
// past its deadline comes back with `timed_out`.
Result<platform::ChildResult, platform::SpawnError> run_gh(const std::vector<std::string>& args,
                                                           std::chrono::milliseconds deadline);

}  // namespace kiv
