#pragma once
// Helpers of the crash, load and hostile-input tests: how much slower the
// build under test runs, database integrity, and reading back what a
// listener printed.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kiv::testing {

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

// The messages a stream's reader gets from the lines a listener printed:
// a msg line is one message, and the parts of a cut one, which may come
// between other lines, are one message once all of them have come.
class StreamMessages {
 public:
  // Takes the next line; the message it completes, if any. A line that is
  // neither is kept as it is, as a message without a sender.
  std::optional<PrintedMessage> take(const std::string& line);
  // The chunk ids some of whose parts have not come.
  std::size_t unfinished() const { return parts_.size(); }

 private:
  std::map<std::string, std::vector<std::string>> parts_;  // by chunk id, in order
};

// Every line the child prints until it ends (its output closes) or the
// deadline passes; a last line without its line feed is left out.
std::vector<std::string> lines_until_exit(BackgroundProcess& child, std::chrono::milliseconds timeout);

}  // namespace kiv::testing
