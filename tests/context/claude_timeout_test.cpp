/*
 * Checks that claude_timeout takes the seconds from the CLAUDE_TIMEOUT_ENV variable only when it
 * is a plain positive whole number up to 31536000. Otherwise it returns the default it was given.
 */
#include "context/claude_timeout.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(ClaudeTimeoutTest, TheVariableReplacesTheDefaultOnlyWithWholeSeconds) {
  const std::pair<std::optional<std::string>, std::chrono::seconds> rows[] = {
      {std::nullopt, 300s}, {"2", 2s},     {"86400", 86400s}, {"", 300s},    {"0", 300s},
      {"-5", 300s},         {"+5", 300s},  {" 5", 300s},      {"5s", 300s},  {"1.5", 300s},
      {"31536000", 31536000s}, {"31536001", 300s}, {"99999999999999999999999", 300s},
  };
  for (const auto& [value, expected] : rows) {
    // The ScopedEnv lives for a single iteration, so each row sees only its own value.
    testing::ScopedEnv env(std::string(CLAUDE_TIMEOUT_ENV), value);
    EXPECT_EQ(claude_timeout(300s), expected) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kiv
