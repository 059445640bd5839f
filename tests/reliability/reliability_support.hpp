#pragma once
// Helpers of the crash, load and hostile-input tests: how much slower the
// build under test runs, database integrity, and reading back what a
// listener printed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kiv::testing {

// How many times slower than the normal build the code under test runs:
// counts are divided and the tests' own waits multiplied by it. A busy
// machine is another matter, which no build knows of: the program's
// deadlines are stretched for it (DEADLINE_SCALE), and no test asserts a
// speed.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int SLOWDOWN = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int SLOWDOWN = 4;
#else
inline constexpr int SLOWDOWN = 1;
#endif
#else
inline constexpr int SLOWDOWN = 1;
#endif

// "ok", or what `PRAGMA integrity_check` (or opening the file) reported.
std::string integrity_of(const std::filesystem::path& database);

// The sender and the unescaped body of a `<EVENT type="msg" ...>` line.
struct PrintedMessage {
  std::string from;
  std::string body;
};
std::optional<PrintedMessage> parse_msg_line(const std::string& line);
// The same for a message printed as `<EVENT-PART ...>` lines, joined; absent
// when the lines are not all the parts, in order, of one msg event.
std::optional<PrintedMessage> join_msg_parts(const std::vector<std::string>& lines);

// Every line the child prints until it ends (its output closes) or the
// deadline passes; a last line without its line feed is left out.
std::vector<std::string> lines_until_exit(BackgroundProcess& child, std::chrono::milliseconds timeout);

}  // namespace kiv::testing
