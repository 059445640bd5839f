// The echo-commune cadence gate's pieces: the verdict on a sentinel, the
// choice between its two copies, the short poll and the child's arguments.
#include "live/wrapper/cadence.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "platform/fs.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"

namespace kiv::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = EchoFireDecision::Kind;
using testing::TempDir;
using testing::write_file;
using ::testing::ElementsAreArray;

// Sets only the modification time: UTIME_OMIT in the first slot leaves the access time as it is,
// and the second slot takes whole seconds since the epoch. The ASSERT returns from this helper
// alone, not from the calling test.
void set_modified(const fs::path& file, std::int64_t unix_secs) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {unix_secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Walks one sentinel through three states: absent, just written and removed. An absent sentinel
// skips whatever the window. With a window of zero, any existing file fires. With the real window,
// a new file is SkipSentinelFresh.
TEST(CadenceTest, TheVerdictOnASentinel) {
  TempDir dir;
  const fs::path file = dir.path() / ".more-done";
  EXPECT_EQ(fire_decision(file, 0s), EchoFireDecision::skip_no_sentinel());
  EXPECT_EQ(fire_decision(file, ECHO_COMMUNE_WINDOW), EchoFireDecision::skip_no_sentinel());
  EXPECT_FALSE(should_fire(file, 0s));

  write_file(file, "");
  EXPECT_EQ(fire_decision(file, 0s), EchoFireDecision::fire()) << "a window of 0 fires whenever the file exists";
  const EchoFireDecision fresh = fire_decision(file, ECHO_COMMUNE_WINDOW);
  ASSERT_EQ(fresh.kind, Kind::SkipSentinelFresh);
  // The bounds accept any remaining time that a file under 5 s old could leave, so a slow run
  // still passes.
  EXPECT_GT(fresh.remaining, ECHO_COMMUNE_WINDOW - 5s);
  EXPECT_LE(fresh.remaining, ECHO_COMMUNE_WINDOW);
  EXPECT_FALSE(should_fire(file, ECHO_COMMUNE_WINDOW));
  EXPECT_LT(*sentinel_age(file), 5s);

  fs::remove(file);
  EXPECT_FALSE(should_fire(file, 0s));
  EXPECT_EQ(sentinel_age(file), std::nullopt);
  // Pins the window at 900 seconds.
  EXPECT_EQ(ECHO_COMMUNE_WINDOW, 15 * 60s);
}

// With neither file the result is nullopt, and with one file it is that file. With both, the later
// modification time wins, and a tie goes to the first argument.
TEST(CadenceTest, TheCopyToJudge) {
  TempDir dir;
  const fs::path nested = dir.path() / "nested", flat = dir.path() / "flat";
  EXPECT_EQ(pick_fresher_more_done(nested, flat), std::nullopt);
  write_file(flat, "");
  EXPECT_EQ(pick_fresher_more_done(nested, flat), flat);
  write_file(nested, "");
  // Both stamps are set to 1000 so that the tie is exact rather than left to write timing.
  set_modified(flat, 1000);
  set_modified(nested, 1000);
  EXPECT_EQ(pick_fresher_more_done(nested, flat), nested) << "a tie";
  set_modified(flat, 2000);
  EXPECT_EQ(pick_fresher_more_done(nested, flat), flat);
  set_modified(nested, 3000);
  EXPECT_EQ(pick_fresher_more_done(nested, flat), nested);
  fs::remove(flat);
  EXPECT_EQ(pick_fresher_more_done(nested, flat), nested);

  write_file(flat, "");
  remove_both_more_done(nested, flat);
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_FALSE(fs::exists(flat));
  remove_both_more_done(nested, flat);  // nothing there: nothing said
}

// Traced from the rows: remaining is rounded up to whole seconds (300500 ms becomes 301, 1 ns
// becomes 1) and raised to at least 60. It is then capped by period, or by 300 when period is 0.
// The cap wins over the floor, so 30 s with period 45 gives 45.
TEST(CadenceTest, TheShortPollStaysWithinItsBounds) {
  struct Case {
    Age remaining;
    std::uint64_t period;
    std::uint64_t secs;
  };
  const Case cases[] = {
      {0s, 1200, 60},      {30s, 1200, 60},   {59s, 1200, 60},     {60s, 1200, 60},   {61s, 1200, 61},
      {500s, 1200, 500},   {1ns, 1200, 60},   {300500ms, 1200, 301}, {900s, 1200, 900},
      // Never longer than the poll without it.
      {500s, 120, 120},    {500s, 0, 300},    {200s, 0, 200},      {30s, 45, 45},
  };
  for (const Case& c : cases)
    EXPECT_EQ(short_pulse_secs(c.remaining, c.period), c.secs) << c.remaining.count() << "ns, period " << c.period;
}

// In every row the child's argv starts with _echo-commune and ends with the user and the two ids.
// --force, --forward-to-self and --source with its value appear only when set, and always in that
// order.
TEST(CadenceTest, TheArgumentsOfAnEchoCommuneChild) {
  struct Case {
    bool force, forward;
    std::optional<std::string> source;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {false, false, std::nullopt, {"_echo-commune", "u", "x", "x-psyche"}},
      {true, true, "clear", {"_echo-commune", "--force", "--forward-to-self", "--source", "clear", "u", "x", "x-psyche"}},
      {true, false, "compact", {"_echo-commune", "--force", "--source", "compact", "u", "x", "x-psyche"}},
      {true, false, std::nullopt, {"_echo-commune", "--force", "u", "x", "x-psyche"}},
      {false, true, std::nullopt, {"_echo-commune", "--forward-to-self", "u", "x", "x-psyche"}},
  };
  for (const Case& c : cases)
    EXPECT_THAT(
        build_inner_argv("u", testing::agent_id("x"), testing::perch_id("x-psyche"), c.force, c.forward, c.source),
        ElementsAreArray(c.argv));
}

}  // namespace
}  // namespace kiv::wrapper
