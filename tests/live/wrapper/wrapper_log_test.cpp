/*
 * Checks the text the wrapper log writes and its behaviour when its folder is missing. Lines and
 * block headers carry an [hh:mm:ss] stamp, and each body line is prefixed with ">>>  ".
 */
#include "live/wrapper/wrapper_log.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"

namespace kiv::wrapper {
namespace {

using ::testing::MatchesRegex;

TEST(WrapperLogTest, LinesAndBlocks) {
  testing::TempDir dir;
  const WrapperLog log(dir.path() / "w.log");
  log.line("first");
  // This body gives four lines: the \r is dropped, the blank line is kept, and the final line
  // break adds none.
  log.block("[PSYCHE] resume (exit=0):", "one\r\ntwo\n\nthree\n");
  // A body of only whitespace is written as (empty).
  log.block("[PSYCHE] resume stderr:", " \n\t");
  EXPECT_THAT(testing::read_file(dir.path() / "w.log"),
              MatchesRegex("\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\] first\n"
                           "\\[[0-9:]{8}\\] \\[PSYCHE\\] resume \\(exit=0\\):\n>>>  one\n>>>  two\n>>>  \n>>>  three\n"
                           "\\[[0-9:]{8}\\] \\[PSYCHE\\] resume stderr:\n>>>  \\(empty\\)\n"));
}

TEST(WrapperLogTest, AMissingFolderLosesTheLinesQuietly) {
  testing::TempDir dir;
  const WrapperLog log(dir.path() / "missing" / "w.log");
  log.line("lost");
  log.block("header", "body");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace kiv::wrapper
