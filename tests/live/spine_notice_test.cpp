#include "live/spine_notice.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(SpineNoticeTest, FindsTheDeadDazezasId) {
  struct Row {
    std::string text;
    std::optional<std::string_view> id;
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
  };
  for (const Row& row : rows) EXPECT_EQ(extract_psyche_dead_id(row.text), row.id) << row.text;
}

}  // namespace
}  // namespace kiv
