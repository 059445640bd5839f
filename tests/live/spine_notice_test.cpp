/*
 * Table test of extract_psyche_dead_id, where each row gives a text and the id it should yield, or
 * none. The rows set the rules. The id needs the exact upper-case marker and at least one space
 * after it, and it may sit inside an EVENT body. It ends at a line break or a <br>, and the first
 * marker wins. Surrounding whitespace is trimmed, but a space, dot or slash inside the id, or a
 * length past the bound, yields none.
 */
#include "live/spine_notice.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(SpineNoticeTest, FindsTheDeadDazezasId) {
  struct Row {
    std::string text;
    std::optional<std::string> id;
  };
  const Row rows[] = {
      {"PSYCHE_DEAD: ", std::nullopt},
      {"PSYCHE_DEAD:    ", std::nullopt},
      {R"(<EVENT type="msg" from="x">hello world</EVENT>)", std::nullopt},
      {"PSYCHE_DEAD: alice-psyche", "alice-psyche"},
      {R"(<EVENT type="msg" from="alice-touch">PSYCHE_DEAD: alice-psyche</EVENT>)", "alice-psyche"},
      {"PSYCHE_DEAD: foo\nother content", "foo"},
      {"PSYCHE_DEAD: foo<br>PSYCHE_DEAD: bar", "foo"},
      {"PSYCHE_DEAD:  spaced_id \t", "spaced_id"},
      {"PSYCHE_DEAD: a b", std::nullopt},
      {"PSYCHE_DEAD: a.b", std::nullopt},
      {"PSYCHE_DEAD: a/b", std::nullopt},
      {"PSYCHE_DEAD:alice-psyche", std::nullopt},
      {"psyche_dead: alice-psyche", std::nullopt},
      // The longest Dazeza id, and one byte past any.
      {"PSYCHE_DEAD: " + std::string(64, 'a') + "-psyche", std::string(64, 'a') + "-psyche"},
      {"PSYCHE_DEAD: " + std::string(65, 'a') + "-psyche", std::nullopt},
      {"PSYCHE_DEAD: " + std::string(15'000'000, 'x'), std::nullopt},
  };
  for (const Row& row : rows) {
    const auto id = extract_psyche_dead_id(row.text);
    // The result is copied into an owned optional string so it compares with row.id. Failure
    // output shows only the first 80 bytes, which keeps the 15-million-byte row readable.
    EXPECT_EQ(id ? std::optional<std::string>(*id) : std::nullopt, row.id) << row.text.substr(0, 80);
  }
}

}  // namespace
}  // namespace kiv
