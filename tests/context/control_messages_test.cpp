/*
 * Checks is_uuid_shape: true only for 36 characters of hex digits in either case, with hyphens at
 * the 8-4-4-4-12 boundaries. It is false for a wrong length, a non-hex character, a misplaced
 * hyphen, or another separator.
 */
#include "context/control_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(UuidShapeTest, Cases) {
  const std::string uuid = "5d1f4c3a-9e2b-4c1d-8f3e-2a7b6c9d0e1f";
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {uuid, true},
      {"ABCDEF01-2345-6789-abcd-ef0123456789", true},
      {"", false},
      {uuid.substr(0, 35), false},
      {uuid + "0", false},
      {"5d1f4c3a-9e2b-4c1d-8f3e-2a7b6c9d0e1g", false},
      {"5d1f4c3a+9e2b-4c1d-8f3e-2a7b6c9d0e1f", false},
      {"5d1f4c3a9-e2b-4c1d-8f3e-2a7b6c9d0e1f", false},
      {"5d1f4c3a-9e2b-4c1d-8f3e-2a7b6c9d0e-f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid_shape(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kiv
