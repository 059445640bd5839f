/*
 * Checks how the scale named by DEADLINE_SCALE_ENV is read and applied: a plain whole number from
 * 1 to 100 is taken, anything else gives 1, and only positive deadlines are multiplied, saturating
 * at the largest millisecond count.
 */
#include "platform/deadline_scale.hpp"

#include <gmock/gmock.h>
#include <optional>
#include <string>

#include "support/harness.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using std::chrono::milliseconds;

const std::string NAME(DEADLINE_SCALE_ENV);

TEST(DeadlineScaleTest, AWholeNumberFromOneToAHundredElseOne) {
  struct Row {
    std::optional<std::string> value;
    unsigned scale;
  };
  // Leading spaces, units, signs, fractions and numbers too long for any integer all fall back to
  // 1.
  const Row rows[] = {
      {std::nullopt, 1}, {"1", 1},   {"10", 10}, {"100", 100}, {"101", 1},  {"0", 1},
      {"", 1},           {" 5", 1},  {"5s", 1},  {"-2", 1},    {"2.5", 1}, {"99999999999999999999999", 1},
  };
  for (const Row& row : rows) {
    ScopedEnv scale(NAME, row.value);
    EXPECT_EQ(deadline_scale(), row.scale) << row.value.value_or("(unset)");
  }
}

TEST(DeadlineScaleTest, StretchesEveryDeadlineThatIsStillAhead) {
  {
    ScopedEnv unset(NAME, std::nullopt);
    EXPECT_EQ(scaled_deadline(500ms), 500ms);  // outside the tests: the program's own
  }
  ScopedEnv scale(NAME, "100");
  EXPECT_EQ(scaled_deadline(500ms), 50s);
  EXPECT_EQ(scaled_deadline(0ms), 0ms);
  EXPECT_EQ(scaled_deadline(-50ms), -50ms);
  const milliseconds most = milliseconds::max();
  // The largest count that survives a multiplication by 100 scales exactly; one more would
  // overflow, so it is clamped.
  EXPECT_EQ(scaled_deadline(milliseconds(most.count() / 100)), milliseconds(most.count() / 100 * 100));
  EXPECT_EQ(scaled_deadline(milliseconds(most.count() / 100 + 1)), most);
  EXPECT_EQ(scaled_deadline(most), most);
}

}  // namespace
}  // namespace kiv::platform
