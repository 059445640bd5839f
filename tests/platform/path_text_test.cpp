// On POSIX a path is bytes, as is the program's text: both ways leave every
// byte as it is, valid UTF-8 or not.

#include "platform/path_text.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(PathTextTest, BytesPassUnchangedBothWays) {
  for (const std::string text : {"Zo\xC3\xAB/\xC3\xBC",
                                 "a\xFF"
                                 "b",
                                 "/tmp/x y"}) {
    EXPECT_EQ(platform::path_from_utf8(text).native(), text);
    EXPECT_EQ(platform::utf8_of(platform::path_from_utf8(text)), text);
  }
}

}  // namespace
}  // namespace kiv
