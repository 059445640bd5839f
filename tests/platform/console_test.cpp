/*
 * Checks that warnings and status lines go to standard error wrapped in terminal colour codes,
 * leaving standard output empty, and that tracing turns on for any set value of QOR_TRACE except
 * the empty string and exactly "0".
 */
#include "platform/console.hpp"

#include <gmock/gmock.h>

#include "platform/trace.hpp"
#include "support/harness.hpp"

namespace kiv {
namespace {

TEST(OutputTest, WarnAndStatusGoToStandardErrorColoured) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  kiv_warn("disk low");
  kiv_status("\xE2\x9C\x96", "CLEANED:ada");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\x1b[31m\xE2\x9A\xA0 disk low\x1b[0m\n\x1b[36m\xE2\x9C\x96 CLEANED:ada\x1b[0m\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(TraceTest, EnabledUnlessUnsetEmptyOrZero) {
  struct Row {
    std::optional<std::string> value;
    bool enabled;
  };
  // Only an exact "0" turns tracing off: "00", " 0" and even "false" count as on.
  const Row rows[] = {{"1", true},  {"yes", true},        {"false", true}, {"00", true},
                      {" 0", true}, {std::nullopt, false}, {"", false},     {"0", false}};
  for (const Row& row : rows) {
    testing::ScopedEnv env("QOR_TRACE", row.value);
    EXPECT_EQ(trace::enabled(), row.enabled) << row.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace kiv
