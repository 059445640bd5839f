/*
 * Picks the announced version: a non-empty override variable wins, else the built-in package
 * version.
 */
#include "hooks/current_version.hpp"

#include "base/package_version.hpp"
#include "platform/env.hpp"

namespace kiv {

std::string current_version() {
  return platform::get_env_nonempty("QOR_OVERRIDE_PKG_VERSION").value_or(std::string(package_version()));
}

}  // namespace kiv
