/*
 * Tests the per-agent session log. compose_session_line writes each entry as one JSON line, and
 * parse_session_lines keeps only well-formed rows. append_session_entry adds or updates a row,
 * keyed by session and trigger, in sessions.log inside the agent's worktree. seal_and_rotate
 * commits the collected rows and empties the file. A probe lets separate child processes append at
 * once, to check that no row is lost.
 */
#include "store/session_log.hpp"

#include <gmock/gmock.h>
#include <thread>

#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/probes.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::git_ok;
using testing::write_file;
using ::testing::HasSubstr;

// Runs inside a child copy of this test binary. It prints "ok" or the error text and exits nonzero
// on failure; ConcurrentWritersLoseNoRow reads that output back.
KIV_TEST_PROBE("append-session") {
  auto added = append_session_entry(testing::agent_id(args.at(0)), args.at(1), args.at(2));
  std::printf("%s\n", added ? "ok" : added.error().display().c_str());
  return added ? 0 : 1;
}

TEST(SessionLineTest, ComposesOneCanonicalLine) {
  // Fields come in the fixed order ts, session_uuid, trigger, and the line ends in one newline.
  EXPECT_EQ(compose_session_line("2026-05-20T08:00:00Z", "e0616fa0-1234-5678-9abc-def012345678", "pulse"),
            "{\"ts\":\"2026-05-20T08:00:00Z\",\"session_uuid\":\"e0616fa0-1234-5678-9abc-def012345678\","
            "\"trigger\":\"pulse\"}\n");
  // Newlines inside a value are escaped, so the line still holds exactly one newline: its last
  // character.
  std::string line = compose_session_line("t", "uuid\nwith\nnewline", "boot");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_THAT(line, HasSubstr("uuid\\nwith\\nnewline"));
}

TEST(SessionLineTest, ParsesRowsAndSkipsEverythingElse) {
  std::string text = compose_session_line("t1", "uuid1", "boot") + "not json\n" +
                     compose_session_line("t2", "uuid2", "pulse");
  auto rows = parse_session_lines(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (SessionEntry{"t1", "uuid1", "boot"}));
  EXPECT_EQ(rows[1], (SessionEntry{"t2", "uuid2", "pulse"}));

  std::string lines;
  for (const char* u : {"a", "b", "c"}) lines += compose_session_line(std::string("ts-") + u, u, "signoff");
  auto round = parse_session_lines(lines);
  ASSERT_EQ(round.size(), 3u);
  EXPECT_EQ(round[2], (SessionEntry{"ts-c", "c", "signoff"}));

  // Only the first line is kept. It shows that keys may come in any order, extra keys are allowed
  // and a CRLF ending is accepted. The blank line, the duplicated key, the non-string value, the
  // missing key and the JSON array are all skipped.
  auto mixed = parse_session_lines(
      "{ \"trigger\" : \"boot\", \"session_uuid\":\"u\", \"ts\":\"t\", \"extra\": 1 }\r\n"
      "\n"
      "{\"ts\":\"t\",\"session_uuid\":\"u\",\"trigger\":\"boot\",\"trigger\":\"pulse\"}\n"
      "{\"ts\":\"t\",\"session_uuid\":7,\"trigger\":\"boot\"}\n"
      "{\"ts\":\"t\",\"trigger\":\"boot\"}\n"
      "[\"t\",\"u\",\"boot\"]");
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0], (SessionEntry{"t", "u", "boot"}));
}

TEST(SessionLineTest, OnlyTheFourTriggers) {
  for (const char* ok : {"boot", "pulse", "commune", "signoff"}) EXPECT_TRUE(validate_trigger(ok)) << ok;
  for (const char* bad : {"", "BOOT", "heartbeat", "pulse ", "gibberish"}) EXPECT_FALSE(validate_trigger(bad)) << bad;
}

class SessionLogTest : public testing::StoreTest {
 protected:
  // The log is sessions.log inside the agent's worktree. value() assumes the worktree path
  // resolves.
  fs::path log(const std::string& id) { return agent_worktree_path(testing::id_name(id)).value() / "sessions.log"; }
};

TEST_F(SessionLogTest, OneRowPerSessionAndTrigger) {
  ASSERT_TRUE(append_session_entry(testing::agent_id("alpha"), "u1", "boot"));
  auto rows = parse_session_lines(testing::read_file(log("alpha")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, "u1");
  EXPECT_EQ(rows[0].trigger, "boot");

  // Rows are keyed by session and trigger. The repeated u1/pulse updates its existing row, so boot
  // plus three distinct triggers make four rows.
  for (const char* trigger : {"pulse", "commune", "signoff", "pulse"})
    ASSERT_TRUE(append_session_entry(testing::agent_id("alpha"), "u1", trigger));
  std::string text = testing::read_file(log("alpha"));
  EXPECT_EQ(parse_session_lines(text).size(), 4u);
  EXPECT_THAT(text, HasSubstr("\"session_uuid\":\"u1\""));

  // A later event of a pair moves only that row's time, in place.
  std::string old = compose_session_line("2020-01-01T00:00:00Z", "u0", "pulse") + text;
  write_file(log("alpha"), old);
  ASSERT_TRUE(append_session_entry(testing::agent_id("alpha"), "u0", "pulse"));
  rows = parse_session_lines(testing::read_file(log("alpha")));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].session_uuid, "u0");
  EXPECT_GT(rows[0].ts, "2020-01-01T00:00:00Z");
  // Nothing of this is committed.
  EXPECT_EQ(git_ok(agent_worktree_path(testing::id_name("alpha")).value(), {"rev-list", "--count", "HEAD"}), "1");
}

TEST_F(SessionLogTest, BadIdOrTriggerTouchesNothing) {
  // The log is named by an agent id only; the check that makes one refuses
  // "../etc".
  static_assert(
      !std::is_invocable_v<decltype(&append_session_entry), std::string_view, std::string_view, std::string_view>);
  static_assert(!std::is_invocable_v<decltype(&seal_and_rotate), std::string_view, std::uint32_t>);
  EXPECT_FALSE(validate_agent_id("../etc"));
  // A bad trigger fails before anything is created. Neither the log nor the agent's worktree
  // exists afterward, and the error lists the four triggers.
  auto bad_trigger = append_session_entry(testing::agent_id("alpha"), "u", "gibberish");
  ASSERT_FALSE(bad_trigger);
  EXPECT_EQ(bad_trigger.error().display(), "invalid trigger: gibberish (must be one of boot|pulse|commune|signoff)");
  EXPECT_FALSE(fs::exists(log("alpha")));
  EXPECT_FALSE(fs::exists(agent_worktree_path(testing::id_name("alpha")).value()));
}

TEST_F(SessionLogTest, ALogThatIsNotTextIsLeftAlone) {
  ASSERT_TRUE(append_session_entry(testing::agent_id("alpha"), "u1", "boot"));
  // Once the log holds bytes that are not text, an append fails with an Io error and leaves the
  // file's bytes untouched.
  write_file(log("alpha"), "\xff\xfe binary\n");
  auto added = append_session_entry(testing::agent_id("alpha"), "u1", "pulse");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, TrackedError::Kind::Io);
  EXPECT_EQ(testing::read_file(log("alpha")), "\xff\xfe binary\n");
}

TEST_F(SessionLogTest, SealCommitsTheRowsAndEmptiesTheFile) {
  for (const char* u : {"a", "b", "c"}) ASSERT_TRUE(append_session_entry(testing::agent_id("alpha"), u, "boot"));
  const std::string rows = testing::read_file(log("alpha"));
  // Sealing at generation 2 commits the three rows, with a subject naming the agent and the
  // generation, then truncates the file to zero bytes.
  ASSERT_TRUE(seal_and_rotate(testing::agent_id("alpha"), 2));
  const fs::path wt = agent_worktree_path(testing::id_name("alpha")).value();
  EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%s"}), "sessions: alpha seal gen 2");
  EXPECT_EQ(fs::file_size(log("alpha")), 0u);
  // git show's output comes back without the final newline here, so one is added before comparing.
  EXPECT_EQ(git_ok(wt, {"show", "HEAD:sessions.log"}) + "\n", rows);

  // Nothing to seal: an empty file, then one holding blank lines only.
  ASSERT_TRUE(seal_and_rotate(testing::agent_id("alpha"), 3));
  write_file(log("alpha"), "\n\n  \n");
  ASSERT_TRUE(seal_and_rotate(testing::agent_id("alpha"), 4));
  // Neither seal makes a commit: the count stays at 2, and the blank-only file is left as it was.
  EXPECT_EQ(git_ok(wt, {"rev-list", "--count", "HEAD"}), "2");
  EXPECT_EQ(testing::read_file(log("alpha")), "\n\n  \n");
}

TEST_F(SessionLogTest, SealWithoutALogMakesNoCommit) {
  // With no log file, sealing succeeds, commits nothing and creates no file.
  ASSERT_TRUE(seal_and_rotate(testing::agent_id("alpha"), 1));
  EXPECT_EQ(git_ok(agent_worktree_path(testing::id_name("alpha")).value(), {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_FALSE(fs::exists(log("alpha")));
}

TEST_F(SessionLogTest, ConcurrentWritersLoseNoRow) {
  ASSERT_TRUE(append_session_entry(testing::agent_id("alpha"), "u0", "boot"));
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Eight child processes append at once, each under its own session uuid, so the writes race
    // across processes. With the first row, nine rows must remain.
    threads.emplace_back([&, i] {
      auto run = platform::run_child(
          {.program = testing::self_executable().string(),
           .args = testing::probe_args("append-session", {"alpha", "u" + std::to_string(i + 1), "pulse"})});
      outputs[i] = run ? run->out : "spawn failed";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : outputs) EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(parse_session_lines(testing::read_file(log("alpha"))).size(), 9u);
}

}  // namespace
}  // namespace kiv
