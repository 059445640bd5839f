#pragma once
// The kiv calls that the plugin's slash commands (plugin/commands/*.md) ask
// Claude to run: the code spans of a command text, and the first line of
// its code blocks, that begin with the program's variables.

#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

// The calls of one command text, in the order they stand, as written.
std::vector<std::string> kiv_calls(std::string_view text);

// The words of a call that name the command, as written: those before its
// first argument, option, placeholder or here-document ("\"$KIV\" live
// start" of "\"$KIV\" live start <id>").
std::string command_words(std::string_view call);

}  // namespace kiv::testing
