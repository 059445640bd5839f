/*
 * Checks the poll child's pure helpers: choosing the pulse period, the wait for one poll, the
 * command line for one psyche poll, and reading held row ids from the poll's output.
 */
#include "live/wrapper/poll_child.hpp"

#include <gmock/gmock.h>

#include "support/ids.hpp"

namespace kiv::wrapper {
namespace {

using ::testing::ElementsAre;

TEST(SelectPulsePeriodTest, TheOverrideServesOnePoll) {
  std::optional<std::uint64_t> override_secs = 120;
  // A set override is used once and cleared through the reference, so later calls fall back to the
  // given period. A period of 0 comes back unchanged.
  EXPECT_EQ(select_pulse_period(override_secs, 1200), 120u);
  EXPECT_EQ(override_secs, std::nullopt);
  EXPECT_EQ(select_pulse_period(override_secs, 1200), 1200u);
  EXPECT_EQ(select_pulse_period(override_secs, 1200), 1200u);
  EXPECT_EQ(select_pulse_period(override_secs, 0), 0u);
  EXPECT_EQ(override_secs, std::nullopt);
}

TEST(PollWaitTest, WithoutAnIntervalThePollWaitsTheMaintenanceInterval) {
  // An interval of 0 means no pulses, so the poll waits MAINTENANCE_PULSE_SECS instead.
  EXPECT_EQ(poll_wait_secs(0), MAINTENANCE_PULSE_SECS);
  EXPECT_EQ(poll_wait_secs(1), 1u);
  EXPECT_EQ(poll_wait_secs(1200), 1200u);
}

TEST(PollArgumentsTest, NineItemsWhateverTheInterval) {
  struct Case {
    std::uint64_t interval;
    std::string seconds;
  };
  // An interval of 0 is written as "300". Every other interval is written as given, and the list
  // always has nine items.
  for (const Case& c : std::vector<Case>{{1200, "1200"}, {60, "60"}, {0, "300"}, {1, "1"}}) {
    EXPECT_THAT(poll_arguments(testing::perch_id("alice-psyche"), testing::agent_id("alice"), c.interval),
                ElementsAre("poll", "alice-psyche", "listen", "--psyche", "--parent", "alice", "--pulse-interval",
                            c.seconds, "--once"))
        << c.interval;
  }
}

TEST(HeldRowsTest, OnlyWholeTagLinesCount) {
  // Only whole lines of the form HELD_ROW:digits count. Colour codes on other lines, a trailing
  // \r, and a last line without a newline do not stop a match.
  EXPECT_THAT(parse_held_rows("HELD_ROW:12\n"), ElementsAre(12));
  EXPECT_THAT(parse_held_rows("\x1b[36mstatus\x1b[0m\nHELD_ROW:7\r\nHELD_ROW:9"), ElementsAre(7, 9));
  // Text before the tag, no digits, a sign, trailing characters, and a 20-digit number too large
  // for the row id all yield no row.
  EXPECT_THAT(parse_held_rows("x HELD_ROW:3\nHELD_ROW:\nHELD_ROW:-4\nHELD_ROW:5x\nHELD_ROW:99999999999999999999"),
              ElementsAre());
}

}  // namespace
}  // namespace kiv::wrapper
