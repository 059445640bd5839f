#include "commands/new_alarm.hpp"

#include <gmock/gmock.h>
#include <limits>

#include "platform/clock.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/shape.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace new_alarm;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class AlarmTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path file = alarm_file("alice").value();
  std::int64_t now = platform::unix_now();

  std::vector<SpooledMessage> spooled(std::string_view id) { return peek_all(id).value(); }
};

TEST_F(AlarmTest, TheFileLivesInThePulsesFolder) {
  EXPECT_EQ(file, home.home() / "pulses" / "alice.json");
  EXPECT_TRUE(fs::is_directory(home.home() / "pulses"));
}

TEST_F(AlarmTest, WriteBackAndLoadRoundTrip) {
  PulseFile none = load_with_mtime(file);
  EXPECT_THAT(none.entries, IsEmpty());
  EXPECT_FALSE(none.mtime);

  write_back(file, {{"first", 1700000000}, {"se\"cond", -5}});
  EXPECT_EQ(testing::read_file(file),
            "[\n"
            "  {\n"
            "    \"epoch\": 1700000000,\n"
            "    \"message\": \"first\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": -5,\n"
            "    \"message\": \"se\\\"cond\"\n"
            "  }\n"
            "]");
  PulseFile loaded = load_with_mtime(file);
  EXPECT_THAT(loaded.entries, ElementsAre(PulseEntry{"first", 1700000000}, PulseEntry{"se\"cond", -5}));
  EXPECT_TRUE(loaded.mtime);

  write_back(file, {});
  EXPECT_EQ(testing::read_file(file), "[]");
}

TEST_F(AlarmTest, LoadKeepsOnlyWellFormedEntries) {
  write_file(file, R"([{"epoch":1,"message":"a","extra":true},{"epoch":1.5,"message":"b"},
      {"epoch":"2","message":"c"},{"epoch":3},{"message":"d"},{"epoch":18446744073709551615,"message":"e"},
      {"epoch":4,"message":5},7,null,{"message":"f","epoch":-9}])");
  EXPECT_THAT(load_with_mtime(file).entries, ElementsAre(PulseEntry{"a", 1}, PulseEntry{"f", -9}));

  for (const char* bad : {"{\"epoch\":1,\"message\":\"x\"}", "not json", "\xff"}) {
    write_file(file, bad);
    PulseFile loaded = load_with_mtime(file);
    EXPECT_THAT(loaded.entries, IsEmpty()) << bad;
    EXPECT_TRUE(loaded.mtime) << bad;
  }
}

TEST_F(AlarmTest, NextPulseEpochIgnoresDueEntries) {
  std::vector<PulseEntry> entries{{"past", now - 10}, {"later", now + 9999}, {"soon", now + 500}};
  EXPECT_EQ(next_pulse_epoch(entries), now + 500);
  EXPECT_EQ(next_pulse_epoch({{"a", now - 1}, {"b", now - 2}}), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
}

TEST_F(AlarmTest, FireExpiredInlineSpoolsTheDueOnesToTheTargetFromItself) {
  auto [pending, fired] =
      fire_expired_inline({{"past", now - 60}, {"future", now + 3600}, {"now", now}}, "alice");
  EXPECT_EQ(fired, 2u);
  EXPECT_THAT(pending, ElementsAre(PulseEntry{"future", now + 3600}));
  auto rows = spooled("alice");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(testing::matches_shape(
      rows[0].body, "TIMED PULSE (target=####-##-##T##:##:##~##:##; fired=####-##-##T##:##:##~##:##): past"))
      << rows[0].body;
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_THAT(rows[1].body, ::testing::EndsWith("): now"));
  EXPECT_TRUE(fs::exists(kivery_dir().value() / "alice" / ".has-messages"));
}

TEST_F(AlarmTest, DrainWithAnEmptyCacheTouchesNothing) {
  std::vector<PulseEntry> cache;
  drain_due_into_cache(cache, "alice", file);
  EXPECT_THAT(cache, IsEmpty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AlarmTest, DrainFiresDueEntriesAndRewritesTheFileWithoutThem) {
  std::vector<PulseEntry> cache{{"fire-me", now - 5}, {"stay", now + 7200}};
  write_back(file, cache);
  drain_due_into_cache(cache, "alice", file);
  EXPECT_THAT(cache, ElementsAre(PulseEntry{"stay", now + 7200}));
  EXPECT_THAT(testing::read_file(file), AllOf(HasSubstr("stay"), Not(HasSubstr("fire-me"))));
  ASSERT_EQ(spooled("alice").size(), 1u);

  // Nothing due: neither the cache nor the file changes.
  auto before = fs::last_write_time(file);
  drain_due_into_cache(cache, "alice", file);
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(spooled("alice").size(), 1u);
}

TEST_F(AlarmTest, DrainKeepsAlarmsAddedSinceTheCacheWasLoaded) {
  std::vector<PulseEntry> cache{{"old", now - 5}};
  write_back(file, cache);
  // Another writer adds an alarm after the listener loaded its cache.
  edit_alarm_file(file, [&](std::vector<PulseEntry>& list) { list.push_back({"added", now + 600}); });
  drain_due_into_cache(cache, "alice", file);
  EXPECT_THAT(load_with_mtime(file).entries, ElementsAre(PulseEntry{"added", now + 600}));
  EXPECT_THAT(cache, ElementsAre(PulseEntry{"added", now + 600}));
}

TEST_F(AlarmTest, DrainOverADamagedFileKeepsThePendingEntries) {
  std::vector<PulseEntry> cache{{"due", now - 5}, {"later", now + 60}};
  write_file(file, "{damaged");
  drain_due_into_cache(cache, "alice", file);
  EXPECT_THAT(load_with_mtime(file).entries, ElementsAre(PulseEntry{"later", now + 60}));
}

TEST_F(AlarmTest, EntriesBeforeNineteenSeventyFireAndLeave) {
  std::vector<PulseEntry> cache{{"ancient", -86400}, {"min", std::numeric_limits<std::int64_t>::min()}};
  write_back(file, cache);
  drain_due_into_cache(cache, "alice", file);
  EXPECT_THAT(cache, IsEmpty());
  EXPECT_EQ(testing::read_file(file), "[]");
  EXPECT_EQ(spooled("alice").size(), 2u);
}

TEST_F(AlarmTest, FiringIsQuietUnlessItFails) {
  ::testing::internal::CaptureStderr();
  fire_pulse({"ok", now}, "alice");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  fire_pulse({"lost", now}, "not an id");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("[FIRE-ERROR] spool write failed for not an id: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(AlarmTest, TracingShowsEachStep) {
  testing::ScopedEnv trace("QOR_TRACE", "1");
  std::vector<PulseEntry> cache{{"stay", now - 1}, {"x", now + 100}};
  ::testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "alice", file);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[DRAIN-DEBUG] called with 2 entries\n"));
  EXPECT_THAT(err, HasSubstr(", entries: [(" + std::to_string(now - 1) + ", \"stay\"), ("));
  EXPECT_THAT(err, HasSubstr("[FIRE] epoch=" + std::to_string(now - 1) + " target="));
  EXPECT_THAT(err, HasSubstr("[FIRE] spooled to alice\n"));
  EXPECT_THAT(err, HasSubstr("[DRAIN-DEBUG] fired=1, remaining=1\n"));
}

}  // namespace
}  // namespace kiv
