/*
 * Checks that current_version returns QOR_OVERRIDE_PKG_VERSION when it is set and not empty, and
 * the built-in version when it is empty or unset.
 */
#include "hooks/current_version.hpp"

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace kiv {
namespace {

TEST(CurrentVersionTest, TheCurrentVersionMayBeOverridden) {
  {
    testing::ScopedEnv override("QOR_OVERRIDE_PKG_VERSION", "1.99.99");
    EXPECT_EQ(current_version(), "1.99.99");
  }
  testing::ScopedEnv empty("QOR_OVERRIDE_PKG_VERSION", "");
  EXPECT_EQ(current_version(), "1.11.24");
  testing::ScopedEnv unset("QOR_OVERRIDE_PKG_VERSION", std::nullopt);
  EXPECT_EQ(current_version(), "1.11.24");
}

}  // namespace
}  // namespace kiv
