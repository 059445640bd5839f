/*
 * Tests for bump_tracked_agent_info, which rewrites an agent's info.json in its worktree according
 * to a trigger, and for read_tracked_agent_info_or_fallback, which reads a summary from that
 * record or otherwise from the perch. The fixture resolves the record path through
 * tracked_agent_info_path and can write raw text into it after ensuring the worktree, so tests
 * start from any content they choose. The test asserts key order as well as values, so the order a
 * bump writes keys in is part of what is tested. A probe entry point lets separate processes run
 * one bump each, which is how concurrent writers are exercised.
 */
#include "store/tracked_record.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.hpp"
#include "base/time.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/records.hpp"
#include "store/tracked.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/probes.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::write_file;

// Child-process entry: bumps the agent args[0] with trigger commune, project args[1] and branch
// main, then prints 1 or 0 for whether the record was rewritten.
KIV_TEST_PROBE("bump-record") {
  bool rewritten = bump_tracked_agent_info(testing::agent_id(args.at(0)), "commune", {args.at(1)}, "main");
  std::printf("%d\n", rewritten);
  return 0;
}

class RecordTest : public testing::StoreTest {
 protected:
  fs::path path(const std::string& id = "alpha") { return tracked_agent_info_path(testing::id_name(id)).value(); }
  Json record(const std::string& id = "alpha") { return *json::parse(testing::read_file(path(id))); }
  // Collects keys in iteration order; the order checks below rely on Json iterating keys in the
  // order they are stored.
  std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  void store(const std::string& text) {
    ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
    write_file(path(), text);
  }
};

// A first commune builds the record from nothing: the machine and the project are filled in,
// last_started stays empty because commune does not set it, and last_project_name comes last in
// key order.
TEST_F(RecordTest, FirstCommuneRecordsMachineAndProject) {
  EXPECT_TRUE(bump_tracked_agent_info(testing::agent_id("alpha"), "commune", {"ledger"}, "main"));
  Json r = record();
  EXPECT_THAT(keys(r), ::testing::ElementsAre("agent_id", "last_started", "last_machine_name", "machine_history",
                                              "project_history", "last_project_name"));
  EXPECT_EQ(r["agent_id"], "alpha");
  EXPECT_EQ(r["last_started"], "");
  EXPECT_EQ(r["last_machine_name"], "WS-0417");
  EXPECT_EQ(r["last_project_name"], "ledger");
  ASSERT_EQ(r["machine_history"].size(), 1u);
  ASSERT_EQ(r["project_history"].size(), 1u);
  EXPECT_EQ(r["project_history"][0]["name"], "ledger");
  EXPECT_EQ(r["project_history"][0]["branch"], "main");
  // Compact, and still a tracked record.
  EXPECT_EQ(testing::read_file(path()).find_first_of(" \n"), std::string::npos);
  EXPECT_TRUE(TrackedAgentInfo::parse(testing::read_file(path())));
}

// Each row fixes, for one trigger, whether last_started is set, which project becomes
// last_project_name, and how many names reach project_history; every trigger records the machine.
TEST_F(RecordTest, WhatEachTriggerTouches) {
  struct Row {
    std::string trigger;
    std::vector<std::string> names;
    bool started;
    std::optional<std::string> project;
    size_t projects;
  };
  // pulse is given a name yet records none, while signoff records both names and takes the first
  // as last project.
  const Row rows[] = {
      {"boot", {}, true, std::nullopt, 0},
      {"pulse", {"ledger"}, false, std::nullopt, 0},
      {"commune", {}, false, std::nullopt, 0},
      {"signoff", {"ledger", "tools"}, false, "ledger", 2},
      {"migrate", {"ledger"}, true, "ledger", 1},
  };
  for (const Row& row : rows) {
    // A fresh agent per row keeps each trigger's effect from leaking into the next row.
    const std::string id = "agent-" + row.trigger;
    EXPECT_TRUE(bump_tracked_agent_info(testing::agent_id(id), row.trigger, row.names, "dev")) << row.trigger;
    Json r = record(id);
    EXPECT_EQ(r["last_started"] != "", row.started) << row.trigger;
    EXPECT_EQ(r["last_machine_name"], "WS-0417");
    EXPECT_EQ(r["machine_history"].size(), 1u);
    if (row.project)
      EXPECT_EQ(r["last_project_name"], *row.project) << row.trigger;
    else
      EXPECT_TRUE(r["last_project_name"].is_null()) << row.trigger;
    ASSERT_EQ(r["project_history"].size(), row.projects) << row.trigger;
    // History entries keep the order the names were passed in.
    for (size_t i = 0; i < row.projects; ++i) EXPECT_EQ(r["project_history"][i]["name"], row.names[i]);
  }
}

// Whether two bumps fall within one second is the clock's to say; the test
// takes what they cost out of it. With the worktree made, a bump runs no git
// but the ensure's two prunes, answered here at once, and the pair starts
// just after a second has begun: it fits in that second however busy the
// machine.
TEST_F(RecordTest, RepeatWithinOneSecondChangesNothing) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  const std::string real_git = platform::find_program("git").value().string();
  // The fake answers worktree prune immediately and hands every other command to the real git.
  testing::FakeGit fake(dir_.path() / "bin",
                        "case \" $* \" in *\" worktree prune \"*) exit 0;; esac\nexec " + real_git + " \"$@\"");
  for (int attempt = 0; attempt < 10; ++attempt) {
    testing::wait_for_next_second();
    const std::string before = platform::now_iso_utc();
    bool first = bump_tracked_agent_info(testing::agent_id("alpha"), "commune", {"ledger"}, "main");
    auto mtime = fs::last_write_time(path());
    bool second = bump_tracked_agent_info(testing::agent_id("alpha"), "commune", {"ledger"}, "main");
    // If the wall clock moved on during the pair, the second bump may rightly rewrite, so the
    // attempt is discarded and retried.
    if (platform::now_iso_utc() != before) continue;  // the second crossed into the next second
    // On a retried attempt the first bump is not required to report a rewrite.
    EXPECT_TRUE(first || attempt > 0);
    // The same trigger, project and branch within the same second leaves the file untouched, and
    // its modification time proves no write happened.
    EXPECT_FALSE(second);
    EXPECT_EQ(fs::last_write_time(path()), mtime);
    auto info = TrackedAgentInfo::parse(testing::read_file(path()));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->project_history.size(), 1u);
    EXPECT_EQ(info->project_history[0].branch, "main");
    return;
  }
  FAIL() << "never two bumps within one second";
}

// A boot with no names leaves the legacy string entries exactly as stored; only a bump that
// records a project turns them into records.
TEST_F(RecordTest, LegacyTextEntriesBecomeOneRecordPerName) {
  store(R"({"agent_id":"alpha","last_started":"","last_machine_name":"old","machine_history":[],)"
        R"("project_history":["ledger","keep"],"mine":1})");
  EXPECT_TRUE(bump_tracked_agent_info(testing::agent_id("alpha"), "boot", {}, ""));
  EXPECT_EQ(record()["project_history"], Json::parse(R"(["ledger","keep"])"));

  // ledger is updated in place with branch main, and keep is also turned into a record but keeps
  // its second position.
  EXPECT_TRUE(bump_tracked_agent_info(testing::agent_id("alpha"), "commune", {"ledger"}, "main"));
  Json r = record();
  ASSERT_EQ(r["project_history"].size(), 2u);
  EXPECT_EQ(r["project_history"][0]["name"], "ledger");
  EXPECT_EQ(r["project_history"][0]["branch"], "main");
  EXPECT_EQ(r["project_history"][1]["name"], "keep");
  // Keys this code does not know keep their place; a missing one is added last.
  EXPECT_THAT(keys(r), ::testing::ElementsAre("agent_id", "last_started", "last_machine_name", "machine_history",
                                              "project_history", "mine", "last_project_name"));

  // A string and a record with the same name merge into one entry, which takes the new branch and
  // a last_seen later than the stored one.
  store(R"({"agent_id":"alpha","project_history":["ledger",)"
        R"({"name":"ledger","branch":"old","first_seen":"2020-01-01T00:00:00Z","last_seen":"2020-01-01T00:00:00Z"}]})");
  EXPECT_TRUE(bump_tracked_agent_info(testing::agent_id("alpha"), "signoff", {"ledger"}, "main"));
  r = record();
  ASSERT_EQ(r["project_history"].size(), 1u);
  EXPECT_EQ(r["project_history"][0]["branch"], "main");
  EXPECT_GT(r["project_history"][0]["last_seen"].get<std::string>(), "2020-01-01T00:00:00Z");
}

// Only missing or non-JSON content is replaced; valid JSON that is not an object makes the bump
// return false and leave the file unchanged.
TEST_F(RecordTest, StartsAfreshOnlyWhenMissingOrNotJson) {
  store("[1,2]");
  EXPECT_FALSE(bump_tracked_agent_info(testing::agent_id("alpha"), "boot", {}, ""));
  EXPECT_EQ(testing::read_file(path()), "[1,2]");

  store("not json at all");
  EXPECT_TRUE(bump_tracked_agent_info(testing::agent_id("alpha"), "boot", {}, ""));
  EXPECT_EQ(record()["agent_id"], "alpha");

  // A record that exists but cannot be read right now keeps its histories.
  fs::remove(path());
  // The link names itself, so the record exists but cannot be opened; the bump refuses rather than
  // overwriting it, and the link survives.
  fs::create_symlink("info.json", path());
  EXPECT_FALSE(bump_tracked_agent_info(testing::agent_id("alpha"), "boot", {}, ""));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path())));
}

// Both functions reject a plain string_view id at compile time, so no unchecked text can reach the
// path that names a record.
TEST_F(RecordTest, BadIdWritesNothing) {
  // The record is named by a checked id only; the checks that make one
  // refuse "../etc".
  static_assert(!std::is_invocable_v<decltype(&bump_tracked_agent_info), std::string_view, std::string_view,
                                     const std::vector<std::string>&, std::string_view>);
  static_assert(!std::is_invocable_v<decltype(&read_tracked_agent_info_or_fallback), std::string_view>);
  EXPECT_FALSE(validate_agent_id("../etc"));
  EXPECT_FALSE(validate_id_chars("../etc"));
  EXPECT_FALSE(fs::exists(home_.home() / "psyches" / "tracked" / "etc"));
}

// Six processes each add a distinct project at once; all six must survive, so no read-modify-write
// may overwrite another's addition.
TEST_F(RecordTest, ConcurrentBumpsKeepEveryProject) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([i] {
      (void)platform::run_child({.program = testing::self_executable().string(),
                                 .args = testing::probe_args("bump-record", {"alpha", "p" + std::to_string(i)})});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(record()["project_history"].size(), 6u);
}

TEST_F(RecordTest, ReadPrefersTheTrackedRecordThenThePerch) {
  // With neither a record nor a perch, the read yields no summary at all.
  EXPECT_EQ(read_tracked_agent_info_or_fallback(testing::id_name("alpha")), std::nullopt);

  write_file(home_.home() / "kivery" / "alpha" / "info.json",
             R"({"started":"2026-05-20 08:00:00 PDT","project_history":["ledger",{"name":"x"}]})");
  auto perch = read_tracked_agent_info_or_fallback(testing::id_name("alpha"));
  ASSERT_TRUE(perch);
  // The perch's started text is used verbatim, the machine is the current one, and the first bare
  // name is the project; the incomplete object is ignored.
  EXPECT_EQ(*perch, (TrackedAgentSummary{"2026-05-20 08:00:00 PDT", "WS-0417", "ledger"}));

  write_file(home_.home() / "kivery" / "alpha" / "info.json",
             R"({"project_history":[{"name":"tools","branch":"b","first_seen":"f","last_seen":"l"}]})");
  EXPECT_EQ(read_tracked_agent_info_or_fallback(testing::id_name("alpha"))->last_project_name, "tools");

  // A tracked record that does not read as one sends the read to the perch.
  store(R"({"agent_id":"alpha","last_machine_name":"m","machine_history":[],"project_history":[]})");
  EXPECT_EQ(read_tracked_agent_info_or_fallback(testing::id_name("alpha"))->last_project_name, "tools");

  store(R"({"agent_id":"alpha","last_started":"s","last_machine_name":"m","last_project_name":null,)"
        R"("machine_history":[],"project_history":[]})");
  // A complete record wins over the perch, and its null last_project_name becomes an empty
  // optional.
  EXPECT_EQ(read_tracked_agent_info_or_fallback(testing::id_name("alpha")),
            (TrackedAgentSummary{"s", "m", std::nullopt}));
}

}  // namespace
}  // namespace kiv
