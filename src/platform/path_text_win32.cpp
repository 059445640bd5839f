/*
 * Crosses between UTF-8 text and UTF-16 paths through widen and narrow.
 */
#include "platform/path_text.hpp"

#include "platform/handle_win32.hpp"

namespace kiv::platform {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(widen(text)); }

// Here native() is already UTF-16.
std::string utf8_of(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace kiv::platform
