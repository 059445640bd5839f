/*
 * Checks the text build_primer_body returns: its wrapper and version lines, its line count, the
 * commands and prompts it must name, and the absence of any control character other than line
 * feeds. When QOR_OVERRIDE_PKG_VERSION is set, its value replaces the built-in version.
 */
#include "hooks/primer.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/harness.hpp"

namespace kiv {
namespace {

TEST(PrimerTest, TheBlockCarriesTheGuideAndTheVersion) {
  // Unset here so the built-in version appears; the override is set only at the end.
  testing::ScopedEnv unset("QOR_OVERRIDE_PKG_VERSION", std::nullopt);
  const std::string body = build_primer_body();
  EXPECT_TRUE(body.starts_with("<qor-primer>\n  <version>1.11.24</version>\n  <instructions>\n"));
  EXPECT_TRUE(body.ends_with("\n  </instructions>\n</qor-primer>"));
  EXPECT_EQ(testing::count_of(body, "\n"), 24u);  // twenty-five lines
  for (const char* part : {"--- QOR Getting Started ---", "`/live`", "`/clear`", "`/commune`", "`/list-agents`",
                           "`/send`", "`/signoff`", "AskUserQuestion", "\"Yes\"", "\"Skip\"", "```",
                           "\"The QOR plugin is installed! Do you want a brief primer?\""})
    EXPECT_NE(body.find(part), std::string::npos) << part;
  // No escape byte appears anywhere, so no terminal sequence can travel in the text.
  EXPECT_EQ(body.find('\x1b'), std::string::npos);
  // No control character but the line feeds.
  EXPECT_EQ(printable(replace_all(body, "\n", "")), replace_all(body, "\n", ""));

  testing::ScopedEnv override("QOR_OVERRIDE_PKG_VERSION", "2.0.1");
  EXPECT_NE(build_primer_body().find("<version>2.0.1</version>"), std::string::npos);
}

}  // namespace
}  // namespace kiv
