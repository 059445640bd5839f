/*
 * Tests the per-agent status record: a generation number, a session name and a last-started stamp,
 * kept as JSON in the home's status folder. The tests drive write_psyche_status and
 * read_psyche_status through an agent id. They check the exact file text, a table of inputs the
 * reader must refuse, and a hard-link snapshot showing that a write puts in a new file instead of
 * rewriting the old one. Compile-time checks show that a plain string cannot name the file. Each
 * test runs in the StoreTest fixture's temporary home.
 */
#include "live/psyche_status.hpp"

#include <gmock/gmock.h>

#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The fixture adds only the path where alice's record should be, so tests can write or read that
// file without going through the code under test.
class PsycheStatusTest : public testing::StoreTest {
 protected:
  fs::path status_file() { return home_.home() / "status" / "alice.json"; }
};

TEST_F(PsycheStatusTest, WritesFiveLinesAndReadsThemBack) {
  // The expected text fixes a two-space indent, the key order generation, session_name,
  // last_started, and no trailing newline after the closing brace.
  const PsycheStatus record{3, "alice-psyche-3-08-00", "2026-05-20T08:00:00-07:00"};
  // The status folder is removed first, so the write must create its missing parent folder itself.
  fs::remove_all(home_.home() / "status");
  write_psyche_status(testing::agent_id("alice"), record);
  EXPECT_EQ(read_file(status_file()),
            "{\n  \"generation\": 3,\n  \"session_name\": \"alice-psyche-3-08-00\",\n"
            "  \"last_started\": \"2026-05-20T08:00:00-07:00\"\n}");
  EXPECT_EQ(read_psyche_status(testing::agent_id("alice")), record);
  // bob has no file, so the read gives nullopt instead of failing.
  EXPECT_EQ(read_psyche_status(testing::agent_id("bob")), std::nullopt);
}

TEST_F(PsycheStatusTest, ReadsStrictly) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<PsycheStatus> record;
  };
  // The two string keys are shared by most rows, so a row can change only the generation.
  const std::string names = R"("session_name":"s","last_started":"t")";
  // Generation must be an unsigned 32-bit integer: 4294967295 (2^32 - 1) is read, while
  // 4294967296, -1, 3.5, "3" and null are refused. All three keys are required with their exact
  // JSON types. Key order and extra keys do not matter. A repeated key, a truncated object and a
  // 0xFE byte, which is not valid UTF-8, each give nullopt.
  const Row rows[] = {
      {"full", R"({"generation":2,)" + names + "}", PsycheStatus{2, "s", "t"}},
      {"any_order_extra_key", R"({"last_started":"t","pid":7,"session_name":"s","generation":0})",
       PsycheStatus{0, "s", "t"}},
      {"max", R"({"generation":4294967295,)" + names + "}", PsycheStatus{4294967295u, "s", "t"}},
      {"empty_object", "{}", std::nullopt},
      {"two_keys", R"({"generation":2,"session_name":"s"})", std::nullopt},
      {"negative", R"({"generation":-1,)" + names + "}", std::nullopt},
      {"too_big", R"({"generation":4294967296,)" + names + "}", std::nullopt},
      {"fraction", R"({"generation":3.5,)" + names + "}", std::nullopt},
      {"text_generation", R"({"generation":"3",)" + names + "}", std::nullopt},
      {"null_generation", R"({"generation":null,)" + names + "}", std::nullopt},
      {"number_name", R"({"generation":1,"session_name":5,"last_started":"t"})", std::nullopt},
      {"null_started", R"({"generation":1,"session_name":"s","last_started":null})", std::nullopt},
      {"key_twice", R"({"generation":1,"generation":1,)" + names + "}", std::nullopt},
      {"half_written", R"({"generation":1,"session_na)", std::nullopt},
      {"not_utf8", "{\"generation\":1,\"session_name\":\"\xfe\",\"last_started\":\"t\"}", std::nullopt},
  };
  // Every row overwrites the same file, so each row is read on its own; the row name labels a
  // failure.
  for (const Row& row : rows) {
    write_file(status_file(), row.text);
    EXPECT_EQ(read_psyche_status(testing::agent_id("alice")), row.record) << row.name;
  }
}

TEST_F(PsycheStatusTest, AWriteReplacesTheFileWhole) {
  write_psyche_status(testing::agent_id("alice"), PsycheStatus{1, "old", "t"});
  const fs::path link = dir_.path() / "old-status";
  // The hard link keeps the old file's inode. If the second write truncated and rewrote that file
  // in place, the link would show the new text or a mix of old and new.
  fs::create_hard_link(status_file(), link);
  write_psyche_status(testing::agent_id("alice"), PsycheStatus{2, "new", "t"});
  // A reader of the old file still sees it whole.
  EXPECT_EQ(PsycheStatus::parse(read_file(link)), (PsycheStatus{1, "old", "t"}));
  EXPECT_EQ(read_psyche_status(testing::agent_id("alice")), (PsycheStatus{2, "new", "t"}));
}

TEST_F(PsycheStatusTest, AnIdThatIsNoAgentIdNamesNoFile) {
  // The record's file is named by an agent id only; the check that makes one
  // refuses each of these.
  static_assert(!std::is_invocable_v<decltype(&psyche_status_path), std::string_view>);
  static_assert(!std::is_invocable_v<decltype(&write_psyche_status), std::string_view, const PsycheStatus&>);
  static_assert(!std::is_invocable_v<decltype(&read_psyche_status), std::string_view>);
  for (const char* id : {"../x", "", "a.b"}) EXPECT_FALSE(validate_agent_id(id)) << id;
  // With the status folder as the base, "../x" would have led to home/x.json. Neither that file
  // nor the status folder exists, because nothing was written.
  EXPECT_FALSE(fs::exists(home_.home() / "x.json"));
  EXPECT_FALSE(fs::exists(home_.home() / "status"));
}

}  // namespace
}  // namespace kiv
