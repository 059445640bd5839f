#include "base/id_validate.hpp"

#include <gmock/gmock.h>
#include <optional>
#include <string>
#include <type_traits>

namespace kiv {
namespace {

TEST(ValidateAgentIdTest, Accepts) {
  for (const std::string& id : std::vector<std::string>{"alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9", "-", "_", "9", "ada-psyche",
                         "ada-w3", std::string(64, 'a')})
    EXPECT_TRUE(validate_agent_id(id)) << id;
}

TEST(ValidateAgentIdTest, Refuses) {
  std::vector<std::string> ids = {"", std::string(65, 'a'), "../x",
                                  std::string(62, 'a').append("\xC3\xA9")};  // 64 bytes, one non-ASCII
  for (char c : std::string("/\\ ;|&$`\"'.\n\0", 13)) ids.push_back(std::string{'a', c, 'b'});
  for (const auto& id : ids) {
    auto r = validate_agent_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().id, id);
  }
}

TEST(ValidateAgentIdTest, DisplayShowsTheIdWithItsControlCharactersMasked) {
  auto r = validate_agent_id("a b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid agent_id 'a b': must match [A-Za-z0-9_-]{1,64}");
  // The error is echoed to a terminal: no line break, no escape sequence.
  auto hostile = validate_agent_id("x\ny\x1b[2J\x7f\xc3\xa9");
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().id, "x\ny\x1b[2J\x7f\xc3\xa9");
  EXPECT_EQ(hostile.error().display(), "invalid agent_id 'x?y?[2J?\xc3\xa9': must match [A-Za-z0-9_-]{1,64}");
}

// A bidirectional override would show the rest of the line, and the text
// around the id, in another order than it was written.
TEST(ValidatePerchIdTest, DisplayMasksBidirectionalOverrides) {
  struct Row {
    std::string id, shown;
  };
  const Row rows[] = {
      {"ab\xE2\x80\xAE" "cd", "ab?cd"},            // U+202E RIGHT-TO-LEFT OVERRIDE
      {"\xE2\x80\xAA" "x", "?x"},                    // U+202A
      {"x\xE2\x81\xA6y\xE2\x81\xA9", "x?y?"},      // U+2066, U+2069
      {"\xE2\x80\xA9" "x", "\xE2\x80\xA9x"},        // U+2029, no override: kept
      {"\xE2\x81\xAA" "x", "\xE2\x81\xAAx"},        // U+206A, past the range
  };
  for (const Row& row : rows) {
    auto r = validate_perch_id(row.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid perch id '" + row.shown + "': must match [A-Za-z0-9_-]{1,200}");
  }
}

TEST(ValidateIdCharsTest, SameAlphabetNoLengthBound) {
  EXPECT_TRUE(validate_id_chars(std::string(500, 'x')));
  EXPECT_TRUE(validate_id_chars("my_app-2"));
  for (const char* bad : {"", ".", "..", "a b", "a/b", "a\\b", "a:b", "\xC3\xA9"})
    EXPECT_FALSE(validate_id_chars(bad)) << bad;
}

TEST(ValidateSessionIdTest, UuidsAndIdsUpTo128Characters) {
  for (const std::string& id : {std::string("5d1f4c3a-9e2b-4c1d-8f3e-2a7b6c9d0e1f"), std::string("s"),
                                std::string(128, 'a')})
    EXPECT_TRUE(validate_session_id(id)) << id;
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("../x"), std::string("a/b"),
                                std::string("a.jsonl")})
    EXPECT_FALSE(validate_session_id(id)) << id;
  EXPECT_EQ(validate_session_id("a\nb/c").error().display(),
            "invalid session id 'a?b/c': must match [A-Za-z0-9_-]{1,128}");
}

// Each check gives its value with the text it was given; a longer check's
// value is refused where a shorter bound holds, and an agent id is a perch id
// and a name of the alphabet as it stands.
TEST(CheckedIdTest, EachCheckGivesItsIdAndTheNarrowerOnesWiden) {
  const std::string long_name(250, 'p');
  ASSERT_TRUE(validate_id_chars(long_name));
  EXPECT_EQ(validate_id_chars(long_name)->str(), long_name);
  EXPECT_FALSE(validate_perch_id(long_name));

  const PerchId perch = validate_perch_id(std::string(200, 'q')).value();
  EXPECT_EQ(perch.str(), std::string(200, 'q'));
  EXPECT_FALSE(validate_agent_id(perch.str()));

  const AgentId agent = validate_agent_id("ada").value();
  const PerchId as_perch = agent;
  const IdName as_name = agent;
  EXPECT_EQ(as_perch, agent);
  EXPECT_EQ(as_name, "ada");
  EXPECT_EQ(std::string_view(agent), "ada");
  EXPECT_LT(agent, validate_agent_id("bob").value());
}

TEST(CheckedIdTest, TheDazezaOfTheLongestSelfIsAPerchId) {
  const AgentId longest = validate_agent_id(std::string(64, 'a')).value();
  const PerchId psyche = psyche_id_of(longest);
  EXPECT_EQ(psyche.str(), std::string(64, 'a') + "-psyche");
  EXPECT_TRUE(validate_perch_id(psyche.str()));
  EXPECT_EQ(psyche_id_of(validate_agent_id("ada").value()), "ada-psyche");
}

TEST(CheckedIdTest, TheDazezaOfAPerchIdIsOneWhileItStaysWithinTheBound) {
  EXPECT_EQ(psyche_perch_id_of(validate_perch_id("ada").value()), std::optional<std::string_view>("ada-psyche"));
  const std::string at_bound(MAX_PERCH_ID_BYTES - 7, 'a');
  ASSERT_TRUE(psyche_perch_id_of(validate_perch_id(at_bound).value()));
  EXPECT_EQ(psyche_perch_id_of(validate_perch_id(at_bound).value())->str(), at_bound + "-psyche");
  EXPECT_EQ(psyche_perch_id_of(validate_perch_id(at_bound + "a").value()), std::nullopt);
}

// Only the checks make ids, and nothing turns one into another of a narrower
// type: an agent id is never given a perch id's text through a reference to
// its base, and no id is assigned a wider one.
static_assert(!std::is_constructible_v<IdName, std::string>);
static_assert(!std::is_constructible_v<PerchId, std::string>);
static_assert(!std::is_constructible_v<AgentId, std::string>);
static_assert(!std::is_constructible_v<PerchId, IdName>);
static_assert(!std::is_constructible_v<AgentId, PerchId>);
static_assert(std::is_final_v<AgentId>);
static_assert(!std::is_assignable_v<IdName&, const IdName&>);
static_assert(!std::is_assignable_v<PerchId&, const PerchId&>);
static_assert(!std::is_assignable_v<PerchId&, const AgentId&>);
static_assert(std::is_assignable_v<AgentId&, const AgentId&>);
static_assert(std::is_copy_constructible_v<PerchId> && std::is_copy_constructible_v<IdName>);

// A move copies: what was moved from still holds its id.
TEST(CheckedIdTest, AnIdMovedFromKeepsItsText) {
  AgentId agent = validate_agent_id("ada").value();
  const AgentId taken = std::move(agent);
  EXPECT_EQ(taken, "ada");
  EXPECT_EQ(agent.str(), "ada");  // NOLINT(bugprone-use-after-move)
  agent = validate_agent_id("bob").value();
  EXPECT_EQ(agent, "bob");
  PerchId perch = validate_perch_id("p").value();
  const PerchId moved = std::move(perch);
  EXPECT_EQ(perch.str(), "p");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved, "p");
}

}  // namespace
}  // namespace kiv
