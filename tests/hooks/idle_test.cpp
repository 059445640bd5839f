/*
 * Drives the hook-idle command and checks whether and where it leaves the .more-done sentinel.
 * Each run rebuilds a Self perch ada and a psyche perch ada-psyche nested under it, then sends a
 * Notification payload. The sentinel may appear only in the nested psyche folder, never at the
 * flat path. The cases fix which notification types and environments count, show that an existing
 * sentinel keeps its time, and show which Self records let write_more_done_sentinel act.
 */
#include "hooks/idle.hpp"

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/hook_support.hpp"
#include "support/ids.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::HookPerch;
using testing::write_file;
using testing::write_perch;

class IdleTest : public testing::HookTest {
 protected:
  // A perch nested under ada lives in ada/nested/<id>, so this is the one place the sentinel may
  // appear.
  fs::path psyche = home.home() / "kivery" / "ada" / "nested" / "ada-psyche";
  fs::path sentinel = psyche / ".more-done";
  // Where a flat psyche folder would sit; every test checks that nothing lands here.
  fs::path flat_sentinel = home.home() / "kivery" / "ada-psyche" / ".more-done";

  void self(const std::string& state, const std::string& session, bool psyche_ready = true) {
    // Wiping every perch first means each call, including each pass of a case loop, starts from
    // exactly these two records.
    fs::remove_all(home.home() / "kivery");
    write_perch(home, {.id = "ada", .state = state, .session_id = session});
    write_perch(home, {.id = "ada-psyche", .state = "psyche", .ready = psyche_ready, .nested_under = "ada"});
  }
  // The default extra member makes an idle prompt; callers pass other members to vary the type,
  // and env to set variables for the hook run.
  testing::RunResult idle(const std::string& extra = R"("notification_type":"idle_prompt")", platform::EnvList env = {}) {
    return hook("hook-idle", testing::hook_json("s-ada", "Notification", extra + R"(,"message":"Claude is waiting")"),
                env);
  }
};

TEST_F(IdleTest, AnIdleLiveSelfLeavesTheNestedSentinelOnly) {
  self("live", "s-ada");
  testing::RunResult r = idle();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
  ASSERT_TRUE(fs::exists(sentinel));
  EXPECT_EQ(fs::file_size(sentinel), 0u);
  EXPECT_FALSE(fs::exists(flat_sentinel));
}

TEST_F(IdleTest, OnlyAnIdlePromptOfAnOrdinarySessionCounts) {
  struct Case {
    const char* name;
    std::string extra;
    platform::EnvList env;
    bool sentinel;
  };
  // A payload with no notification_type still counts, and an empty KIV_ECHO_COMMUNE acts as unset;
  // any other type, or a type that is not text, does not.
  const Case cases[] = {
      {"no type", R"("x":1)", {}, true},
      {"empty echo commune variable", R"("notification_type":"idle_prompt")", {{"KIV_ECHO_COMMUNE", ""}}, true},
      {"echo commune run", R"("notification_type":"idle_prompt")", {{"KIV_ECHO_COMMUNE", "1"}}, false},
      {"permission prompt", R"("notification_type":"permission_prompt")", {}, false},
      {"type not text", R"("notification_type":7)", {}, false},
  };
  for (const Case& c : cases) {
    self("live", "s-ada");
    EXPECT_EQ(idle(c.extra, c.env).out, "") << c.name;
    EXPECT_EQ(fs::exists(sentinel), c.sentinel) << c.name;
    EXPECT_FALSE(fs::exists(flat_sentinel)) << c.name;
  }
}

TEST_F(IdleTest, AnOldSentinelKeepsItsTime) {
  self("live", "s-ada");
  write_file(sentinel, "");
  const auto old = fs::last_write_time(sentinel) - std::chrono::hours(1);
  // Backdating the sentinel by an hour makes any rewrite by the hook show up as a changed time.
  fs::last_write_time(sentinel, old);
  EXPECT_EQ(idle().exit_code, 0);
  EXPECT_EQ(fs::last_write_time(sentinel), old);
}

TEST_F(IdleTest, OnlyALiveSelfWithASessionAndAReadyDazeza) {
  struct Case {
    const char* name;
    std::string state;
    std::string session;
    bool ready;
    bool sentinel;
  };
  const Case cases[] = {
      {"live", "live", "s-ada", true, true},
      {"listener", "listener", "s-ada", true, false},
      {"no session", "live", "", true, false},
      {"Dazeza not ready", "live", "s-ada", false, false},
  };
  for (const Case& c : cases) {
    self(c.state, c.session, c.ready);
    // Calling the sentinel writer directly, without the hook, leaves only the perch state, session
    // and ready file to decide.
    write_more_done_sentinel(testing::perch_id("ada"));
    EXPECT_EQ(fs::exists(sentinel), c.sentinel) << c.name;
    EXPECT_FALSE(fs::exists(flat_sentinel)) << c.name;
  }
  fs::remove_all(home.home() / "kivery");
  write_more_done_sentinel(testing::perch_id("ada"));  // no record
  // A Self whose record names an id that is no perch id is never found.
  self("live", "s-ada");
  const fs::path record = home.home() / "kivery" / "ada" / "info.json";
  std::string text = testing::read_file(record);
  // Replacing the 14 characters of "kiv_id":"ada" makes the record name ../ada, an id the perch-id
  // check refuses.
  text.replace(text.find(R"("kiv_id":"ada")"), 14, R"("kiv_id":"../ada")");
  write_file(record, text);
  EXPECT_EQ(idle().exit_code, 0);
  EXPECT_FALSE(fs::exists(sentinel));
}

}  // namespace
}  // namespace kiv
