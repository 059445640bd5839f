#pragma once
// The version this program announces to the user, which a test may
// override.

#include <string>

#include "base/version.hpp"

namespace kiv {

// QOR_OVERRIDE_PKG_VERSION when set and not empty (taken unchecked), else
// the version this program is (`package_version`).
std::string current_version();

}  // namespace kiv
