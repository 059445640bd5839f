#include "registry/perch_files.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "support/harness.hpp"

namespace kiv {
namespace {

using namespace std::string_literals;

constexpr std::string_view RECORD =
    R"({"kiv_id":"ada","started":"t","mode":"live","pid":1,"session_id":"s","state":"live","custom":{"kept":true}})";

// The one read of a perch's record as JSON serves callers that take
// different texts; each rule takes exactly what its callers took before.
TEST(ReadPerchJsonTest, EachRuleTakesItsShapesOfRecord) {
  struct Rule {
    const char* name;
    PerchJsonRule rule;
  };
  const Rule rules[] = {
      {"any", {}}, {"utf8", {.utf8 = true}}, {"object", {.object = true}}, {"record", {.record = true}}};
  struct Case {
    const char* name;
    std::optional<std::string> text;  // absent: no file
    const char* taken;                // by each rule in turn: any, utf8, object, record
  };
  const Case cases[] = {
      {"a perch record", std::string(RECORD), "YYYY"},
      {"an object that is no perch record", R"({"custom":1})", "YYYN"},
      {"an array", "[1]", "YYNN"},
      {"a text", R"("ada")", "YYNN"},
      {"no JSON", "{not json", "NNNN"},
      {"invalid UTF-8 in a text", "{\"a\":\"\xff\"}", "NNNN"},
      // The parser ends its input at a NUL byte; only the UTF-8 rule reads on.
      {"a record, a NUL byte and no UTF-8 after it", std::string(RECORD) + "\0\xff"s, "YNYY"},
      {"no file", std::nullopt, "NNNN"},
  };
  testing::TempDir dir;
  const fs::path info = info_file_at(dir.path());
  for (const Case& c : cases) {
    fs::remove(info);
    if (c.text) testing::write_file(info, *c.text);
    for (std::size_t i = 0; i < std::size(rules); ++i) {
      const bool taken = c.taken[i] == 'Y';
      auto read = read_perch_json_at(dir.path(), rules[i].rule);
      EXPECT_EQ(read.has_value(), taken) << c.name << ", rule " << rules[i].name;
    }
  }
}

TEST(ReadPerchJsonTest, KeepsEveryMemberAndFollowsNoLink) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "elsewhere.json", RECORD);
  fs::create_symlink(dir.path() / "elsewhere.json", info_file_at(dir.path()));
  EXPECT_EQ(read_perch_json_at(dir.path(), {}), std::nullopt);

  fs::remove(info_file_at(dir.path()));
  testing::write_file(info_file_at(dir.path()), RECORD);
  auto read = read_perch_json_at(dir.path(), {.record = true});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(json::dump_compact(*read), RECORD);
}

}  // namespace
}  // namespace kiv
