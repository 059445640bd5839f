/*
 * Tests the header that frame_message puts above a body, which stays even when the body is empty,
 * and how Psmux::create looks for psmux.exe in the bin folder of an activated test home.
 */
#include "registry/psmux.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"

namespace kiv {
namespace {

TEST(PsmuxTest, FrameMessage) {
  EXPECT_EQ(frame_message("ada", "hello world"), "--- [INCOMING] message from ada ---\nhello world");
  EXPECT_EQ(frame_message("ada", ""), "--- [INCOMING] message from ada ---\n");
}

TEST(PsmuxTest, LookupInTheBinFolder) {
  testing::KivHome home;
  auto env = home.activate();
  auto missing = Psmux::create();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().message, "psmux.exe not found at " + (home.home() / "bin" / "psmux.exe").string());
  EXPECT_TRUE(std::filesystem::is_directory(home.home() / "bin"));
  // A folder under the expected name is enough for create to succeed.
  std::filesystem::create_directories(home.home() / "bin" / "psmux.exe");
  auto found = Psmux::create();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, home.home() / "bin" / "psmux.exe");
}

}  // namespace
}  // namespace kiv
