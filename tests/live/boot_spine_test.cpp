/*
 * Tests parse_spine_ids, which splits a spine and touch id pair into the Self's four ids. It also
 * tests the live boot-spine command, which refuses ids that are no Self's and Selves without a
 * recorded wrapper.
 */
#include "live/boot_spine.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"
#include "support/ids.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(SpineIdsTest, OnlyTheSpineAndTouchOfOneSelfPass) {
  auto ids = parse_spine_ids("ada-spine", "ada-touch");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->self, "ada");
  EXPECT_EQ(ids->psyche, "ada-psyche");
  EXPECT_EQ(ids->spine, "ada-spine");
  EXPECT_EQ(ids->touch, "ada-touch");
  // Refused: ids of two different Selves, swapped or unsuffixed ids, an empty Self, path
  // characters, a psyche or worker as the Self, and a 65-character Self.
  const std::pair<std::string, std::string> refused[] = {
      {"ada-spine", "bob-touch"},       {"ada", "ada-touch"},         {"-spine", "-touch"},
      {"ada-touch", "ada-spine"},       {"../ada-spine", "../ada-touch"}, {"a/b-spine", "a/b-touch"},
      {"ada-psyche-spine", "ada-psyche-touch"}, {"ada-w1-spine", "ada-w1-touch"},
      {std::string(65, 'a') + "-spine", std::string(65, 'a') + "-touch"},
  };
  for (const auto& [spine, touch] : refused) EXPECT_FALSE(parse_spine_ids(spine, touch)) << spine << " " << touch;
}

// The command through the binary: nothing is made for an id that is no
// Self's, and no spine starts for an agent without a wrapper.
TEST(BootSpineCommandTest, RefusesAnIdThatIsNoSelfsAndAnAgentThatIsNotLive) {
  testing::KivHome home;
  for (const std::string id : {"", "../x", "a b", "alice-psyche", "alice-w1", "alice-spine", "alice-touch"}) {
    auto r = home.run({"live", "boot-spine", id});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.err, "INVALID_ID:" + id + "\n");
  }
  // Refusal comes before anything is made: no status, kivery or logs_latest folder exists
  // afterward.
  EXPECT_FALSE(fs::exists(home.home() / "status"));
  EXPECT_FALSE(fs::exists(home.home() / "kivery"));
  EXPECT_FALSE(fs::exists(home.home() / "logs_latest"));

  // A valid Self with no wrapper recorded gets no spine pid file or perch.
  auto r = home.run({"live", "boot-spine", "alice"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kiv live boot-spine: alice has no Dazeza wrapper recorded; start the live agent first with "
                   "`live start alice`\n");
  EXPECT_FALSE(fs::exists(home.home() / "status" / ".spine-alice.pid"));
  EXPECT_FALSE(fs::exists(home.home() / "kivery" / "alice-spine"));
}

}  // namespace
}  // namespace kiv
