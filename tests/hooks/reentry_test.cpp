/*
 * Tests build_fire_echo_commune_body, which builds the control message only for a UUID-shaped
 * prior session and puts the source last. Also tests the env-file helpers that read back a KIV
 * value and judge whether a value is taken literally.
 */
#include "hooks/reentry.hpp"

#include <gtest/gtest.h>

#include "hooks/env_file.hpp"

namespace kiv {
namespace {

TEST(ReentryTest, TheControlMessageBody) {
  EXPECT_EQ(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "clear"),
            "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 forward_to_self=true "
            "source=clear");
  auto compact = build_fire_echo_commune_body("00000000-0000-0000-0000-000000000000", "compact");
  ASSERT_TRUE(compact);
  EXPECT_TRUE(compact->ends_with("source=compact"));
  // Empty, non-UUID and path-like sessions all give no message.
  for (const char* bad : {"", "not-a-uuid", "../etc/passwd"})
    EXPECT_EQ(build_fire_echo_commune_body(bad, "clear"), std::nullopt) << bad;
}

TEST(EnvFileTest, ParsesTheLastKivLine) {
  struct Case {
    const char* text;
    std::optional<std::string> kiv;
  };
  // The last well-formed export KIV line wins. A trailing carriage return is dropped, a leading
  // space or a longer name such as KIV_SESSION_ID does not match, and a line with an unclosed
  // quote is skipped so the earlier value stands.
  const Case cases[] = {
      {"export KIV=\"/old/kiv\"\nexport LIVE=\"/old/kiv live\"\nexport KIV=\"/new/kiv\"\n", "/new/kiv"},
      {"export KIV_SESSION_ID=\"abc\"\n", std::nullopt},
      {"export KIV=\"/a/kiv\"\r\n", "/a/kiv"},
      {" export KIV=\"/a/kiv\"\n", std::nullopt},
      {"export KIV=\"/a/kiv\"\nexport KIV=\"/unclosed\n", "/a/kiv"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_kiv_from_env_file(c.text), c.kiv) << c.text;
}

TEST(EnvFileTest, OnlyValuesTheShellTakesLiterally) {
  // Quotes, command substitution, backticks, backslashes, newlines and DEL are refused, while
  // spaces, slashes, dots, hyphens and underscores pass.
  for (const char* bad : {"a\"b", "$(x)", "`x`", "a\\b", "a\nb", "a\x7f"}) EXPECT_FALSE(is_safe_env_value(bad)) << bad;
  EXPECT_TRUE(is_safe_env_value("/opt/kiv tools/kiv-1.0_b"));
}

}  // namespace
}  // namespace kiv
