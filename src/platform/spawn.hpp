#pragma once
// Process helpers of the whole program: liveness by pid, the nearest
// `claude` ancestor, termination, and the captured child run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace kiv {

// The nearest ancestor (at most 10 steps up) whose program name begins with
// "claude", any letter case; else the immediate parent; absent when the
// process table does not show ours.
std::optional<std::uint32_t> get_parent_pid();

// The walk of get_parent_pid from `start` over any process table: `lookup`
// gives one entry, or nothing when the table has no such process.
using ProcessLookup = platform::ProcessLookup;
std::optional<std::uint32_t> nearest_claude_ancestor(platform::Pid start, const ProcessLookup& lookup);

// Never true for 0 or a pid above 2147483647.
bool is_process_alive(std::uint32_t pid);

// Asks the process to end and forces it shortly after; does nothing for a pid
// that is gone or does not name a single process. For a child the caller
// started itself: a pid read from a file goes to platform::stop_own_process,
// which makes sure it still names the program's own process.
void terminate_pid(std::uint32_t pid);

// Marks a child command as windowless (no console window on systems that
// open one); returns the command for chaining.
platform::ChildSpec& set_no_window(platform::ChildSpec& command);

struct CapturedOutput {
  int exit_code = -1;  // -1 when the system gives no exit code
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Default deadline of a captured run whose caller names none.
inline constexpr std::chrono::minutes CAPTURE_DEFAULT_TIMEOUT{30};

// Runs `program` to its end with no standard input, inheriting only its
// output pipes. An empty `env` keeps our environment; a non-empty one is the
// child's whole environment. Fails with one of the fixed start-up messages.
Result<CapturedOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const platform::EnvList& env,
    std::chrono::milliseconds timeout = CAPTURE_DEFAULT_TIMEOUT);

// The fixed message of a failed start.
std::string spawn_error_text(const platform::SpawnError& error);
// The system's reason for a failed start: "No such file or directory".
std::string spawn_error_reason(const platform::SpawnError& error);
// The fixed message with the system's reason: "CreateProcessW failed (No
// such file or directory)".
std::string spawn_error_detail(const platform::SpawnError& error);

}  // namespace kiv
