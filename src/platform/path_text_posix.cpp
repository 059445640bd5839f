#include "platform/path_text.hpp"

namespace kiv::platform {

// A POSIX path is bytes, and so is the program's text: nothing to convert.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string utf8_of(const std::filesystem::path& path) { return path.native(); }

}  // namespace kiv::platform
