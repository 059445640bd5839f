// The shape matcher stands in for regular expressions in several tests, so
// what it rejects matters as much as what it accepts.
#include "support/shape.hpp"

#include <gtest/gtest.h>

namespace kiv::testing {
namespace {

TEST(ShapeTest, EachPlaceholderTakesOnlyItsCharacters) {
  EXPECT_TRUE(matches_shape("2026-05-13", "####-##-##"));
  EXPECT_FALSE(matches_shape("2026-O5-13", "####-##-##"));
  EXPECT_TRUE(matches_shape("0123abcd", "%%%%%%%%"));
  EXPECT_FALSE(matches_shape("0123abcD", "%%%%%%%%"));
  EXPECT_FALSE(matches_shape("0123abcg", "%%%%%%%%"));
  EXPECT_TRUE(matches_shape("+02:00", "~##:##"));
  EXPECT_TRUE(matches_shape("-02:00", "~##:##"));
  EXPECT_FALSE(matches_shape("02:00:", "~##:##"));
}

TEST(ShapeTest, OtherCharactersAndTheLengthMustBeExact) {
  EXPECT_TRUE(matches_shape("at 12:30 PT", "at ##:## PT"));
  EXPECT_FALSE(matches_shape("at 12-30 PT", "at ##:## PT"));
  EXPECT_FALSE(matches_shape("at 12:30 PDT", "at ##:## PT"));
  EXPECT_FALSE(matches_shape("at 12:30 P", "at ##:## PT"));
  EXPECT_TRUE(matches_shape("", ""));
}

TEST(ShapeTest, AllDigitsWantsAtLeastOne) {
  EXPECT_TRUE(all_digits("0"));
  EXPECT_TRUE(all_digits("1234567890"));
  EXPECT_FALSE(all_digits(""));
  EXPECT_FALSE(all_digits("12a"));
  EXPECT_FALSE(all_digits(" 12"));
}

}  // namespace
}  // namespace kiv::testing
