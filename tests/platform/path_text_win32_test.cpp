// UTF-8 text and Windows paths: the standard library alone would read the
// text in the ANSI code page, one byte to a character, and throw on a path
// that is no valid UTF-16.

#include <filesystem>
#include <gmock/gmock.h>

#include "platform/path_text.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(PathTextWin32Test, NonAsciiTextRoundTripsThroughAPath) {
  const std::string text = "Zo\xC3\xAB/\xC3\xBC";
  const fs::path path = platform::path_from_utf8(text);
  EXPECT_EQ(path.native(), std::wstring(L"Zo\u00EB/\u00FC"));
  EXPECT_EQ(path.filename().native(), std::wstring(L"\u00FC"));
  EXPECT_EQ(platform::utf8_of(path), text);
  EXPECT_EQ(platform::utf8_of(path.parent_path()), "Zo\xC3\xAB");
}

TEST(PathTextWin32Test, WhatHasNoCounterpartBecomesTheReplacementCharacter) {
  const std::wstring lone_surrogate{L'a', static_cast<wchar_t>(0xD800), L'b'};
  EXPECT_EQ(platform::utf8_of(fs::path(lone_surrogate)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(platform::path_from_utf8("a\xFF"
                                     "b")
                .native(),
            std::wstring(L"a\uFFFDb"));
}

}  // namespace
}  // namespace kiv
