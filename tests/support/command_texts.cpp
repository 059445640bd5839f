/*
 * Pulls from a command text the calls that begin with the kiv program variables: first every
 * single-line backtick span, then the first line of each fenced block, and drops the rest.
 * command_words then cuts one call down to its leading command words.
 */
#include "support/command_texts.hpp"

#include <regex>
#include <sstream>

namespace kiv::testing {

std::vector<std::string> kiv_calls(std::string_view text) {
  const std::string whole(text);
  std::vector<std::string> lines;
  static const std::regex span("`([^`\n]+)`");
  for (auto it = std::sregex_iterator(whole.begin(), whole.end(), span); it != std::sregex_iterator(); ++it)
    lines.push_back((*it)[1]);
  std::istringstream in(whole);
  // fenced flips on each ``` line, and first is true only for the line just after an opening
  // fence, so each block gives only its first line.
  bool fenced = false, first = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      first = fenced;
      continue;
    }
    if (fenced && first) lines.push_back(line);
    first = false;
  }
  std::erase_if(lines, [](const std::string& line) {
    for (std::string_view program : {"\"$KIV\" ", "\"$LIVE\" ", "$KIV ", "$LIVE "})
      if (line.starts_with(program)) return false;
    return true;
  });
  return lines;
}

std::string command_words(std::string_view call) {
  std::string command;
  std::istringstream in{std::string(call)};
  bool first = true;
  for (std::string word; in >> word; first = false) {
    // The first word is always kept, even when it looks like an option; "\"$KIV\" live start <id>"
    // stops at <id>.
    if (!first && (word.starts_with('<') || word.starts_with('-') || word.find("$(") != std::string::npos)) break;
    if (!command.empty()) command += ' ';
    command += word;
  }
  return command;
}

}  // namespace kiv::testing
