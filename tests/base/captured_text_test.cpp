/*
 * Checks the two captured-text helpers on fixed rows: strip_ansi against escape sequences, and
 * extract_assistant_text against blank, JSON-lines and plain captures.
 */
#include "base/captured_text.hpp"

#include <gmock/gmock.h>

namespace kiv {
namespace {

// Only ESC-[ sequences are removed, through their final letter. Other ESC forms and a lone
// trailing ESC stay, and an unterminated ESC-[ at the end is cut to the end.
TEST(StripAnsiTest, Cases) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"\x1b[36m\xE2\x9C\x96 CLEANED:ada (session cleanup)\x1b[0m",
       "\xE2\x9C\x96 CLEANED:ada (session cleanup)"},
      {"plain text no escapes", "plain text no escapes"},
      {"a\x1b[1;31;40mb\x1b[0mc", "abc"},
      {"keep \x1b(B and \x1b]0;t", "keep \x1b(B and \x1b]0;t"},
      {"ends with \x1b", "ends with \x1b"},
      {"cut \x1b[12;3", "cut "},
  };
  for (const Row& row : rows) EXPECT_EQ(strip_ansi(row.in), row.out);
}

// Assistant text parts win over any result line and are joined by newlines, with tool parts
// skipped. Otherwise the last string result wins; otherwise the whole text is trimmed at its ends
// only, keeping inner indentation.
TEST(ExtractAssistantTextTest, Cases) {
  struct Row {
    const char* name;
    std::string in, out;
  };
  const Row rows[] = {
      {"blank", "  \n \n ", ""},
      {"whole_result", "\n\n{\"result\":\"done\"}\n\n", "done"},
      {"assistant_parts_win",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"A\"},"
       "{\"type\":\"tool_use\",\"name\":\"x\"}]}}\n"
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"B\"}]}}\r\n"
       "{\"type\":\"result\",\"result\":\"C\"}",
       "A\nB"},
      {"last_result_line", "{\"type\":\"system\"}\n{\"result\":\"X\"}\n{\"result\":\"Y\"}", "Y"},
      {"plain_text", "\n  first line\n  second line  \n", "first line\n  second line"},
      {"object_without_result", "  {\"a\":1}  ", "{\"a\":1}"},
      {"result_not_string", "{\"result\":5}", "{\"result\":5}"},
  };
  for (const Row& row : rows) EXPECT_EQ(extract_assistant_text(row.in), row.out) << row.name;
}

}  // namespace
}  // namespace kiv
