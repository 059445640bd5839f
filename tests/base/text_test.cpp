#include "base/text.hpp"

#include <gmock/gmock.h>

namespace kiv {
namespace {

TEST(Utf8CheckerTest, AgreesWithIsValidUtf8HoweverTheBytesAreCut) {
  const std::string texts[] = {
      "",
      "plain ascii",
      "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",  // 2, 3 and 4 byte sequences
      "\xC3",                                       // cut off at the end
      "\xC0\xAF",                                   // overlong
      "\xE0\x80\xAF",                               // overlong
      "\xED\xA0\x80",                               // a surrogate
      "\xF4\x90\x80\x80",                           // above U+10FFFF
      "\xF5\x80\x80\x80",
      "a\x80" "b",                                  // a stray continuation byte
      "\xE2\x28\xA1",
  };
  for (const std::string& text : texts) {
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      Utf8Checker checker;
      checker.feed(std::string_view(text).substr(0, cut));
      checker.feed(std::string_view(text).substr(cut));
      EXPECT_EQ(checker.valid(), is_valid_utf8(text)) << "text " << ::testing::PrintToString(text) << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// What a log line quotes of a sender's text: one clean line, and no longer
// than the bound however long the text, cut on a character's boundary.
TEST(LogQuoteTest, QuotesWithinItsBoundOnOneLine) {
  struct Row {
    const char* name;
    std::string in, out;
  };
  const Row rows[] = {
      {"short", "alice-touch", "alice-touch"},
      {"control characters", "a\nb\x1b[2J", "a?b?[2J"},
      // A C1 control is one too (a CSI to some terminals); the characters
      // that share its lead byte are not, nor is a lone lead byte.
      {"C1 controls", "a\u009b" "2J \u0085\u00a9\u00a0 long enough to pass a word\u009d\xC2", "a?2J ?\u00a9\u00a0 long enough to pass a word?\xC2"},
      {"exactly the bound", std::string(LOG_QUOTE_MAX_BYTES, 'x'), std::string(LOG_QUOTE_MAX_BYTES, 'x')},
      {"one byte past it", std::string(LOG_QUOTE_MAX_BYTES + 1, 'x'),
       std::string(LOG_QUOTE_MAX_BYTES, 'x') + "\u2026 (201 bytes)"},
      {"fifteen million bytes", std::string(15'000'000, 'x'),
       std::string(LOG_QUOTE_MAX_BYTES, 'x') + "\u2026 (15000000 bytes)"},
      // The cut falls inside an "é": the whole character goes.
      {"a character across the bound", std::string(LOG_QUOTE_MAX_BYTES - 1, 'x') + "\xC3\xA9y",
       std::string(LOG_QUOTE_MAX_BYTES - 1, 'x') + "\u2026 (202 bytes)"},
  };
  for (const Row& row : rows) EXPECT_EQ(log_quote(row.in), row.out) << row.name;
}

TEST(AsciiLowerTest, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower(""), "");
  EXPECT_EQ(ascii_lower("<EVENT Type=\"INIT_Signoff\">"), "<event type=\"init_signoff\">");
  // Bytes of other characters keep their values and positions.
  EXPECT_EQ(ascii_lower("\xC3\x84Z\xE2\x80\x94Q"), "\xC3\x84z\xE2\x80\x94q");
}

}  // namespace
}  // namespace kiv
