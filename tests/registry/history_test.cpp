/*
 * Tests the project-history list kept in a perch's info.json. append_history_entry adds a name to
 * a JSON array or bumps its stamps. normalize_legacy_strings_to_objects turns bare name strings
 * into entry objects. append_project_history reads the perch record, applies both, and writes it
 * back, leaving the other keys and their order as they were. ProjectHistoryTest writes a fixed
 * record through put() and reads the array back through history(), so each test controls only the
 * project_history member.
 */
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "platform/clock.hpp"
#include "registry/history.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"

namespace kiv {
namespace {

using json::Json;
using testing::read_file;
using testing::write_file;

// Dereferences without a check, so it is only for literals known to be valid JSON.
Json parsed(const char* text) { return *json::parse(text); }

// A new name gets name, branch, first_seen and last_seen, with both stamps equal. A repeat keeps
// first_seen, moves last_seen and replaces the branch. The call returns true when the array
// changed.
TEST(HistoryEntryTest, AppendAndBump) {
  Json h = Json::array();
  EXPECT_TRUE(append_history_entry(h, "P", std::string("B1"), "T0"));
  EXPECT_EQ(json::dump_compact(h), R"([{"name":"P","branch":"B1","first_seen":"T0","last_seen":"T0"}])");
  EXPECT_TRUE(append_history_entry(h, "P", std::string("B2"), "T1"));
  EXPECT_EQ(json::dump_compact(h), R"([{"name":"P","branch":"B2","first_seen":"T0","last_seen":"T1"}])");

  Json machines = Json::array();
  // With a nullopt branch, no branch key is written at all, neither on the first entry nor on a
  // bump.
  append_history_entry(machines, "pc", std::nullopt, "T0");
  EXPECT_EQ(json::dump_compact(machines), R"([{"name":"pc","first_seen":"T0","last_seen":"T0"}])");
  append_history_entry(machines, "pc", std::nullopt, "T1");
  EXPECT_EQ(json::dump_compact(machines), R"([{"name":"pc","first_seen":"T0","last_seen":"T1"}])");

  // Non-object elements are skipped. A matching object that lacks fields gets last_seen and then
  // branch added at the end, keeping its extra key; first_seen is not added.
  Json odd = parsed(R"([5,"P",{"name":"P","extra":true}])");
  append_history_entry(odd, "P", std::string("b"), "T2");
  EXPECT_EQ(json::dump_compact(odd), R"([5,"P",{"name":"P","extra":true,"last_seen":"T2","branch":"b"}])");
}

// Each bare string becomes an object with an empty branch and the given stamp, in its own
// position. A string is dropped when an object of that name exists, duplicate strings collapse to
// one, and other values stay untouched. The second pass with "T9" must change nothing, so the
// conversion runs only once.
TEST(HistoryEntryTest, NormalizeLegacyTexts) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {R"(["P",{"name":"Q","branch":"B1","first_seen":"T0","last_seen":"T0"}])",
       R"([{"name":"P","branch":"","first_seen":"T1","last_seen":"T1"},{"name":"Q","branch":"B1","first_seen":"T0","last_seen":"T0"}])"},
      {R"(["P",{"name":"P","branch":"b","first_seen":"T0","last_seen":"T0"}])",
       R"([{"name":"P","branch":"b","first_seen":"T0","last_seen":"T0"}])"},
      {R"(["P","P"])", R"([{"name":"P","branch":"","first_seen":"T1","last_seen":"T1"}])"},
      {R"([1,null,{"x":1}])", R"([1,null,{"x":1}])"},
  };
  for (const Row& row : rows) {
    Json h = parsed(row.in);
    normalize_legacy_strings_to_objects(h, "T1");
    EXPECT_EQ(json::dump_compact(h), row.out) << row.in;
    normalize_legacy_strings_to_objects(h, "T9");
    EXPECT_EQ(json::dump_compact(h), row.out) << row.in;
  }
}

class ProjectHistoryTest : public ::testing::Test {
 protected:
  // activate() returns the environment guards. Keeping them as a member holds the temporary home
  // in place for the whole test, and home must be declared before env.
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  // A valid perch record without its closing brace: put() appends a tail, which must start with a
  // comma, and then closes it. "zz" checks that unrelated keys survive a rewrite.
  const std::string base = R"({"kiv_id":"ada","started":"t","mode":"listen","pid":1,"session_id":"s","state":"live","zz":{"keep":1})";
  void put(const std::string& tail) { write_file(info_file(testing::id_name("ada")).value(), base + tail + "}"); }
  Json history() {
    // Assumes project_history exists: the result of find is dereferenced unchecked.
    return *json::find(*json::parse(read_file(info_file(testing::id_name("ada")).value())), "project_history");
  }
};

TEST_F(ProjectHistoryTest, RecordsNamesInOrderAndKeepsOtherKeys) {
  // A repeat within the same second changes nothing. The calls start just
  // after a second has begun; should a busy machine still take them past
  // it, another try follows.
  bool same_second = false;
  // Up to ten tries to make the first and repeat calls fall in the same second.
  for (int attempt = 0; attempt < 10 && !same_second; ++attempt) {
    put("");
    // An empty name list changes nothing and returns false.
    EXPECT_FALSE(append_project_history(testing::id_name("ada"), {}, std::string("B1")));
    // Starting just after a second begins gives the calls below the best chance of sharing a
    // stamp.
    testing::wait_for_next_second();
    const std::string before = platform::now_iso_utc();
    EXPECT_TRUE(append_project_history(testing::id_name("ada"), {"P", "Q"}, std::string("B1")));
    const std::string text = read_file(info_file(testing::id_name("ada")).value());
    // The new member is appended after the existing text, so the record's keys keep their order.
    EXPECT_TRUE(text.starts_with(base + R"(,"project_history":[)")) << text;
    // The perch folder holds only info.json, so the rewrite leaves no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(perch_dir(testing::id_name("ada")).value()), {}), 1);
    const bool changed = append_project_history(testing::id_name("ada"), {"P"}, std::string("B1"));
    const std::string unchanged = read_file(info_file(testing::id_name("ada")).value());
    // If the clock moved, P's last_seen could legitimately change, so the no-change claim is only
    // checked within one second.
    if (platform::now_iso_utc() != before) continue;
    same_second = true;
    EXPECT_FALSE(changed);
    EXPECT_EQ(unchanged, text);
  }
  ASSERT_TRUE(same_second) << "the clock crossed a second in every try";
  // Q keeps the first_seen of the earlier call, which equals P's, takes branch B2, and R is
  // appended third.
  EXPECT_TRUE(append_project_history(testing::id_name("ada"), {"Q", "R"}, std::string("B2")));
  Json h = history();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0]["name"], "P");
  EXPECT_EQ(h[1]["name"], "Q");
  EXPECT_EQ(h[1]["branch"], "B2");
  EXPECT_EQ(h[1]["first_seen"], h[0]["first_seen"]);
  EXPECT_EQ(h[2]["name"], "R");
  EXPECT_TRUE(InfoJson::parse(read_file(info_file(testing::id_name("ada")).value())));
}

// A bare string entry makes InfoJson::parse reject the file until append_project_history upgrades
// it.
TEST_F(ProjectHistoryTest, UpgradesLegacyEntries) {
  put(R"(,"project_history":["P"])");
  EXPECT_FALSE(InfoJson::parse(read_file(info_file(testing::id_name("ada")).value())));
  EXPECT_TRUE(append_project_history(testing::id_name("ada"), {"P"}, std::string("B1")));
  Json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["branch"], "B1");
  EXPECT_TRUE(InfoJson::parse(read_file(info_file(testing::id_name("ada")).value())));
}

TEST_F(ProjectHistoryTest, WithoutABranchTheRecordStillReads) {
  // An old entry without a branch gets "" added, and the new entry also gets "".
  put(R"(,"project_history":[{"name":"old","first_seen":"a","last_seen":"b"}])");
  EXPECT_TRUE(append_project_history(testing::id_name("ada"), {"P"}, std::nullopt));
  Json h = history();
  EXPECT_EQ(h[0]["branch"], "");
  EXPECT_EQ(h[1]["branch"], "");
  ASSERT_TRUE(InfoJson::parse(read_file(info_file(testing::id_name("ada")).value())));

  put(R"(,"project_history":[{"name":"P","branch":"main","first_seen":"a","last_seen":"b"}])");
  EXPECT_TRUE(append_project_history(testing::id_name("ada"), {"P"}, std::nullopt));
  EXPECT_EQ(history()[0]["branch"], "main");  // a known branch is kept
}

// Bumped records keep their member order, with a missing branch added last. New records use the
// order name, branch, first_seen, last_seen.
TEST_F(ProjectHistoryTest, MemberOrderOfNewAndBumpedRecords) {
  // "NOW" stands for the stamp of the call; the older stamps are "a" and "b".
  struct Row {
    const char* name;
    const char* before;  // the project_history member, or "" for none
    std::optional<std::string> branch;
    const char* after;
    // Objects whose name is missing or not a string are left untouched and keep InfoJson::parse
    // failing. The existing Q entry still gets branch "".
    bool reads;  // the whole file still reads as a perch record
  };
  const Row rows[] = {
      {"new_without_branch", "", std::nullopt,
       R"([{"name":"P","branch":"","first_seen":"NOW","last_seen":"NOW"}])", true},
      {"new_with_branch", "", std::string("B"),
       R"([{"name":"P","branch":"B","first_seen":"NOW","last_seen":"NOW"}])", true},
      {"new_after_others", R"([{"name":"Q","branch":"m","first_seen":"a","last_seen":"b"}])", std::nullopt,
       R"([{"name":"Q","branch":"m","first_seen":"a","last_seen":"b"},{"name":"P","branch":"","first_seen":"NOW","last_seen":"NOW"}])",
       true},
      {"bump_keeps_branch", R"([{"name":"P","branch":"main","first_seen":"a","last_seen":"b"}])", std::nullopt,
       R"([{"name":"P","branch":"main","first_seen":"a","last_seen":"NOW"}])", true},
      {"bump_adds_missing_branch_at_end", R"([{"name":"P","first_seen":"a","last_seen":"b"}])", std::nullopt,
       R"([{"name":"P","first_seen":"a","last_seen":"NOW","branch":""}])", true},
      {"bump_sets_given_branch", R"([{"name":"P","first_seen":"a","last_seen":"b"}])", std::string("B"),
       R"([{"name":"P","first_seen":"a","last_seen":"NOW","branch":"B"}])", true},
      {"legacy_text", R"(["P"])", std::nullopt,
       R"([{"name":"P","branch":"","first_seen":"NOW","last_seen":"NOW"}])", true},
      {"nameless_objects_untouched", R"([{"x":1},{"name":5,"first_seen":"a"},{"name":"Q","first_seen":"a","last_seen":"b"}])",
       std::nullopt,
       R"([{"x":1},{"name":5,"first_seen":"a"},{"name":"Q","first_seen":"a","last_seen":"b","branch":""},)"
       R"({"name":"P","branch":"","first_seen":"NOW","last_seen":"NOW"}])",
       false},
  };
  for (const Row& row : rows) {
    // An empty before string means the record has no project_history member.
    put(*row.before ? std::string(R"(,"project_history":)") + row.before : std::string());
    ASSERT_TRUE(append_project_history(testing::id_name("ada"), {"P"}, row.branch)) << row.name;
    Json h = history();
    std::string now;
    // P's last_seen is the stamp of this call, found so it can be masked.
    for (const Json& entry : h)
      if (const Json* n = json::find(entry, "name"); n != nullptr && *n == "P")
        now = *json::as_string(*json::find(entry, "last_seen"));
    ASSERT_FALSE(now.empty()) << row.name;
    std::string text = json::dump_compact(h);
    // Every copy of the stamp is replaced by "NOW". The search resumes 3 characters on, the length
    // of "NOW", so it starts after the text just inserted.
    for (auto at = text.find(now); at != std::string::npos; at = text.find(now, at + 3)) text.replace(at, now.size(), "NOW");
    EXPECT_EQ(text, row.after) << row.name;
    EXPECT_EQ(InfoJson::parse(read_file(info_file(testing::id_name("ada")).value())).has_value(), row.reads)
        << row.name;
  }
}

TEST_F(ProjectHistoryTest, RefusesMissingOrMalformedFiles) {
  // A missing perch returns false and creates no folder.
  EXPECT_FALSE(append_project_history(testing::id_name("ghost"), {"P"}, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(perch_dir(testing::id_name("ghost")).value()));
  // Unreadable JSON is refused and left byte for byte as it was; a top-level array is refused as
  // well.
  write_file(info_file(testing::id_name("ada")).value(), "not json");
  EXPECT_FALSE(append_project_history(testing::id_name("ada"), {"P"}, std::nullopt));
  EXPECT_EQ(read_file(info_file(testing::id_name("ada")).value()), "not json");
  write_file(info_file(testing::id_name("ada")).value(), "[]");
  EXPECT_FALSE(append_project_history(testing::id_name("ada"), {"P"}, std::nullopt));
}

TEST_F(ProjectHistoryTest, Lookups) {
  // Both a bare string and an object name count as history. A missing perch and an empty name list
  // both give false.
  put(R"(,"project_history":["P",{"name":"Q","branch":"","first_seen":"a","last_seen":"b"}])");
  EXPECT_TRUE(perch_has_repo_history(testing::id_name("ada"), "P"));
  EXPECT_TRUE(perch_has_repo_history(testing::id_name("ada"), "Q"));
  EXPECT_FALSE(perch_has_repo_history(testing::id_name("ada"), "R"));
  EXPECT_FALSE(perch_has_repo_history(testing::id_name("ghost"), "P"));
  EXPECT_TRUE(perch_has_any_repo_history(testing::id_name("ada"), {"R", "Q"}));
  EXPECT_FALSE(perch_has_any_repo_history(testing::id_name("ada"), {"R", "S"}));
  EXPECT_FALSE(perch_has_any_repo_history(testing::id_name("ada"), {}));
}

}  // namespace
}  // namespace kiv
