#include "platform/arguments.hpp"

#include <windows.h>

#include <cstdint>

#include "platform/handle_win32.hpp"

namespace kiv::platform {

// The command line in UTF-16, split as the C library splits it for argv,
// each word then in UTF-8: argv itself holds the ANSI code page's text.
std::vector<std::string> program_arguments(int, char**) { return split_command_line(::GetCommandLineW(), SIZE_MAX); }

}  // namespace kiv::platform
