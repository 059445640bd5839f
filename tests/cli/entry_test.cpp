#include <gmock/gmock.h>

#include "support/harness.hpp"

namespace kiv {
namespace {

using ::testing::HasSubstr;

TEST(EntryTest, VersionAndHelp) {
  testing::KivHome home;
  auto version = home.run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, HasSubstr("1.11.24"));
  auto help = home.run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("Darozuv kiv messaging for Claude Code"));
}

}  // namespace
}  // namespace kiv
