/*
 * Checks the two version readers against tables. parse_version takes three parts, each within 32
 * bits, with leading zeros and a single plus sign allowed. is_plain_semver wants exactly three
 * parts of digits only, and parse_semver_tuple turns such a text into numbers.
 */
#include "base/version.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

using V = Version;

TEST(VersionTest, FolderNamesReadAsVersions) {
  struct Case {
    const char* text;
    std::optional<Version> version;
  };
  const Case cases[] = {
      {"1.11.24", V{1, 11, 24}},
      {"01.11.24", V{1, 11, 24}},
      {"+1.+2.+3", V{1, 2, 3}},
      {"4294967295.0.0", V{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"2.0", std::nullopt},
      {"1.13.0-beta", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"", std::nullopt},
      {"build", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
  // 1.9.9 sorts first because 9 < 10 as numbers, though "9" sorts after "1" as text.
  EXPECT_LT((V{1, 9, 9}), (V{1, 10, 0}));  // by number, part by part
}

TEST(VersionTest, PlainVersions) {
  struct Case {
    const char* text;
    bool plain;
    std::optional<Version> tuple;
  };
  const Case cases[] = {
      {"1.10.10", true, V{1, 10, 10}},
      {"0.0.0", true, V{0, 0, 0}},
      {"999.999.999", true, V{999, 999, 999}},
      {"00.01.2", true, V{0, 1, 2}},
      {"1.0.99999999999", true, std::nullopt},  // plain, but no 32-bit part
      {"", false, std::nullopt},
      {"1.10", false, std::nullopt},
      {"1.10.10.10", false, std::nullopt},
      {"1.10.x", false, std::nullopt},
      {"1.10.10-rc1", false, std::nullopt},
      {"abc.def.ghi", false, std::nullopt},
      {" 1.10.10", false, std::nullopt},
      {"1.10.10 ", false, std::nullopt},
      {"+1.10.10", false, std::nullopt},
      {"1..10", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // A text can be plain and still have no tuple: 99999999999 exceeds 4294967295, so both answers
    // are checked for every case.
    EXPECT_EQ(is_plain_semver(c.text), c.plain) << c.text;
    EXPECT_EQ(parse_semver_tuple(c.text), c.tuple) << c.text;
  }
}

}  // namespace
}  // namespace kiv
