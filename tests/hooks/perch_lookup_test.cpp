/*
 * Tests the hook-side perch lookups against records written into a temporary home.
 * find_by_parent_pid matches a record's stored parent_pid against this process's parent, and
 * find_by_session and find_for_session go by session. A lookup returns the record's kiv_id, not
 * its folder name. When find_by_session finds a perch through the parent fallback, it also writes
 * the new session into that record and into the cache; find_for_session does not.
 */
#include "hooks/perch_lookup.hpp"

#include <gmock/gmock.h>

#include "hooks/session_cache.hpp"
#include "platform/spawn.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/hook_support.hpp"

namespace kiv {
namespace {

using testing::HookPerch;
using testing::read_file;
using testing::write_perch;

class PerchLookupTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  // These scoped entries are held for the fixture's whole life so that the home stays active
  // throughout each test.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  // The parent-pid walk of this very process, as the lookups take it.
  std::uint32_t parent = get_parent_pid().value();

  HookPerches perches() { return HookPerches::open().value(); }
  std::string session_of(const std::string& id) {
    // A record that will not parse yields a marker text instead of failing, so an expectation on
    // it fails readably.
    auto record = InfoJson::parse(read_file(kivery_dir().value() / id / "info.json"));
    return record ? record->session_id : "<unreadable>";
  }
};

TEST_F(PerchLookupTest, FindsByParentPidOnlyAmongReadySelfPerches) {
  struct Case {
    const char* name;
    HookPerch perch;
    bool found;
  };
  // Only live and listener records with the matching parent pid and a ready file are found. A pid
  // one off, a missing pid, or a psyche, spine or touch state is not.
  const Case cases[] = {
      {"live", {.id = "ada", .parent_pid = parent}, true},
      {"listener", {.id = "ada", .state = "listener", .parent_pid = parent}, true},
      {"other parent", {.id = "ada", .parent_pid = parent + 1}, false},
      {"no parent pid", {.id = "ada"}, false},
      {"no ready file", {.id = "ada", .parent_pid = parent, .ready = false}, false},
      {"psyche", {.id = "ada", .state = "psyche", .parent_pid = parent}, false},
      {"spine", {.id = "ada", .state = "spine", .parent_pid = parent}, false},
      {"touch", {.id = "ada", .state = "touch", .parent_pid = parent}, false},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty kivery folder so that no earlier perch can answer.
    fs::remove_all(kivery_dir().value());
    write_perch(home, c.perch);
    EXPECT_EQ(perches().find_by_parent_pid().has_value(), c.found) << c.name;
  }
}

TEST_F(PerchLookupTest, TheIdIsTheRecordsAndMustBeWellFormed) {
  fs::path folder = write_perch(home, {.id = "ada", .parent_pid = parent});
  // After the rename the lookup still answers ada, so the id comes from the record, not the
  // folder.
  fs::rename(folder, kivery_dir().value() / "folder-name");
  EXPECT_EQ(perches().find_by_parent_pid(), "ada");
  write_perch(home, {.id = "../../x", .parent_pid = parent});
  fs::remove_all(kivery_dir().value() / "folder-name");
  // The only matching record names ../../x, which the id check refuses, so nothing is found.
  EXPECT_EQ(perches().find_by_parent_pid(), std::nullopt);
}

TEST_F(PerchLookupTest, SessionLookupPatchesOnlyThroughTheParentFallback) {
  write_perch(home, {.id = "ada", .session_id = "old", .parent_pid = parent,
                     .extra_members = R"("custom":{"kept":true})"});
  write_perch(home, {.id = "mira", .session_id = "s-mira"});

  // No record carries session new, so ada is found through its parent pid, yet find_for_session
  // leaves its record as it was.
  EXPECT_EQ(perches().find_for_session("new"), "ada");
  EXPECT_EQ(session_of("ada"), "old");  // never patched

  EXPECT_EQ(perches().find_by_session("s-mira"), "mira");
  // The same fallback through find_by_session rewrites ada's session_id to new, keeps its other
  // members, and adds a cache line after mira's.
  EXPECT_EQ(perches().find_by_session("new"), "ada");
  EXPECT_EQ(session_of("ada"), "new");
  EXPECT_THAT(read_file(kivery_dir().value() / "ada" / "info.json"), ::testing::HasSubstr(R"("custom":{"kept":true})"));
  EXPECT_EQ(read_file(session_cache_path().value()), "s-mira\tmira\nnew\tada\n");
}

TEST_F(PerchLookupTest, TheCacheAnswersOnlyWhileItsEntryHolds) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> found;
  };
  // A stale entry never answers. Once mira's record changes session or vanishes, nothing else
  // carries s. With the cache deleted, or its perch gone, a scan of the records finds whichever
  // perch does carry s.
  const Case cases[] = {
      {"fresh", [] {}, "mira"},
      {"record moved on", [&] { write_perch(home, {.id = "mira", .session_id = "other"}); }, std::nullopt},
      {"record deleted", [&] { fs::remove(kivery_dir().value() / "mira" / "info.json"); }, std::nullopt},
      {"cache deleted", [] { (void)clear_session_cache(); }, "mira"},
      {"entry for a perch gone, record found", [&] {
         fs::remove_all(kivery_dir().value() / "mira");
         write_perch(home, {.id = "ines", .session_id = "s"});
       }, "ines"},
  };
  for (const Case& c : cases) {
    fs::remove_all(kivery_dir().value());
    write_perch(home, {.id = "mira", .session_id = "s"});
    // This first lookup fills the cache, so each change below meets a cache entry for s.
    ASSERT_EQ(perches().find_by_session("s"), "mira");
    c.change();
    EXPECT_EQ(perches().find_by_session("s"), c.found) << c.name;
  }
}

TEST_F(PerchLookupTest, PatchLeavesAnUnreadableRecordAlone) {
  fs::path folder = kivery_dir().value() / "ada";
  testing::write_file(folder / "info.json", "{not json");
  // The unparseable record is left byte for byte as it was.
  patch_session_id("ada", "s");
  EXPECT_EQ(read_file(folder / "info.json"), "{not json");
  patch_session_id("../x", "s");
  patch_session_id("ada", "$(x)");
  // Neither the id ../x nor the session $(x), nor the unreadable record, led to a cache file being
  // written.
  EXPECT_FALSE(fs::exists(session_cache_path().value()));
}

}  // namespace
}  // namespace kiv
