// The helpers of the `poll` command and the perch registration, called
// directly; the listener itself is tested through the binary in
// poll_listener_test.cpp.
#include <gmock/gmock.h>
#include <limits>
#include <set>

#include "base/uuid.hpp"
#include "commands/new_alarm.hpp"
#include "commands/poll.hpp"
#include "platform/clock.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/shape.hpp"

namespace kiv::poll {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SteadyClock;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each row names the files written under the folder's .claude directory and the drop kinds
// expected back, in order. The "both" row writes signoff before commune but expects commune first,
// so the order comes from scan_drop_files and not from when the files were made. The last row
// shows that a file of another id, an unknown kind ("other") and a .txt file with a known kind all
// yield nothing.
TEST(ScanDropFilesTest, FindsTheDropFilesOfTheIdCommuneFirst) {
  struct Row {
    const char* name;
    std::vector<const char*> files;
    std::vector<const char*> kinds;
  };
  const Row rows[] = {
      {"neither", {}, {}},
      {"commune only", {"bob-commune.md"}, {"commune"}},
      {"signoff only", {"bob-signoff.md"}, {"signoff"}},
      {"both", {"bob-signoff.md", "bob-commune.md"}, {"commune", "signoff"}},
      {"other ids and kinds", {"alice-commune.md", "bob-other.md", "bob-commune.txt"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    for (const char* f : row.files) write_file(dir.path() / ".claude" / f, "any content");
    auto drops = scan_drop_files(dir.path(), testing::perch_id("bob"));
    ASSERT_EQ(drops.size(), row.kinds.size());
    for (size_t i = 0; i < drops.size(); ++i) {
      EXPECT_EQ(drops[i].kind, row.kinds[i]);
      // The path is checked for exact equality with the joined expected path, for forward-slash
      // separators at its end and for having no backslashes or "//?/" prefix, so callers get one
      // string form whatever the platform's path style.
      EXPECT_EQ(drops[i].path, (dir.path() / ".claude" / ("bob-" + drops[i].kind + ".md")).string());
      EXPECT_THAT(drops[i].path, ::testing::EndsWith("/.claude/bob-" + drops[i].kind + ".md"));
      EXPECT_EQ(drops[i].path.find('\\'), std::string::npos);
      EXPECT_EQ(drops[i].path.find("//?/"), std::string::npos);
    }
  }
}

TEST(ScanDropFilesTest, PathsAreCanonicalAndNothingIsCreated) {
  TempDir dir;
  write_file(dir.path() / "real" / ".claude" / "bob-commune.md", "x");
  fs::create_directories(dir.path() / "other");
  // The folder is reached through other/.., yet the result must equal the direct path, so
  // scan_drop_files resolves the folder it is given rather than echoing it back.
  auto drops = scan_drop_files(dir.path() / "other" / ".." / "real", testing::perch_id("bob"));
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].path, (dir.path() / "real" / ".claude" / "bob-commune.md").string());

  // A folder that does not exist gives an empty list and, as the next check shows, is not created
  // by the scan.
  EXPECT_THAT(scan_drop_files(dir.path() / "missing", testing::perch_id("bob")), IsEmpty());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(ScanDropFilesTest, APathThatCannotStandOnOneLineIsNotADrop) {
  TempDir dir;
  // Line breaks, tabs, a bell byte, a byte that is not valid UTF-8 and the C1 controls U+0085 and
  // U+009B would each let the printed path spill over or corrupt one line, so a drop under such a
  // folder is not reported.
  for (const char* folder : {"line\nbreak", "tab\there", "bell\x07", "bad\xff", "next line\u0085", "csi\u009b"}) {
    write_file(dir.path() / folder / ".claude" / "bob-commune.md", "x");
    EXPECT_THAT(scan_drop_files(dir.path() / folder, testing::perch_id("bob")), IsEmpty()) << folder;
  }
  // Valid multi-byte UTF-8 such as é and © still passes, so the rejection targets control and
  // invalid bytes, not every non-ASCII name.
  for (const char* folder : {"caf\xC3\xA9 ok", "\u00a9 ok"}) {
    write_file(dir.path() / folder / ".claude" / "bob-commune.md", "x");
    EXPECT_EQ(scan_drop_files(dir.path() / folder, testing::perch_id("bob")).size(), 1u) << folder;
  }
}

// dedupe_drops returns only drops whose path is not yet in the set. It also rewrites the set to
// the paths of the current list, so a path missing from one scan is forgotten and comes back as
// new.
TEST(DedupeDropsTest, AnnouncesEachPathOnceWhileItStays) {
  const DropFile commune{"commune", "C:/x/.claude/bob-commune.md"};
  const DropFile signoff{"signoff", "C:/x/.claude/bob-signoff.md"};
  std::set<std::string> emitted;
  EXPECT_THAT(dedupe_drops(emitted, {commune, signoff}), ElementsAre(commune, signoff));
  EXPECT_THAT(emitted, ElementsAre(commune.path, signoff.path));
  EXPECT_THAT(dedupe_drops(emitted, {commune, signoff}), IsEmpty());
  // Gone for one scan: forgotten, and announced again when it comes back.
  EXPECT_THAT(dedupe_drops(emitted, {signoff}), IsEmpty());
  // After the scan with signoff alone, commune has left the set while signoff stays.
  EXPECT_THAT(emitted, ElementsAre(signoff.path));
  EXPECT_THAT(dedupe_drops(emitted, {commune, signoff}), ElementsAre(commune));
  EXPECT_THAT(dedupe_drops(emitted, {commune, signoff}), IsEmpty());
  // The same path twice in one list is announced once.
  std::set<std::string> fresh;
  // A path repeated in one list is returned once.
  EXPECT_THAT(dedupe_drops(fresh, {commune, commune}), ElementsAre(commune));
  EXPECT_THAT(dedupe_drops(fresh, {}), IsEmpty());
  // An empty scan empties the set, so every later drop counts as new.
  EXPECT_THAT(fresh, IsEmpty());
}

// compute_loop_deadline takes the earlier of now plus the timeout and the alarm's Unix second
// moved onto the steady clock, never earlier than now. For example, a 500 ms timeout with an alarm
// an hour away gives about 500 ms, and an alarm an hour overdue gives about 0 ms. The "due now"
// row has wider slack because the alarm is a whole second, so it can lie up to a second behind the
// true instant.
TEST(ComputeLoopDeadlineTest, Cases) {
  const std::int64_t now_secs = platform::unix_now();
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Row {
    const char* name;
    std::uint64_t timeout_ms;
    std::optional<std::int64_t> epoch;
    std::chrono::milliseconds expected;  // from now
    std::chrono::milliseconds slack;
  };
  // The MAX and MIN alarm rows check that converting the extreme epochs neither overflows nor
  // moves the deadline away from the timeout or from now.
  const Row rows[] = {
      {"alarm after the timeout", 500, now_secs + 3600, 500ms, 200ms},
      {"alarm due now", 5000, now_secs, 0ms, 500ms},
      {"no alarm", 1000, std::nullopt, 1000ms, 200ms},
      {"alarm overdue", 1000, now_secs - 3600, 0ms, 200ms},
      {"alarm at the end of time", 500, MAX, 500ms, 200ms},
      {"alarm at the start of time", 500, MIN, 0ms, 200ms},
      {"zero timeout", 0, std::nullopt, 0ms, 200ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "Now" is some instant between the two readings, however long this
    // thread waits for a core in between.
    const auto before = SteadyClock::now();
    const auto deadline = compute_loop_deadline(row.timeout_ms, row.epoch);
    const auto after = SteadyClock::now();
    // The deadline must fall inside the window between the two clock readings, shifted by the
    // expected offset and widened by the row's slack.
    EXPECT_GE(deadline, before + row.expected - row.slack);
    EXPECT_LE(deadline, after + row.expected + row.slack);
  }
  // Timeouts past what the clock can add saturate instead of wrapping into
  // the past.
  auto year = SteadyClock::now() + std::chrono::hours(24 * 365);
  // 2^62 ms and the largest uint64 would overflow a steady-clock time point if added as they are.
  // Both must land more than a year ahead, even when taking the minimum with an alarm at MAX.
  for (std::uint64_t huge : {std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_GT(compute_loop_deadline(huge, std::nullopt), year);
    EXPECT_GT(compute_loop_deadline(huge, MAX), year);
  }
}

// argv_rewrite builds the argument list "poll <id> listen" and appends at most one mode flag.
TEST(ArgvRewriteTest, Cases) {
  using V = std::vector<std::string>;
  EXPECT_EQ(argv_rewrite(testing::perch_id("bob"), true, false), (V{"poll", "bob", "listen", "--live"}));
  EXPECT_EQ(argv_rewrite(testing::perch_id("bob-psyche"), false, true),
            (V{"poll", "bob-psyche", "listen", "--psyche"}));
  EXPECT_EQ(argv_rewrite(testing::perch_id("bob"), false, false), (V{"poll", "bob", "listen"}));
  // With both flags set, only --psyche is kept, so psyche takes precedence over live.
  EXPECT_EQ(argv_rewrite(testing::perch_id("bob"), true, true), (V{"poll", "bob", "listen", "--psyche"}));
  // No combination carries the one-shot options setup, once, parent or timeout.
  for (bool live : {false, true})
    for (bool psyche : {false, true})
      for (const std::string& arg : argv_rewrite(testing::perch_id("bob"), live, psyche))
        EXPECT_TRUE(arg != "--setup" && arg != "--once" && arg != "--parent" && arg != "--timeout");
}

// Only whether KIV_HANDOFF_CHILD is present matters, so an empty value counts as a child. The row
// whose value is not valid UTF-8 expects false.
TEST(IsHandoffChildTest, PresenceOfTheVariableCounts) {
  struct Row {
    std::optional<std::string> value;
    bool child;
  };
  const Row rows[] = {{std::nullopt, false}, {"", true}, {"1", true}, {"anything", true}, {"\xff", false}};
  for (const Row& row : rows) {
    ScopedEnv env("KIV_HANDOFF_CHILD", row.value);
    EXPECT_EQ(is_handoff_child(), row.child) << row.value.value_or("<absent>");
  }
}

TEST(RandomUuidTest, IsVersionFourAndFresh) {
  // Version 4 in the third group; the variant in the fourth starts with 8, 9, a or b.
  const auto has_uuid_v4_shape = [](const std::string& id) {
    // In the shape, '%' stands for any character. Index 19 is the first character of the fourth
    // group, which holds the variant.
    return testing::matches_shape(id, "%%%%%%%%-%%%%-4%%%-%%%%-%%%%%%%%%%%%") &&
           std::string_view("89ab").find(id[19]) != std::string_view::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = random_uuid_v4();
    EXPECT_TRUE(has_uuid_v4_shape(id)) << id;
    seen.insert(id);
  }
  // Fifty calls must give fifty distinct ids.
  EXPECT_EQ(seen.size(), 50u);
}

class RegisterPerchTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<ScopedEnv>> env = home.activate();
  // Members initialise in declaration order, so perch is computed only after activate() has set up
  // the environment that kivery_dir reads.
  fs::path perch = kivery_dir().value() / "bob";

  // value() makes the test fail if the written record does not parse.
  InfoJson record() { return InfoJson::parse(testing::read_file(perch / "info.json")).value(); }
};

TEST_F(RegisterPerchTest, WritesTheRecordTheReadyFileAndTheInbox) {
  // The fields are, in order, the id, mode, pid, session id, state and an optional session host.
  ASSERT_TRUE(register_perch(perch, {"bob", "listen", PidValue(42u), "sess-1", PerchState::Live, std::nullopt}));
  InfoJson info = record();
  EXPECT_EQ(info.kiv_id, "bob");
  EXPECT_EQ(info.mode, "listen");
  EXPECT_EQ(info.pid, PidValue(42u));
  EXPECT_EQ(info.session_id, "sess-1");
  EXPECT_EQ(info.state, PerchState::Live);
  // started is filled in by register_perch even though the caller gives no time.
  EXPECT_FALSE(info.started.empty());
  EXPECT_TRUE(fs::exists(perch / "ready"));
  EXPECT_TRUE(fs::is_directory(perch / "inbox"));
}

TEST_F(RegisterPerchTest, KeepsWhatItDoesNotSetAndTheSessionWhenNoneIsGiven) {
  // The earlier record holds a text pid and fields that register_perch does not set: parent_pid,
  // agent_id, cwd and project_history.
  write_file(perch / "info.json",
             R"({"kiv_id":"bob","started":"x","mode":"m","pid":"BUSY","session_id":"kept","state":"live",)"
             R"("parent_pid":7,"agent_id":"a","cwd":"/p","project_history":["proj"]})");
  ASSERT_TRUE(register_perch(perch, {"bob", "listen", PidValue(9u), std::nullopt, PerchState::Listener, std::nullopt}));
  std::string text = testing::read_file(perch / "info.json");
  // The regex pins the key order as well as the values. Mode, pid and state are overwritten,
  // session_id keeps "kept" because none was given, and the other fields pass through unchanged.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"(\{"kiv_id":"bob","started":"[^"]+","mode":"listen","pid":9,"session_id":"kept",)"
                        R"("state":"listener","parent_pid":7,"agent_id":"a","cwd":"/p","project_history":\["proj"\]\})"));

  // A record that does not parse is replaced, with a fresh session id.
  write_file(perch / "info.json", "garbage");
  ASSERT_TRUE(register_perch(perch, {"bob", "listen", PidValue(9u), std::nullopt, PerchState::Listener, std::nullopt}));
  // 36 characters is the length of a hyphenated UUID, the form a fresh session id takes.
  EXPECT_EQ(record().session_id.size(), 36u);
}

TEST_F(RegisterPerchTest, AHostReplacesTheSessionProcessAndFolderOfAnEarlierRecord) {
  const std::string earlier =
      R"({"kiv_id":"bob","started":"x","mode":"listen","pid":"BUSY","session_id":"kept","state":"live",)"
      R"("parent_pid":7,"cwd":"/old","project_history":[]})";
  write_file(perch / "info.json", earlier);
  // A SessionHost supplies parent_pid and cwd, which replace 7 and /old. The session id and
  // project_history are kept.
  ASSERT_TRUE(register_perch(perch, {"bob", "listen", PidValue(9u), std::nullopt, PerchState::Live,
                                     SessionHost{4100u, "/work/shop"}}));
  EXPECT_THAT(testing::read_file(perch / "info.json"),
              ::testing::MatchesRegex(R"(\{"kiv_id":"bob","started":"[^"]+","mode":"listen","pid":9,)"
                                      R"("session_id":"kept","state":"live","parent_pid":4100,"cwd":"/work/shop",)"
                                      R"("project_history":\[\]\})"));

  // What the host does not know is dropped, never left from the session before.
  write_file(perch / "info.json", earlier);
  // A host that knows neither value clears both fields rather than keeping the earlier ones.
  ASSERT_TRUE(register_perch(perch, {"bob", "listen", PidValue(9u), std::nullopt, PerchState::Listener,
                                     SessionHost{std::nullopt, std::nullopt}}));
  EXPECT_EQ(record().parent_pid, std::nullopt);
  EXPECT_EQ(record().cwd, std::nullopt);
}

TEST_F(RegisterPerchTest, AFolderThatCannotBeMadeIsAnError) {
  // A plain file where a folder must go makes creating the perch folder fail, and register_perch
  // returns false.
  write_file(kivery_dir().value() / "blocker", "a file");
  EXPECT_FALSE(register_perch(kivery_dir().value() / "blocker" / "bob", {"bob", "listen", PidValue(1u), "s", PerchState::Listener, std::nullopt}));
}

}  // namespace
}  // namespace kiv::poll
