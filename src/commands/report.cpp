/*
 * Writes a command's refusal or failure as one line on standard error and returns exit status 1
 * for the caller to pass on.
 */
#include "commands/report.hpp"

#include <cstdio>
#include <string>

#include "base/text.hpp"

namespace kiv {

int command_error(std::string_view command, std::string_view text) {
  const std::string line = "kiv " + std::string(command) + ": " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

int error_line(std::string_view text) {
  // Going through printable keeps a control character in the text from splitting the one line.
  const std::string line = printable(text) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace kiv
