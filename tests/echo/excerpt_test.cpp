/*
 * Tests how a transcript of JSON lines becomes an excerpt for the summarizer. keep_line judges one
 * line against a cursor second. read_excerpt keeps the newest kept lines that fit a byte cap,
 * returns them oldest first with byte, line and unreadable counts, and ends each line with a
 * single LF. extract_excerpt writes that text to a new file and refuses to replace one. The
 * ExcerptSource helpers turn a result or an error into a kind, a tag and the rule for moving the
 * cursor, and each fixture test gets its own temporary folder.
 */
#include "echo/excerpt.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "support/harness.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// 2026-05-14T12:00:00Z
constexpr std::int64_t NOON = 1778760000;

// at(0) is the instant NOON names and at(n) is n seconds later; the two-digit width keeps the form
// fixed, so at(4) ends in ":04Z".
std::string at(int second) { return fmt::format("2026-05-14T12:00:{:02}Z", second); }

// The type is written both as the line's type and as the message role. Content is spliced in
// unquoted, so callers pass JSON text such as a quoted string, an array, an object or null;
// doubled braces are fmt's escape for literal braces.
std::string turn(std::string_view type, std::string_view timestamp, std::string_view content) {
  return fmt::format(R"({{"type":"{}","timestamp":"{}","message":{{"role":"{}","content":{}}}}})", type, timestamp,
                     type, content);
}

// The text goes into a JSON string without escaping, so it must hold no quote or backslash.
std::string assistant_text(int second, std::string_view text) {
  return turn("assistant", at(second), fmt::format(R"([{{"type":"text","text":"{}"}}])", text));
}

// The rows pin the rule. The type must be the string "user" or "assistant", and the timestamp a
// string with an offset whose whole second is after the cursor. The content must carry words: for
// a user, a string, an object, or an array not made only of tool results (an empty array passes);
// for an assistant, an array with a text or thinking part. Null, numbers, missing content, plain
// assistant strings, tool-call-only arrays and lines that are not a JSON object are dropped.
TEST(KeepLineTest, KeepsOnlyTheWordsOfUserAndAssistantAfterTheCursor) {
  // The only part is a tool's reply, so the user line holds no words of its own.
  const std::string tool_result = R"([{"type":"tool_result","tool_use_id":"t1","content":"42 files"}])";
  struct Row {
    std::string line;
    bool kept;
  };
  // Example: 14:00:01+02:00 is one second past the cursor and kept, while 12:00:00.999Z falls back
  // to the cursor's own second and is not.
  const Row rows[] = {
      {turn("user", at(0), R"("hello")"), false},  // in the cursor's own second
      {turn("user", at(1), R"("hello")"), true},
      {turn("user", "2026-05-14T12:00:00.999Z", R"("hello")"), false},  // the fraction is dropped
      {turn("user", "2026-05-14T14:00:01+02:00", R"("hello")"), true},
      {turn("user", "2026-05-14T12:00:01", R"("hello")"), false},  // no offset
      {turn("user", "yesterday", R"("hello")"), false},
      {R"({"type":"user","timestamp":1778760001,"message":{"content":"hello"}})", false},
      {R"({"type":"user","message":{"content":"hello"}})", false},  // no timestamp
      {turn("user", at(1), tool_result), false},
      {turn("user", at(1), R"([{"type":"text","text":"look"},{"type":"image"}])"), true},
      {turn("user", at(1), R"([])"), true},
      {turn("user", at(1), R"({"type":"text","text":"look"})"), true},
      {turn("user", at(1), "null"), false},
      {turn("user", at(1), "7"), false},
      {R"({"type":"user","timestamp":")" + at(1) + R"(","message":{}})", false},
      {turn("assistant", at(1), R"([{"type":"text","text":"done"}])"), true},
      {turn("assistant", at(1), R"([{"type":"thinking","thinking":"hmm"}])"), true},
      {turn("assistant", at(1), R"([{"type":"tool_use","name":"Grep"},{"type":"text","text":"ok"}])"), true},
      {turn("assistant", at(1), R"([{"type":"tool_use","name":"Grep","input":{}}])"), false},
      {turn("assistant", at(1), R"("plain text")"), false},
      {turn("system", at(1), R"("hook context")"), false},
      {turn("summary", at(1), R"("a summary")"), false},
      // Claude Code's request blobs carry a user message too.
      {turn("api-request-blob", at(1), R"("hook context")"), false},
      {R"({"type":["user"],"timestamp":")" + at(1) + R"(","message":{"content":"hi"}})", false},
      {"", false},
      {"not json", false},
      {turn("user", at(1), R"("hello")").substr(0, 40), false},
      {"[1,2]", false},
  };
  // Streaming the line names the failing row.
  for (const Row& row : rows) EXPECT_EQ(keep_line(row.line, NOON), row.kept) << row.line;
}

// The excerpt path does not exist until extract_excerpt writes it.
class ExtractExcerptTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // dir_ is declared first, so it is built before these initializers read its path.
  fs::path transcript_ = dir_.path() / "session.jsonl";
  fs::path excerpt_ = dir_.path() / "echo-input-1.jsonl";
};

// Three text turns of 134 bytes (135 with the line feed) a second apart, and
// a newest turn that is only a tool call.
std::vector<std::string> three_turns_and_a_tool_call() {
  std::vector<std::string> lines;
  for (int i = 1; i <= 3; ++i) {
    std::string line = assistant_text(i, "turn " + std::to_string(i) + " ");
    // Inserts x's before the last five characters, which close the text string and the objects
    // around it, so the padding lands inside the text and the line reaches exactly 134 bytes; the
    // line must be shorter than 134 before padding.
    line.insert(line.size() - 5, std::string(134 - line.size(), 'x'));
    lines.push_back(line);
  }
  // The newest line, at second 4, is a tool call with no text, which keep_line drops.
  lines.push_back(turn("assistant", at(4), R"([{"type":"tool_use","name":"Bash"}])"));
  return lines;
}

TEST_F(ExtractExcerptTest, TheNewestKeptTurnsThatFitTheCap) {
  const auto lines = three_turns_and_a_tool_call();
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  write_file(transcript_, text);
  ASSERT_EQ(lines[0].size(), 134u);

  // Three kept lines of 135 bytes give 405 bytes, 3 lines and no unreadable ones.
  auto all = extract_excerpt(transcript_, excerpt_, NOON, ECHO_EXCERPT_TAIL_CAP);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (ExcerptStats{405, 3, 0}));
  EXPECT_EQ(read_file(excerpt_), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  EXPECT_THAT(read_file(excerpt_), Not(HasSubstr("tool_use")));

  // The oldest go first.
  auto tail = read_excerpt(transcript_, NOON, 150);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text, lines[2] + "\n");
  EXPECT_EQ(tail->stats, (ExcerptStats{135, 1, 0}));
  // A cursor past the first two leaves the newest text turn.
  EXPECT_EQ(read_excerpt(transcript_, NOON + 2, ECHO_EXCERPT_TAIL_CAP)->text, lines[2] + "\n");
}

TEST_F(ExtractExcerptTest, LineEndsUnreadableLinesAndLinesTooLongForTheCap) {
  const std::string first = turn("user", at(1), R"("first")");
  const std::string second = turn("user", at(2), R"("second")");
  const std::string last = turn("user", at(5), R"("no line feed after me")");
  // A turn that would be kept but can never fit is skipped unread, and the
  // older turns stay.
  const std::string huge = turn("user", at(3), "\"" + std::string(2000, 'h') + "\"");
  // \xC3 opens a two-byte UTF-8 sequence that the closing quote cuts short, so the line is not
  // valid UTF-8.
  const std::string bad_utf8 = turn("user", at(4), "\"caf\xC3\"");
  // 0xFF never occurs in UTF-8, and at over 5000 bytes this line is also too long for the 1024
  // cap.
  const std::string bad_long = "\xFF" + std::string(5000, 'z');
  // Line ends mix CRLF, LF and an empty line, and the last line has no line feed.
  write_file(transcript_, first + "\r\n" + second + "\n\n" + huge + "\n" + bad_utf8 + "\r\n" + bad_long + "\n" + last);

  auto excerpt = read_excerpt(transcript_, NOON, 1024);
  ASSERT_TRUE(excerpt);
  // Each kept line comes back with a single LF, the unterminated last one included; the empty
  // line, the oversized turn and both unreadable lines are absent.
  EXPECT_EQ(excerpt->text, first + "\n" + second + "\n" + last + "\n");
  EXPECT_EQ(excerpt->stats.lines, 3u);
  // Bytes count the normalized text, not the file's CRLF bytes.
  EXPECT_EQ(excerpt->stats.bytes, excerpt->text.size());
  EXPECT_EQ(excerpt->stats.unreadable, 2u);

  // A last line cut off mid-object is dropped like any malformed line.
  write_file(transcript_, first + "\n" + second.substr(0, 30));
  EXPECT_EQ(read_excerpt(transcript_, NOON, 1024)->text, first + "\n");
  // Many turns: memory holds the cap, the result the newest that fit.
  std::string many;
  // Seconds cycle through 1 to 50, all after NOON, so every line is kept and only the cap limits
  // the result.
  for (int i = 0; i < 5000; ++i) many += turn("user", at(1 + i % 50), "\"" + std::to_string(i) + "\"") + "\n";
  write_file(transcript_, many);
  auto newest = read_excerpt(transcript_, NOON, 1000);
  ASSERT_TRUE(newest);
  EXPECT_LE(newest->stats.bytes, 1000u);
  // The newest turn, number 4999, must be the last line kept.
  EXPECT_THAT(newest->text, ::testing::EndsWith("\"4999\"}}\n"));
  EXPECT_EQ(newest->stats.lines, static_cast<std::uint64_t>(std::count(newest->text.begin(), newest->text.end(), '\n')));
}

TEST_F(ExtractExcerptTest, FailuresAndWhatTheyMeanForTheCursor) {
  // No transcript: not found, nothing created.
  auto missing = extract_excerpt(transcript_, excerpt_, 0, ECHO_EXCERPT_TAIL_CAP);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(excerpt_));
  // A no-such-file error maps to Missing, the one kind that leaves the cursor where it is.
  EXPECT_EQ(excerpt_source_of(missing).kind, ExcerptSource::Kind::Missing);

  // An excerpt already there (another run's) is never replaced.
  write_file(transcript_, assistant_text(1, "hi") + "\n");
  write_file(excerpt_, "theirs");
  auto taken = extract_excerpt(transcript_, excerpt_, 0, ECHO_EXCERPT_TAIL_CAP);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(excerpt_), "theirs");
  // An existing excerpt maps to IoErr, not Missing.
  EXPECT_EQ(excerpt_source_of(taken).kind, ExcerptSource::Kind::IoErr);

  // A read error ends the excerpt at once: the process's memory file fails
  // to read at address 0, again and again.
  auto unreadable = read_excerpt("/proc/self/mem", 0, ECHO_EXCERPT_TAIL_CAP);
  ASSERT_FALSE(unreadable);
  // The read error is reported as io_error rather than as an empty excerpt.
  EXPECT_EQ(unreadable.error(), std::errc::io_error);
  // A folder and a FIFO are not transcripts, and do not hang the reader.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(excerpt_failure(read_excerpt(dir_.path() / "fifo", 0, 10).error()).kind, ExcerptSource::Kind::IoErr);
  EXPECT_EQ(excerpt_failure(read_excerpt(dir_.path(), 0, 10).error()).kind, ExcerptSource::Kind::IoErr);
}

// ok carries its stats into the tag and every other kind carries zeros; only a missing transcript
// leaves the cursor unbumped, while an I/O error bumps it.
TEST(ExcerptSourceTest, TagsAndCursorRule) {
  struct Row {
    ExcerptSource source;
    ExcerptTag tag;
    bool bump;
  };
  const Row rows[] = {
      {ExcerptSource::ok({10, 2, 0}), {10, 2, 0, "ok"}, true},
      {ExcerptSource::ok({}), {0, 0, 0, "ok"}, true},
      {ExcerptSource::missing(), {0, 0, 0, "missing"}, false},
      {ExcerptSource::io_err("permission denied"), {0, 0, 0, "io_err"}, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(excerpt_source_tag(row.source), row.tag) << row.tag.tag;
    EXPECT_EQ(should_bump_cursor(row.source), row.bump) << row.tag.tag;
  }
  EXPECT_EQ(excerpt_source_of(ExcerptStats{1, 1, 1}).stats, (ExcerptStats{1, 1, 1}));
  // The error text is the system's message for the error code.
  EXPECT_EQ(excerpt_failure(std::make_error_code(std::errc::permission_denied)).error, "Permission denied");
}

}  // namespace
}  // namespace kiv
