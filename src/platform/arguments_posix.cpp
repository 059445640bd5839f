/*
 * On POSIX the words are argv's bytes unchanged, copied in order, the program's name first.
 */
#include "platform/arguments.hpp"

namespace kiv::platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace kiv::platform
