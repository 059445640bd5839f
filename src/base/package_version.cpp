/*
 * Gives the text of the KIV_VERSION macro as the program's package version.
 */
#include "base/package_version.hpp"

namespace kiv {

std::string_view package_version() { return KIV_VERSION; }

}  // namespace kiv
