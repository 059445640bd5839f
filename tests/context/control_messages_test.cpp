#include "context/control_messages.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ControlMessagesTest, UuidShape) {
  struct Case {
    const char* text;
    bool shaped;
  };
  const Case cases[] = {
      {"12345678-1234-1234-1234-123456789012", true},
      {"ABCDEF12-3456-7890-ABCD-EF0123456789", true},
      {"abcdef12-3456-7890-abcd-ef0123456789", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"12345678-1234-1234-1234-12345678901", false},
      {"12345678-1234-1234-1234-1234567890123", false},
      {"123456781234-1234-1234-123456789012-", false},
      {"12345678X1234-1234-1234-123456789012", false},
      {"ZZZZZZZZ-1234-1234-1234-123456789012", false},
      {"path/trav-1234-1234-1234-123456789012", false},
      {"12345678-1234-1234-1234-12345678901G", false},
      {"", false},
      {"not-a-uuid", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid_shape(c.text), c.shaped) << c.text;
  EXPECT_EQ(FIRE_ECHO_COMMUNE_NOW_PREFIX, "FIRE_ECHO_COMMUNE_NOW prior_session=");
}

}  // namespace
}  // namespace kiv
