/*
 * Tests how the live agent id list is read from JSON, written back, and bumped, and how ISO-8601
 * times are parsed. Each fixture test works on one file under a temporary folder: it writes the
 * JSON by hand, sets the file's modification time where entries lack a time, calls agent_ids
 * functions and checks the LiveAgentIds that result. Table-driven tests clear the file between
 * rows, so each row starts from nothing. The local forms run with the process's current folder
 * changed, and the folder is set back before their checks.
 */
#include "transport/agent_ids.hpp"

#include <chrono>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "platform/clock.hpp"
#include "support/harness.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class AgentIdsTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir.path() / ".claude" / "LIVE_AGENT_IDS.json";

  // Sets the file's modification time to a known instant.
  void set_mtime(std::int64_t unix_secs) {
    // file_clock's epoch is not specified to be the Unix one, so the seconds go through
    // sys_seconds and file_clock::from_sys.
    auto sys = std::chrono::sys_seconds(std::chrono::seconds(unix_secs));
    fs::last_write_time(file, std::chrono::file_clock::from_sys(sys));
  }
};

TEST_F(AgentIdsTest, ReadingWhatIsNotAListGivesTheEmptyList) {
  struct Row {
    const char* name;
    std::optional<std::string> text;  // absent: no file at all
    std::uint32_t version;
    bool malformed_line;
  };
  // Version 2 is the default when nothing could be parsed, while a parsed document with no version
  // field reads as 1. A version field that is present is kept even when ids has the wrong type.
  // Only the syntax error writes a log line; invalid UTF-8 is rejected quietly.
  const Row rows[] = {
      {"missing file", std::nullopt, 2, false},
      {"not JSON", "{not json", 2, true},
      {"not UTF-8", "{\"ids\":[\"\xff\"]}", 2, false},
      {"JSON but not an object", "[1,2]", 1, false},
      {"empty object", "{}", 1, false},
      {"ids not an array", R"({"version":2,"ids":"a","last_used":7})", 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // The error_code form makes removing an already missing file harmless.
    fs::remove(file, ec);
    if (row.text) write_file(file, *row.text);
    ::testing::internal::CaptureStderr();
    LiveAgentIds list = agent_ids::read_from(file);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(list.ids, IsEmpty());
    EXPECT_EQ(list.last_used, "");
    EXPECT_EQ(list.version, row.version);
    if (row.malformed_line) {
      EXPECT_THAT(err, HasSubstr("[agent_ids] malformed JSON at " + file.string() + ": "));
      EXPECT_THAT(err, HasSubstr(" \xE2\x80\x94 treating as empty\n"));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(AgentIdsTest, ElementsAreReadByTheirShape) {
  // Strings and objects with a string id are kept, the empty id among them. Numbers, null, arrays,
  // and objects whose id is missing or not a string are dropped. Duplicates keep their order. An
  // entry with no last_active, or an empty one, takes the file's modification time. The unknown
  // key extra is ignored.
  write_file(file, R"({"ids":["old","",3,null,[],{"id":""},{"id":5},{"x":1},
      {"id":"new","last_active":"2026-01-01T00:00:00Z"},{"id":"untimed"},{"id":"blank","last_active":""},
      "old"],"last_used":"new","extra":true})");
  set_mtime(1767225600 + 3600);  // 2026-01-01T01:00:00Z
  const std::string file_time = "2026-01-01T01:00:00Z";
  LiveAgentIds list = agent_ids::read_from(file);
  EXPECT_EQ(list.version, 1u);
  EXPECT_EQ(list.last_used, "new");
  EXPECT_THAT(list.ids, ElementsAre(AgentEntry{"old", file_time}, AgentEntry{"", file_time},
                                    AgentEntry{"new", "2026-01-01T00:00:00Z"}, AgentEntry{"untimed", file_time},
                                    AgentEntry{"blank", file_time}, AgentEntry{"old", file_time}));
}

TEST_F(AgentIdsTest, VersionIsKeptToItsLow32Bits) {
  struct Row {
    const char* version;
    std::uint32_t read;
  };
  // 4294967298 is 2^32 + 2, so its low 32 bits read as 2. Negative, fractional and quoted values
  // are not unsigned integers and fall back to 1.
  const Row rows[] = {{"2", 2}, {"7", 7}, {"4294967298", 2}, {"-1", 1}, {"2.0", 1}, {"\"2\"", 1}};
  for (const Row& row : rows) {
    write_file(file, std::string(R"({"version":)") + row.version + "}");
    EXPECT_EQ(agent_ids::read_from(file).version, row.read) << row.version;
  }
}

TEST_F(AgentIdsTest, WriteCreatesFoldersAndReadsBackTheSame) {
  fs::path deep = dir.path() / "a" / "b" / "LIVE_AGENT_IDS.json";
  // The list is written with version 1, yet the file shows version 2; the writer always writes 2,
  // which is why the version is set to 2 before comparing the read-back list.
  LiveAgentIds list{{{"alice", "2026-01-01T00:00:00Z"}, {"bo\"b", "2026-02-01T00:00:00Z"}}, "alice", 1};
  ASSERT_TRUE(agent_ids::write_to(deep, list));
  EXPECT_EQ(testing::read_file(deep),
            "{\n"
            "  \"version\": 2,\n"
            "  \"ids\": [\n"
            "    {\n"
            "      \"id\": \"alice\",\n"
            "      \"last_active\": \"2026-01-01T00:00:00Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"bo\\\"b\",\n"
            "      \"last_active\": \"2026-02-01T00:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_used\": \"alice\"\n"
            "}");
  list.version = 2;
  EXPECT_EQ(agent_ids::read_from(deep), list);

  ASSERT_TRUE(agent_ids::write_to(file, LiveAgentIds{}));
  EXPECT_EQ(testing::read_file(file), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST_F(AgentIdsTest, WriteFailsWhenTheFolderCannotBeMade) {
  // A plain file stands where a folder is needed, so the folder cannot be created and write_to
  // reports false.
  write_file(dir.path() / "blocker", "a file");
  EXPECT_FALSE(agent_ids::write_to(dir.path() / "blocker" / "x.json", LiveAgentIds{}));
}

TEST_F(AgentIdsTest, BumpKindsDecideWhoIsLastUsed) {
  struct Row {
    BumpKind second;
    const char* last_used;
  };
  // Revive and Start make the bumped id the last used one. Reattach, Commune and EchoCommune leave
  // last_used at a, from the first bump.
  const Row rows[] = {{BumpKind::Revive, "b"},
                      {BumpKind::Start, "b"},
                      {BumpKind::Reattach, "a"},
                      {BumpKind::Commune, "a"},
                      {BumpKind::EchoCommune, "a"}};
  for (const Row& row : rows) {
    std::error_code ec;
    // The whole .claude folder goes, so each row's first bump must create it again.
    fs::remove_all(file.parent_path(), ec);
    agent_ids::bump(file, "a", BumpKind::Start);
    agent_ids::bump(file, "b", row.second);
    LiveAgentIds list = agent_ids::read_from(file);
    EXPECT_EQ(list.last_used, row.last_used) << static_cast<int>(row.second);
    ASSERT_EQ(list.ids.size(), 2u);
    EXPECT_EQ(list.ids[0].id, "a");
    EXPECT_EQ(list.ids[1].id, "b");
    EXPECT_EQ(list.version, 2u);
  }
}

TEST_F(AgentIdsTest, BumpChangesOnlyTheFirstEntryOfTheId) {
  // The id a appears twice: the bump updates only the first entry's time and leaves last_used at
  // b.
  write_file(file, R"({"version":2,"ids":[{"id":"a","last_active":"2020-01-01T00:00:00Z"},
      {"id":"b","last_active":"2020-01-02T00:00:00Z"},{"id":"a","last_active":"2020-01-03T00:00:00Z"}],
      "last_used":"b"})");
  // The bump writes the file, which on a busy disk can take seconds.
  const std::int64_t before = platform::unix_now();
  agent_ids::bump(file, "a", BumpKind::Commune);
  const std::int64_t after = platform::unix_now();
  LiveAgentIds list = agent_ids::read_from(file);
  ASSERT_EQ(list.ids.size(), 3u);
  EXPECT_NE(list.ids[0].last_active, "2020-01-01T00:00:00Z");
  // The bumped time is bounded by unix_now readings taken before and after the call, so a slow
  // write cannot push it out of range.
  const std::int64_t bumped = iso_to_epoch(list.ids[0].last_active);
  EXPECT_GE(bumped, before);
  EXPECT_LE(bumped, after);
  EXPECT_EQ(list.ids[1].last_active, "2020-01-02T00:00:00Z");
  EXPECT_EQ(list.ids[2].last_active, "2020-01-03T00:00:00Z");
  EXPECT_EQ(list.last_used, "b");
}

TEST_F(AgentIdsTest, BumpReplacesAMalformedFileAndTheLocalFormsUseTheCurrentFolder) {
  write_file(file, "garbage");
  ::testing::internal::CaptureStderr();
  // On an unparsable file, Reattach logs the error and replaces the file with a list holding only
  // a.
  agent_ids::bump(file, "a", BumpKind::Reattach);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[agent_ids] malformed JSON"));
  EXPECT_THAT(agent_ids::read_from(file).ids, ElementsAre(::testing::Field(&AgentEntry::id, "a")));

  TempDir project;
  fs::path old_cwd = fs::current_path();
  // The local forms resolve the relative .claude path against the current folder, which is
  // restored before the checks so that later tests run where they started.
  fs::current_path(project.path());
  agent_ids::bump_local("zed", BumpKind::Start);
  LiveAgentIds local = agent_ids::read_local();
  fs::current_path(old_cwd);
  EXPECT_EQ(agent_ids::local_ids_path(), fs::path(".claude/LIVE_AGENT_IDS.json"));
  EXPECT_TRUE(fs::exists(project.path() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(local.last_used, "zed");
  auto doc = nlohmann::json::parse(testing::read_file(project.path() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(doc["version"], 2);
}

TEST_F(AgentIdsTest, ModificationTimeText) {
  write_file(file, "{}");
  set_mtime(1767225600);
  EXPECT_EQ(agent_ids::mtime_iso(file), "2026-01-01T00:00:00Z");
  // A modification time before 1970, like a missing file, reads as the epoch.
  set_mtime(-5);
  EXPECT_EQ(agent_ids::mtime_iso(file), "1970-01-01T00:00:00Z");
  EXPECT_EQ(agent_ids::mtime_iso(dir.path() / "missing"), "1970-01-01T00:00:00Z");
}

TEST(IsoToEpochTest, Cases) {
  struct Row {
    const char* text;
    std::int64_t epoch;
  };
  // Offsets are applied to reach UTC: +02:00 subtracts two hours and -04:30 adds four and a half.
  // Fractional seconds are dropped, and lower-case t and z are accepted. The 2024 leap day parses,
  // while 2025-02-29, hour 24, a missing zone, an offset without a colon, a bare dot and a
  // trailing space all give 0.
  const Row rows[] = {
      {"2026-01-01T00:00:00Z", 1767225600},
      {"2026-01-01T02:00:00+02:00", 1767225600},
      {"2025-12-31T19:30:00-04:30", 1767225600},
      {"2026-01-01T00:00:00.987Z", 1767225600},
      {"2026-01-01t00:00:00z", 1767225600},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"", 0},
      {"not a date", 0},
      {"2026-01-01T00:00:00", 0},
      {"2026-01-01", 0},
      {"2026-13-01T00:00:00Z", 0},
      {"2025-02-29T00:00:00Z", 0},
      {"2026-01-01T24:00:00Z", 0},
      {"2026-01-01T00:00:00.Z", 0},
      {"2026-01-01T00:00:00+0200", 0},
      {"2026-01-01T00:00:00Z ", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(iso_to_epoch(row.text), row.epoch) << row.text;
  const std::int64_t before = platform::unix_now();
  // The generated time is bounded by two unix_now readings, so it must parse back to a second
  // between them.
  const std::int64_t current = iso_to_epoch(agent_ids::current_iso_utc());
  EXPECT_GE(current, before);
  EXPECT_LE(current, platform::unix_now());
}

}  // namespace
}  // namespace kiv
