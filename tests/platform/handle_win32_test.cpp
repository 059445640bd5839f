// What the Windows half of the platform layer shares, run under Wine: the
// length of a wait handed to the system.

#include <windows.h>

#include <chrono>
#include <gmock/gmock.h>

#include "platform/handle_win32.hpp"

namespace kiv {
namespace {

using std::chrono::milliseconds;

// A wait is never INFINITE: a negative duration waits not at all, and one
// as long as INFINITE or longer waits the longest finite time.
TEST(WaitMillisecondsWin32Test, EveryDurationIsAFiniteWait) {
  struct Case {
    const char* name;
    milliseconds duration;
    unsigned long expected;
  };
  const Case cases[] = {
      {"the most negative", milliseconds::min(), 0},
      {"one below zero", milliseconds(-1), 0},
      {"minus INFINITE, which a cast would wrap to one", milliseconds(-0xFFFFFFFFLL), 0},
      {"zero", milliseconds(0), 0},
      {"one", milliseconds(1), 1},
      {"a minute", std::chrono::minutes(1), 60000},
      {"the longest finite wait", milliseconds(0xFFFFFFFELL), 0xFFFFFFFEUL},
      {"INFINITE itself", milliseconds(0xFFFFFFFFLL), 0xFFFFFFFEUL},
      {"2^32, which a cast would wrap to zero", milliseconds(0x100000000LL), 0xFFFFFFFEUL},
      {"2^32 + 0xFFFFFFFF, which a cast would wrap to INFINITE", milliseconds(0x1FFFFFFFFLL), 0xFFFFFFFEUL},
      {"fifty days", std::chrono::hours(24 * 50), 0xFFFFFFFEUL},
      {"the longest", milliseconds::max(), 0xFFFFFFFEUL},
  };
  for (const Case& c : cases) {
    const unsigned long wait = platform::wait_milliseconds(c.duration);
    EXPECT_EQ(wait, c.expected) << c.name;
    EXPECT_NE(wait, static_cast<unsigned long>(INFINITE)) << c.name;
  }
}

}  // namespace
}  // namespace kiv
