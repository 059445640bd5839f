#pragma once
// The program's command line as the program's text. Its words are UTF-8
// inside the program, as every text is (platform/path_text.hpp): on POSIX
// they are argv's bytes as they came; on Windows argv holds them in the ANSI
// code page, in which a character outside it is lost, so they are taken
// from the system's own UTF-16 command line.

#include <string>
#include <vector>

namespace kiv::platform {

// The words of the command line, the program's name first, in UTF-8; `argc`
// and `argv` are main's. Where the system's command line cannot be had,
// argv's words as they are.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace kiv::platform
