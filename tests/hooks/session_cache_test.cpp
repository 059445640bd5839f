/*
 * Tests the session cache, a file of session, tab, id lines that maps a session to a perch id,
 * answering only after the named record is checked. remember_session takes only ids that passed
 * validate_perch_id, keeps one line per session with the newest last, and bounds the file length.
 * cached_perch_for_session answers only when the perch folder, flat or nested, holds a ready
 * record with that session in a state such as live, listener or capsule. Bad lines, an ill-formed
 * session, a deleted file or a folder in its place cost only the hint, never an error.
 */
#include "hooks/session_cache.hpp"

#include <gmock/gmock.h>
#include <string_view>
#include <type_traits>

#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"

namespace kiv {
namespace {

using testing::read_file;
using testing::write_file;

class SessionCacheTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();

  // A perch folder (flat, or nested under `parent`) with a record and, when
  // `ready`, its ready file.
  fs::path perch(const std::string& id, const std::string& session, const std::string& state = "live",
                 bool ready = true, const std::string& parent = "") {
    // Nested perches go under <parent>/nested/<id>, a layout the cache lookup must also reach.
    fs::path folder = kivery_dir().value() / (parent.empty() ? fs::path(id) : fs::path(parent) / "nested" / id);
    write_file(folder / "info.json", R"({"kiv_id":")" + id + R"(","started":"t","mode":"listen","pid":1,"session_id":")" +
                                         session + R"(","state":")" + state + R"("})");
    if (ready) write_file(folder / "ready", "");
    return folder;
  }
  static std::optional<std::string> cached(std::string_view session) {
    // value() takes the lookup's own success; the inner optional is empty when no entry holds.
    auto perch = cached_perch_for_session(session).value();
    if (!perch) return std::nullopt;
    return perch->str();
  }
  // An id is remembered as the lookups give it: checked as a perch id.
  static void remember(std::string_view session, std::string_view id) {
    ASSERT_TRUE(remember_session(session, testing::perch_id(id)).ok());
  }
};

TEST_F(SessionCacheTest, RemembersAndAnswersWhileTheRecordAgrees) {
  perch("ada", "s-1");
  EXPECT_EQ(cached("s-1"), std::nullopt);
  remember("s-1", "ada");
  EXPECT_EQ(read_file(session_cache_path().value()), "s-1\tada\n");
  EXPECT_EQ(cached("s-1"), "ada");
  EXPECT_EQ(cached("s-2"), std::nullopt);
}

TEST_F(SessionCacheTest, AnEntryCountsOnlyForAReadySelfPerchCarryingTheSession) {
  struct Case {
    const char* name;
    std::string state;
    std::string recorded_session;
    bool ready;
    bool counts;
  };
  // Only a ready record in the live, listener or capsule state that carries the same session lets
  // the entry answer; a stale session, a missing ready file, or a psyche, spine or touch record
  // does not.
  const Case cases[] = {
      {"live", "live", "s", true, true},
      {"listener", "listener", "s", true, true},
      {"capsule", "capsule", "s", true, true},
      {"stale session", "live", "other", true, false},
      {"no ready file", "live", "s", false, false},
      {"psyche", "psyche", "s", true, false},
      {"spine", "spine", "s", true, false},
      {"touch", "touch", "s", true, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(kivery_dir().value() / "ada");
    perch("ada", c.recorded_session, c.state, c.ready);
    // Remembering s each round leaves a single line for it, so every case reads a fresh entry.
    remember("s", "ada");
    EXPECT_EQ(cached("s").has_value(), c.counts) << c.name;
  }
}

TEST_F(SessionCacheTest, NestedWorkerPerchesAreFound) {
  perch("ada-w1", "s", "working", true, "ada");
  remember("s", "ada-w1");
  EXPECT_EQ(cached("s"), "ada-w1");
}

TEST_F(SessionCacheTest, ADeletedRecordOrCacheCostsOnlyTheHint) {
  fs::path folder = perch("ada", "s");
  remember("s", "ada");
  fs::remove(folder / "info.json");
  // The entry stays in the file but no longer answers, because its record is gone.
  EXPECT_EQ(cached("s"), std::nullopt);
  perch("ada", "s");
  ASSERT_TRUE(clear_session_cache().ok());
  EXPECT_FALSE(fs::exists(session_cache_path().value()));
  // The record is back but the cache was cleared, and the lookup still answers nothing: the cache
  // itself never scans records.
  EXPECT_EQ(cached("s"), std::nullopt);
  EXPECT_TRUE(clear_session_cache().ok());  // nothing there: still fine
}

TEST_F(SessionCacheTest, TheNewestEntryOfASessionSpeaksForIt) {
  perch("ada", "s");
  perch("mira", "s");
  remember("s", "ada");
  remember("t", "mira");
  remember("s", "mira");
  // Remembering s again drops its earlier line and appends the new one, so t now comes first.
  EXPECT_EQ(read_file(session_cache_path().value()), "t\tmira\ns\tmira\n");
  EXPECT_EQ(cached("s"), "mira");
}

TEST_F(SessionCacheTest, KeepsTheNewestEntriesWithinTheBound) {
  // With s0 through s265 written and only s10 onward kept, these expectations hold for a bound of
  // 256, with the oldest ten dropped.
  for (std::size_t i = 0; i < SESSION_CACHE_MAX_ENTRIES + 10; ++i) remember("s" + std::to_string(i), "ada");
  std::string text = read_file(session_cache_path().value());
  EXPECT_EQ(testing::count_of(text, "\n"), SESSION_CACHE_MAX_ENTRIES);
  EXPECT_THAT(text, ::testing::StartsWith("s10\tada\n"));
  EXPECT_THAT(text, ::testing::EndsWith("s265\tada\n"));
}

TEST_F(SessionCacheTest, RefusesIllFormedIdsAndSkipsBadLines) {
  perch("ada", "s");
  // The session s;rm is ill-formed, so it is skipped with an ok status; the file is still absent
  // below.
  remember("s;rm", "ada");
  // An id that is no perch id never reaches the cache: the check refuses
  // it, and the cache takes only the ids the check gives.
  static_assert(!std::is_invocable_v<decltype(remember_session)&, std::string_view, std::string_view>);
  for (const std::string_view bad : {"../ada", "a\tb"}) {
    auto refused = validate_perch_id(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().display(), ::testing::StartsWith("invalid perch id '")) << bad;
  }
  EXPECT_FALSE(fs::exists(session_cache_path().value()));
  EXPECT_EQ(cached("$(x)"), std::nullopt);
  // A line without a tab, a line whose id the check refuses, and a line cut off after the tab are
  // each skipped; the one good line still answers.
  write_file(session_cache_path().value(), "garbage\ns\t../../etc\ns\tada\nhalf-line\t");
  EXPECT_EQ(cached("s"), "ada");
  remember("t", "ada");
  // The next write keeps only the good lines and drops the bad ones.
  EXPECT_EQ(read_file(session_cache_path().value()), "s\tada\nt\tada\n");
}

TEST_F(SessionCacheTest, AFolderInThePlaceOfTheCacheIsNoFailure) {
  perch("ada", "s");
  fs::create_directories(session_cache_path().value() / "x");
  // Writing where a folder stands still reports ok, and lookups then find nothing.
  remember("s", "ada");
  EXPECT_EQ(cached("s"), std::nullopt);
  EXPECT_TRUE(clear_session_cache().ok());
}

}  // namespace
}  // namespace kiv
