#pragma once
// The version trampoline, a step of the session-start hook. Claude Code
// keeps each installed version of the plugin in a folder of its own beside
// the others, and a session goes on running the hooks of the version it
// started with. When a newer version is installed next to the running
// program, the session's `KIV` and `LIVE` lines are pointed at it, and its
// program file and `hooks.json` are copied into the running version's
// folder, from which Claude Code may go on loading this session's hooks.

#include <string>
#include <string_view>

namespace kiv {

// The environment file's text with every `export KIV=` and `export LIVE=`
// line naming `program`; every other line kept, line ends made line feeds,
// one after the last line.
std::string rewrite_program_lines(std::string_view env_text, std::string_view program);

// Nothing when the program does not run from a version folder or no newer
// usable version is installed; otherwise the move, said on standard error.
void version_trampoline();

}  // namespace kiv
