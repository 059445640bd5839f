/*
 * Tests for the alarm list kept per perch, its firing into the perch's spool, and the new-alarm
 * command. The list is a JSON array of message and epoch pairs in the home's pulses folder:
 * load_with_mtime reads what it can of it, write_back stores it, and drain_due_into_cache fires
 * the due entries and rewrites the file while keeping entries another writer added since. The
 * time-spec parsers and the shell-path check are tested as functions. The command itself runs as
 * the real binary in a temporary home, and the tests check its exit code, its output and what it
 * leaves on disk.
 */
#include "commands/new_alarm.hpp"

#include <gmock/gmock.h>
#include <limits>
#include <set>
#include <thread>

#include "platform/clock.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/shape.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace new_alarm;
using namespace std::chrono_literals;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Members initialise in declaration order, so the home's environment is already active when
// alarm_file resolves the path that the first test expects under the home.
class AlarmTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path file = alarm_file(testing::perch_id("alice")).value();
  // Read once per test, so entries are placed by offsets from it. Gaps of seconds to an hour keep
  // due and future entries apart while the clock moves on during the test.
  std::int64_t now = platform::unix_now();

  // Every row in the named perch's spool, indexed by the assertions in the order the rows were
  // spooled.
  std::vector<SpooledMessage> spooled(std::string_view id) { return peek_all(testing::perch_id(id)).value(); }
};

// Only the fixture has called alarm_file here, so resolving the path is enough to create the
// pulses folder.
TEST_F(AlarmTest, TheFileLivesInThePulsesFolder) {
  EXPECT_EQ(file, home.home() / "pulses" / "alice.json");
  EXPECT_TRUE(fs::is_directory(home.home() / "pulses"));
}

// A missing file gives no entries and no mtime. Keys are written as "epoch" then "message" with
// two-space indentation and escaped quotes, and an empty list is written as a bare "[]".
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

// Only objects with an integer epoch that fits in 64 bits and a string message survive. 1.5, "2",
// 2^64-1 and a numeric message are each dropped, while extra keys and either key order are
// accepted. A file that is not an array, not JSON or not UTF-8 yields no entries, but it still has
// an mtime because it exists.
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

// Only entries still in the future count, and the earliest of them wins: now+500 beats now+9999. A
// list with none, or an empty list, gives nullopt.
TEST_F(AlarmTest, NextPulseEpochIgnoresDueEntries) {
  std::vector<PulseEntry> entries{{"past", now - 10}, {"later", now + 9999}, {"soon", now + 500}};
  EXPECT_EQ(next_pulse_epoch(entries), now + 500);
  EXPECT_EQ(next_pulse_epoch({{"a", now - 1}, {"b", now - 2}}), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
}

// An entry stamped exactly now counts as due, so two of the three fire and only "future" stays
// pending. Each fired body names its target and firing times, is sent from the perch to itself,
// and leaves the .has-messages marker in the perch folder.
TEST_F(AlarmTest, FireExpiredInlineSpoolsTheDueOnesToTheTargetFromItself) {
  auto [pending, fired] =
      fire_expired_inline({{"past", now - 60}, {"future", now + 3600}, {"now", now}}, testing::perch_id("alice"));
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

// With nothing cached the drain creates no file.
TEST_F(AlarmTest, DrainWithAnEmptyCacheTouchesNothing) {
  std::vector<PulseEntry> cache;
  drain_due_into_cache(cache, testing::perch_id("alice"), file);
  EXPECT_THAT(cache, IsEmpty());
  EXPECT_FALSE(fs::exists(file));
}

// Fired entries leave both the cache and the file.
TEST_F(AlarmTest, DrainFiresDueEntriesAndRewritesTheFileWithoutThem) {
  std::vector<PulseEntry> cache{{"fire-me", now - 5}, {"stay", now + 7200}};
  write_back(file, cache);
  drain_due_into_cache(cache, testing::perch_id("alice"), file);
  EXPECT_THAT(cache, ElementsAre(PulseEntry{"stay", now + 7200}));
  EXPECT_THAT(testing::read_file(file), AllOf(HasSubstr("stay"), Not(HasSubstr("fire-me"))));
  ASSERT_EQ(spooled("alice").size(), 1u);

  // Nothing due: neither the cache nor the file changes.
  auto before = fs::last_write_time(file);
  // With nothing due the file is not rewritten, so its write time stays the same and nothing more
  // is spooled.
  drain_due_into_cache(cache, testing::perch_id("alice"), file);
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(spooled("alice").size(), 1u);
}

// The drain rereads the file rather than trusting the cache alone. The entry added by the other
// writer survives the rewrite, and the cache is replaced by the file's remaining entries.
TEST_F(AlarmTest, DrainKeepsAlarmsAddedSinceTheCacheWasLoaded) {
  std::vector<PulseEntry> cache{{"old", now - 5}};
  write_back(file, cache);
  // Another writer adds an alarm after the listener loaded its cache.
  edit_alarm_file(file, [&](std::vector<PulseEntry>& list) { list.push_back({"added", now + 600}); });
  drain_due_into_cache(cache, testing::perch_id("alice"), file);
  EXPECT_THAT(load_with_mtime(file).entries, ElementsAre(PulseEntry{"added", now + 600}));
  EXPECT_THAT(cache, ElementsAre(PulseEntry{"added", now + 600}));
}

// When the file cannot be parsed, the cache's pending entries are what gets written back.
TEST_F(AlarmTest, DrainOverADamagedFileKeepsThePendingEntries) {
  std::vector<PulseEntry> cache{{"due", now - 5}, {"later", now + 60}};
  write_file(file, "{damaged");
  drain_due_into_cache(cache, testing::perch_id("alice"), file);
  EXPECT_THAT(load_with_mtime(file).entries, ElementsAre(PulseEntry{"later", now + 60}));
}

// Negative epochs, down to the smallest int64, are due like any past time and fire without trouble
// in comparing or formatting them.
TEST_F(AlarmTest, EntriesBeforeNineteenSeventyFireAndLeave) {
  std::vector<PulseEntry> cache{{"ancient", -86400}, {"min", std::numeric_limits<std::int64_t>::min()}};
  write_back(file, cache);
  drain_due_into_cache(cache, testing::perch_id("alice"), file);
  EXPECT_THAT(cache, IsEmpty());
  EXPECT_EQ(testing::read_file(file), "[]");
  EXPECT_EQ(spooled("alice").size(), 2u);
}

// A regular file standing where the perch folder belongs makes the spool write fail. Success
// prints nothing, and each failed alarm gets exactly one [FIRE-ERROR] line.
TEST_F(AlarmTest, FiringIsQuietUnlessItFails) {
  ::testing::internal::CaptureStderr();
  fire_pulses({{"ok", now}}, testing::perch_id("alice"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A perch whose folder cannot be made: its spool cannot be written.
  write_file(kivery_dir().value() / "blocked", "a file where the perch folder should be");
  const PerchId blocked = testing::perch_id("blocked");
  ::testing::internal::CaptureStderr();
  fire_pulses({{"lost", now}}, blocked);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("[FIRE-ERROR] spool write failed for blocked: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  // Alarms fired together are stored together, and each failure still
  // reported on its own line.
  ::testing::internal::CaptureStderr();
  fire_pulses({{"a", now}, {"b", now}, {"c", now}}, blocked);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
  // One earlier row plus these three makes four, and "c" comes last, so alarms fired together keep
  // their order.
  fire_pulses({{"a", now}, {"b", now}, {"c", now}}, testing::perch_id("alice"));
  auto rows = spooled("alice");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_THAT(rows[3].body, ::testing::EndsWith("): c"));
}

TEST_F(AlarmTest, TracingShowsEachStep) {
  // ScopedEnv sets QOR_TRACE only for this test. The drain runs over a file that does not exist
  // yet, and the trace lines report the entry count, each fired epoch and the fired/remaining
  // totals.
  testing::ScopedEnv trace("QOR_TRACE", "1");
  std::vector<PulseEntry> cache{{"stay", now - 1}, {"x", now + 100}};
  ::testing::internal::CaptureStderr();
  drain_due_into_cache(cache, testing::perch_id("alice"), file);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[DRAIN-DEBUG] called with 2 entries\n"));
  EXPECT_THAT(err, HasSubstr(", entries: [(" + std::to_string(now - 1) + ", \"stay\"), ("));
  EXPECT_THAT(err, HasSubstr("[FIRE] epoch=" + std::to_string(now - 1) + " target="));
  EXPECT_THAT(err, HasSubstr("[FIRE] spooled to alice\n"));
  EXPECT_THAT(err, HasSubstr("[DRAIN-DEBUG] fired=1, remaining=1\n"));
}


// ---- Scheduling: the time specs, the body and the command ------------------

TEST(TimeSpecTest, RelativeOffsets) {
  struct Case {
    const char* rest;
    std::int64_t seconds;
  };
  // Hours and minutes add up and minutes may pass 59: 1h90m = 3600 + 5400 = 9000. Each part
  // carries its own sign, so -1h-30m = -3600 - 1800 = -5400. The text after the spec's own '+' may
  // hold a further sign, as "+2h" does.
  for (const Case& c : {Case{"30m", 1800}, {"2h", 7200}, {"1h30m", 5400}, {"0m", 0}, {"-5m", -300},
                        {"1h90m", 9000}, {"+2h", 7200}, {"-1h-30m", -5400}}) {
    auto offset = parse_relative_offset(c.rest);
    ASSERT_TRUE(offset) << c.rest << ": " << offset.error();
    EXPECT_EQ(*offset, c.seconds) << c.rest;
  }
}

TEST(TimeSpecTest, RefusedSpecsSayWhatIsWrong) {
  const std::string relative = "expected +Nm, +Nh, or +NhMm";
  const std::string absolute = "expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";
  struct Case {
    const char* spec;
    std::string error;
  };
  // The message names the relative forms for specs starting with '+' and the ISO form otherwise. A
  // leading space, missing seconds, an impossible day, a one-digit month and hour 24 are all
  // refused as not ISO.
  for (const Case& c : {
           Case{"bad", "unrecognized time spec 'bad': " + absolute},
           {"+xyz", "unrecognized time spec '+xyz': " + relative},
           {"+1h30", "unrecognized time spec '1h30': " + relative},
           {"+xh", "invalid hours in 'xh'"},
           {"+1hxm", "invalid minutes in '1hxm'"},
           {"+", "unrecognized time spec '+': " + relative},
           {"+30M", "unrecognized time spec '+30M': " + relative},
           {"+2H", "unrecognized time spec '+2H': " + relative},
           {"+m", "invalid minutes in 'm'"},
           {" +30m", "unrecognized time spec ' +30m': " + absolute},
           {"2026-03-29T15:30", "unrecognized time spec '2026-03-29T15:30': " + absolute},
           {"2026-02-30T10:00:00", "unrecognized time spec '2026-02-30T10:00:00': " + absolute},
           {"2026-3-29T15:30:00", "unrecognized time spec '2026-3-29T15:30:00': " + absolute},
           {"2026-03-29T15:30:00.5", "unrecognized time spec '2026-03-29T15:30:00.5': " + absolute},
           {"2026-03-29T24:00:00", "unrecognized time spec '2026-03-29T24:00:00': " + absolute},
           // Checked arithmetic at both ends of the 64-bit range.
           {"+2562047788015216h", "time spec '+2562047788015216h' is out of range"},
           {"+-2562047788015216h", "time spec '+-2562047788015216h' is out of range"},
           {"+153722867280912931m", "time spec '+153722867280912931m' is out of range"},
           {"+-153722867280912931m", "time spec '+-153722867280912931m' is out of range"},
           {"+2562047788015215h", "time spec '+2562047788015215h' is out of range"},
           {"+-2562047788015215h", "time spec '+-2562047788015215h' is out of range"},
           {"+2562047788015215h59m", "time spec '+2562047788015215h59m' is out of range"},
           {"+9223372036854775808m", "invalid minutes in '9223372036854775808m'"},
       }) {
    auto due = parse_time_spec(c.spec);
    ASSERT_FALSE(due) << c.spec;
    EXPECT_EQ(due.error(), c.error) << c.spec;
  }
}

// 00:00Z and 02:00+02:00 are the same instant, and the .75 fraction is dropped. The relative
// result is checked between now read before and now read after, because the clock may tick during
// the parse.
TEST(TimeSpecTest, AbsoluteInstants) {
  EXPECT_EQ(*parse_time_spec("2026-05-13T00:00:00Z"), 1778630400);
  EXPECT_EQ(*parse_time_spec("2026-05-13T02:00:00+02:00"), 1778630400);
  EXPECT_EQ(*parse_time_spec("2026-05-13T00:00:00.75Z"), 1778630400);
  const std::int64_t now = now_secs();
  const std::int64_t due = *parse_time_spec("+30m");
  EXPECT_GE(due, now + 1800);
  EXPECT_LE(due, now_secs() + 1800);
}

// These lists fix the boundary of the check. Leading blanks do not hide a rewritten path, while a
// lowercase "program files/git", a bare "/usr", "C:" or a digit before the colon is left alone.
TEST(MangledBodyTest, PathsAShellMadeAreRefusedAndSlashCommandsAreNot) {
  for (const char* body : {"/usr/local/bin/foo", "/mingw64/bin/bar", "/mingw32/x", "/c/Users/x", "/d/x",
                           "D:/Program Files/Git/foo", "C:/tmp/qor:live-foo", "  /usr/x", "c:/x/GSD-run",
                           "C:/Users/x/CLAUDE/y", "C:/tmp/x/QOR:live"})
    EXPECT_TRUE(is_msys_mangled(body)) << body;
  for (const char* body : {"Check if CI pipeline finished", "Review PR #42 before EOD", "/qor:live-foo",
                           "D:/program files/git/foo", "C:/tmp/plain", "C:", "/usr", "1:/usr/x"})
    EXPECT_FALSE(is_msys_mangled(body)) << body;
}

// No environment stays active in this fixture. The commands get theirs through home.run, and
// entries() activates it only while it reads the file.
class NewAlarmCommandTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  fs::path pulses = home.home() / "pulses";
  fs::path file = pulses / "alice.json";

  // Prepends the subcommand, so each case lists only its own arguments.
  testing::RunResult alarm(std::vector<std::string> args, const testing::RunOptions& options = {}) {
    args.insert(args.begin(), "new-alarm");
    return home.run(std::move(args), options);
  }
  std::vector<PulseEntry> entries() {
    auto env = home.activate();
    return load_with_mtime(file).entries;
  }
};

TEST_F(NewAlarmCommandTest, StoresTheAlarmAtTheEndAndSaysWhen) {
  // TZ=UTC0 fixes the printed offset at +00:00. The words are joined with single spaces, and "--"
  // makes "second" a body word rather than an option. Alarms are appended in the order they are
  // set.
  auto first = alarm({"alice", "2026-05-13T00:00:00Z", "hello", "world"}, {.env = {{"TZ", "UTC0"}}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "alarm set for alice at 2026-05-13T00:00:00+00:00 (epoch 1778630400)\n");
  auto second = alarm({"alice", "+30m", "--", "second"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(testing::matches_shape(second.out, "alarm set for alice at ####-##-##T##:##:##~##:## (epoch ##########)\n"))
      << second.out;
  auto stored = entries();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], (PulseEntry{"hello world", 1778630400}));
  EXPECT_EQ(stored[1].message, "second");
}

TEST_F(NewAlarmCommandTest, TheBodyComesFromTheWordsThenTheFileThenStandardInput) {
  testing::TempDir dir;
  const fs::path message = dir.path() / "message.txt";
  write_file(message, "from file\r\n\n");
  const fs::path blanks = dir.path() / "blanks.txt";
  write_file(blanks, "   \n");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_data;
    std::string body;
  };
  // Words win if any is not blank, then the file, then standard input. The file loses its trailing
  // CR/LF ("from file\r\n\n" becomes "from file"), but a file of spaces keeps them. Piped text
  // loses only its trailing line endings and keeps the spaces around it.
  for (const Case& c : {
           Case{{"--message-file", message.string(), "hello", "world"}, "piped", "hello world"},
           {{"--message-file", message.string(), " "}, "piped", "from file"},
           {{"--message-file", blanks.string()}, std::nullopt, "   "},
           {{}, "piped text\n\r\n", "piped text"},
           {{"", " "}, "  piped with blanks  \n", "  piped with blanks  "},
       }) {
    std::vector<std::string> args{"alice", "+5m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = alarm(args, {.stdin_data = c.stdin_data});
    ASSERT_EQ(r.exit_code, 0) << c.body << ": " << r.err;
    EXPECT_EQ(entries().back().message, c.body);
  }
}

TEST_F(NewAlarmCommandTest, RefusalsLeaveTheFileAndThePulsesFolderUntouched) {
  testing::TempDir dir;
  const fs::path empty = dir.path() / "empty.txt";
  write_file(empty, "\r\n\n");
  const fs::path missing = dir.path() / "missing.txt";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_data;
    std::string error;
  };
  // Every refusal exits 1, prints nothing on standard output and never creates the pulses folder,
  // so each check runs before anything touches the disk. Input of only line endings counts as no
  // body, and the path check covers piped text too.
  for (const Case& c : {
           Case{{"a/b", "+5m", "x"}, std::nullopt, "NEW-ALARM-INVALID: invalid agent_id 'a/b'"},
           {{"", "+5m", "x"}, std::nullopt, "NEW-ALARM-INVALID: invalid agent_id ''"},
           {{"..", "+5m", "x"}, std::nullopt, "NEW-ALARM-INVALID: invalid agent_id '..'"},
           {{"alice", "+5x", "x"}, std::nullopt, "unrecognized time spec '+5x'"},
           {{"alice", "+-2562047788015216h", "x"}, std::nullopt, "time spec '+-2562047788015216h' is out of range"},
           {{"alice", "+5m"}, std::nullopt, "NEW-ALARM-INVALID: no message body. Provide positional args"},
           {{"alice", "+5m"}, "\n\r\n", "NEW-ALARM-INVALID: no message body."},
           {{"alice", "+5m", "--message-file", empty.string()}, std::nullopt,
            "NEW-ALARM-INVALID: message file " + empty.string() + " is empty"},
           {{"alice", "+5m", "--message-file", missing.string()}, std::nullopt,
            "NEW-ALARM-INVALID: cannot read message file " + missing.string() + ": "},
           {{"alice", "+5m", "/usr/local/bin/foo"}, std::nullopt,
            "NEW-ALARM-INVALID: message looks like a path the shell rewrote: '/usr/local/bin/foo'; pass it with "
            "--message-file or on standard input"},
           {{"alice", "+5m"}, "C:/Program Files/Git/qor", "NEW-ALARM-INVALID: message looks like a path"},
       }) {
    auto r = alarm(c.args, {.stdin_data = c.stdin_data});
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_THAT(r.err, StartsWith(c.error));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(pulses)) << c.error;
  }
}

// A file holding a JSON object instead of an array is reported and left byte for byte as it was.
TEST_F(NewAlarmCommandTest, AFileThatHoldsNoListIsNeverReplaced) {
  fs::create_directories(pulses);
  write_file(file, "{\"not\": \"a list\"}");
  auto r = alarm({"alice", "+5m", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "NEW-ALARM-INVALID: alarm file " + file.string() + " is not a JSON array; fix or remove it\n");
  EXPECT_EQ(testing::read_file(file), "{\"not\": \"a list\"}");
}

// A failed write is reported as NEW-ALARM-ERROR with no confirmation and leaves the earlier file
// unchanged. A folder in the file's place is reported as an invalid alarm file instead.
TEST_F(NewAlarmCommandTest, AnAlarmThatCannotBeStoredIsReportedNotConfirmed) {
  ASSERT_EQ(alarm({"alice", "+5m", "first"}).exit_code, 0);
  const std::string before = testing::read_file(file);
  {
    const testing::ReadOnlyHome read_only(home);
    auto r = read_only.run({"new-alarm", "alice", "+5m", "second"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("NEW-ALARM-ERROR: "));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(testing::read_file(file), before);
  // A folder where the file should be holds no list either.
  fs::remove(file);
  fs::create_directories(file);
  auto r = alarm({"alice", "+5m", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("NEW-ALARM-INVALID: alarm file "));
}

TEST_F(NewAlarmCommandTest, LocalTimesThatADaylightSavingChangeSkipsOrRepeatsAreRefused) {
  // In CET, summer time starts on the last Sunday of March at 02:00, so 02:30 never happens that
  // day. It ends on the last Sunday of October at 03:00, so 02:30 happens twice. Both times are
  // refused. 01:59:59 at +01:00 is 1774745999, and 03:00 at +02:00 is one second later,
  // 1774746000. Adding 210 days and one hour gives 1792893600 for 03:00 at +01:00 in October. The
  // "+0" check matches either offset.
  const testing::RunOptions cet{.env = {{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}}};
  struct Case {
    const char* spec;
    std::optional<std::int64_t> epoch;
  };
  for (const Case& c : {Case{"2026-03-29T02:30:00", std::nullopt},  // the gap
                        {"2026-10-25T02:30:00", std::nullopt},      // the fold
                        {"2026-03-29T01:59:59", 1774745999},
                        {"2026-03-29T03:00:00", 1774746000},
                        {"2026-10-25T03:00:00", 1792893600},
                        {"2026-07-01T12:00:00", 1782900000}}) {
    auto r = alarm({"alice", c.spec, "x"}, cet);
    if (c.epoch) {
      EXPECT_EQ(r.exit_code, 0) << c.spec << r.err;
      EXPECT_THAT(r.out, HasSubstr(std::string(c.spec).substr(0, 19) + "+0")) << c.spec;
      EXPECT_THAT(r.out, HasSubstr("(epoch " + std::to_string(*c.epoch) + ")")) << c.spec;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.spec;
      EXPECT_EQ(r.err, "ambiguous local datetime '" + std::string(c.spec) + "'\n");
    }
  }
}

// Twenty commands race a live listener. Even runs are due at once and odd runs an hour later. Each
// alarm line's body lies between the first '>' and the last "</EVENT>". Half a second with no
// further line, and multiset sizes equal to the set sizes, show that nothing fired twice or was
// lost from the file.
TEST_F(NewAlarmCommandTest, ConcurrentAlarmsWhileTheListenerFiresAreNeitherLostNorFiredTwice) {
  testing::BackgroundProcess listener(home.spec({"poll", "alice", "listen", "--live"}));
  constexpr int RUNS = 20;
  std::vector<testing::RunResult> results(RUNS);
  std::vector<std::thread> threads;
  for (int i = 0; i < RUNS; ++i)
    threads.emplace_back([&, i] { results[i] = alarm({"alice", i % 2 == 0 ? "+0m" : "+1h", "m" + std::to_string(i)}); });
  for (auto& t : threads) t.join();
  std::set<std::string> due, later;
  for (int i = 0; i < RUNS; ++i) {
    ASSERT_EQ(results[i].exit_code, 0) << results[i].err;
    (i % 2 == 0 ? due : later).insert("m" + std::to_string(i));
  }
  std::multiset<std::string> fired;
  while (fired.size() < due.size()) {
    auto line = listener.read_line();
    ASSERT_TRUE(line) << "fired so far: " << fired.size();
    auto open = line->find('>');
    auto close = line->rfind("</EVENT>");
    ASSERT_TRUE(line->starts_with("<EVENT type=\"alarm\"") && close != std::string::npos) << *line;
    fired.insert(line->substr(open + 1, close - open - 1));
  }
  EXPECT_FALSE(listener.read_line(500ms)) << "an alarm fired twice";
  EXPECT_EQ(std::set<std::string>(fired.begin(), fired.end()), due);
  EXPECT_EQ(fired.size(), due.size());
  std::multiset<std::string> kept;
  for (const PulseEntry& e : entries()) kept.insert(e.message);
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), later);
  EXPECT_EQ(kept.size(), later.size());
}

}  // namespace
}  // namespace kiv
