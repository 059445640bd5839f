// Cutting long event lines for a stream reader, joining them back the way the
// reader does, and printing them.
#include <unistd.h>

#include <cstdio>
#include <gmock/gmock.h>
#include <map>
#include <thread>

#include "base/event_escape.hpp"
#include "platform/process.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"
#include "support/shape.hpp"
#include "support/transport_support.hpp"
#include "transport/event_line.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::escaped_whole;
using testing::output_of_whole_line;
using testing::without_chunk_ids;

struct Part {
  std::string id;
  size_t seq = 0, total = 0;
  std::string attrs, piece;
};

// Takes one or more decimal digits at `at` and moves past them.
bool take_number(std::string_view text, size_t& at, size_t& number) {
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at) return false;
  number = std::stoul(std::string(text.substr(at, end - at)));
  at = end;
  return true;
}

// Takes `word` at `at` and moves past it.
bool take(std::string_view text, size_t& at, std::string_view word) {
  if (text.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

// The opening tag of a part line:
//   <EVENT-PART seq="<digits>/<digits>" id="<8 lowercase hex digits>"[ <attributes without '>'>]>
bool read_part_head(std::string_view line, Part& part) {
  size_t at = 0;
  if (!take(line, at, "<EVENT-PART seq=\"") || !take_number(line, at, part.seq) || !take(line, at, "/") ||
      !take_number(line, at, part.total) || !take(line, at, "\" id=\""))
    return false;
  if (!testing::matches_shape(line.substr(at, 8), "%%%%%%%%")) return false;
  part.id = line.substr(at, 8);
  at += 8;
  if (!take(line, at, "\"")) return false;
  if (take(line, at, ">")) return true;
  if (!take(line, at, " ")) return false;
  size_t gt = line.find('>', at);
  if (gt == std::string_view::npos) return false;
  part.attrs = line.substr(at, gt - at);
  return true;
}

// Reads one part line as a stream reader does.
Part read_part(const std::string& line) {
  Part part;
  EXPECT_TRUE(read_part_head(line, part)) << line;
  EXPECT_TRUE(line.ends_with("</EVENT-PART>")) << line;
  size_t gt = line.find('>');
  size_t close = line.rfind("</EVENT-PART>");
  part.piece = line.substr(gt + 1, close - gt - 1);
  return part;
}

// The whole line that the parts stand for: pieces joined in seq order, the
// attributes from part 1.
std::string join_parts(const std::vector<std::string>& lines) {
  std::map<size_t, Part> by_seq;
  for (const std::string& line : lines) {
    Part part = read_part(line);
    EXPECT_EQ(part.id, read_part(lines.front()).id);
    EXPECT_EQ(part.total, lines.size());
    by_seq[part.seq] = part;
  }
  EXPECT_EQ(by_seq.size(), lines.size());
  std::string body;
  for (const auto& [seq, part] : by_seq) body += part.piece;
  const std::string& attrs = by_seq.begin()->second.attrs;
  return "<EVENT" + (attrs.empty() ? "" : " " + attrs) + ">" + body + "</EVENT>";
}

std::string msg(const std::string& from, const std::string& body) {
  return *assemble_event_line("self", from, body);
}

TEST(ChunkTest, ShortAndBoundaryLines) {
  std::string at_limit = msg("abcde", std::string(361, 'a'));
  ASSERT_EQ(at_limit.size(), 400u);
  EXPECT_EQ(chunk_if_oversized(at_limit, EVENT_LINE_THRESHOLD), std::vector{at_limit});
  std::string short_line = msg("abcde", "hi & bye");
  EXPECT_EQ(chunk_if_oversized(short_line, EVENT_LINE_THRESHOLD), std::vector{short_line});

  std::string over = msg("abcde", std::string(362, 'a'));
  auto parts = chunk_if_oversized(over, EVENT_LINE_THRESHOLD);
  EXPECT_EQ(parts.size(), 2u);
  EXPECT_EQ(join_parts(parts), over);
}

TEST(ChunkTest, TwoThousandLettersMakeSixParts) {
  std::string body(2000, 'q');
  std::string line = msg("abcde", body);
  ASSERT_EQ(line.size(), 2039u);
  auto parts = chunk_if_oversized(line, EVENT_LINE_THRESHOLD);
  ASSERT_EQ(parts.size(), 6u);
  const size_t pieces[] = {321, 345, 345, 345, 345, 299};
  const size_t lengths[] = {394, 394, 394, 394, 394, 348};
  for (size_t i = 0; i < parts.size(); ++i) {
    Part part = read_part(parts[i]);
    EXPECT_EQ(part.piece.size(), pieces[i]) << i;
    EXPECT_EQ(parts[i].size(), lengths[i]) << i;
    EXPECT_EQ(part.seq, i + 1);
    EXPECT_EQ(part.total, 6u);
    EXPECT_THAT(parts[i], HasSubstr("seq=\"" + std::to_string(i + 1) + "/6\""));
    if (i == 0) {
      EXPECT_EQ(part.attrs, R"(type="msg" from="abcde")");
    } else {
      EXPECT_THAT(parts[i], Not(HasSubstr("type=")));
      EXPECT_THAT(parts[i], Not(HasSubstr("from=")));
    }
  }
  EXPECT_EQ(join_parts(parts), line);
}

TEST(ChunkTest, NeverCutsInsideACharacter) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "\xF0\x9F\x98\x80";
  std::string line = msg("x", body);
  auto parts = chunk_if_oversized(line, EVENT_LINE_THRESHOLD);
  ASSERT_EQ(parts.size(), 3u);
  const size_t pieces[] = {324, 344, 132};
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(read_part(parts[i]).piece.size(), pieces[i]);
    EXPECT_LE(parts[i].size(), EVENT_LINE_THRESHOLD);
  }
  EXPECT_EQ(join_parts(parts), line);

  // Mixed widths land on every offset; each cut still falls between characters.
  std::string mixed;
  for (int i = 0; i < 300; ++i) mixed += (i % 3 == 0) ? "\xC3\xA9" : (i % 3 == 1) ? "\xE2\x82\xAC" : "a";
  std::string mixed_line = msg("x", mixed);
  auto mixed_parts = chunk_if_oversized(mixed_line, EVENT_LINE_THRESHOLD);
  for (const std::string& p : mixed_parts) {
    std::string piece = read_part(p).piece;
    EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80);
    EXPECT_LE(p.size(), EVENT_LINE_THRESHOLD);
  }
  EXPECT_EQ(join_parts(mixed_parts), mixed_line);
}

TEST(ChunkTest, ABodyThatIsNotUtf8StillFitsTheLimit) {
  // Stray continuation bytes hold no character boundary to cut at; the
  // parts must stay within the limit all the same and join back whole.
  std::string line = msg("x", std::string(900, '\x96'));
  auto parts = chunk_if_oversized(line, EVENT_LINE_THRESHOLD);
  ASSERT_GT(parts.size(), 1u);
  for (const std::string& p : parts) EXPECT_LE(p.size(), EVENT_LINE_THRESHOLD);
  EXPECT_EQ(join_parts(parts), line);
}

TEST(ChunkTest, JoinedPiecesDecodeOnceToTheOriginal) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "line1\n";
  std::string qa;
  for (int i = 0; i < 150; ++i) qa += "Q&A ";
  const std::string bodies[] = {lines, qa, std::string(300, 'x') + " </EVENT> " + std::string(300, 'y')};
  for (const std::string& body : bodies) {
    std::string line = "<EVENT type=\"commune\" from=\"ada\">" + event_body_escape(body) + "</EVENT>";
    auto parts = chunk_if_oversized(line, EVENT_LINE_THRESHOLD);
    ASSERT_GT(parts.size(), 1u);
    std::string joined = join_parts(parts);
    ASSERT_EQ(joined, line);
    EXPECT_EQ(event_body_unescape(split_event_line(joined)->body), body);
  }
}

TEST(ChunkTest, PreformedEnvelopeKeepsItsAttributesOnPartOne) {
  std::string line = "<EVENT type=\"echo_commune\" from=\"ada\" timestamp=\"2026-05-13T07:42:25Z\" "
                     "note=\"summary\">" +
                     event_body_escape(std::string(1500, 's')) + "</EVENT>";
  auto parts = chunk_if_oversized(line, EVENT_LINE_THRESHOLD);
  ASSERT_GT(parts.size(), 1u);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i].size(), EVENT_LINE_THRESHOLD);
    EXPECT_TRUE(parts[i].starts_with("<EVENT-PART "));
    EXPECT_TRUE(parts[i].ends_with("</EVENT-PART>"));
    for (const char* attr : {"type=", "from=", "timestamp=", "note="})
      EXPECT_EQ(parts[i].find(attr) != std::string::npos, i == 0) << i << attr;
  }
  EXPECT_EQ(join_parts(parts), line);
}

TEST(ChunkTest, LinesThatStayWhole) {
  const std::string long_text(600, 'p');
  const std::string lines[] = {
      "PULSE_TRIGGER " + long_text,
      long_text,
      msg("ada", long_text) + "\n",
      "<EVENT-PART seq=\"1/1\" id=\"00000000\">" + long_text + "</EVENT-PART>",
      // Attributes longer than 312 bytes leave no room for a first piece.
      "<EVENT type=\"msg\" from=\"" + std::string(300, 'f') + "\">" + long_text + "</EVENT>",
      // A long opening tag without any body.
      "<EVENT" + std::string(500, ' ') + "></EVENT>",
  };
  for (const std::string& line : lines)
    EXPECT_EQ(chunk_if_oversized(line, EVENT_LINE_THRESHOLD), std::vector{line}) << line.substr(0, 40);
  // Limits too small for any useful piece keep every line whole.
  std::string line = msg("ada", long_text);
  EXPECT_EQ(chunk_if_oversized(line, 87), std::vector{line});
  EXPECT_EQ(chunk_if_oversized(line, 0), std::vector{line});
}

TEST(ChunkTest, ChunkIdIsEightLowerHexDigits) {
  EXPECT_TRUE(testing::matches_shape(new_chunk_id(), "%%%%%%%%"));
}

// ---- A long line printed a block at a time ------------------------------------

// What print_event_line hands out, and the longest piece it handed out at once.
struct Printed {
  std::string text;
  std::size_t longest_piece = 0;
};

Printed print(const EventLine& line, bool psyche) {
  Printed out;
  EXPECT_TRUE(print_event_line(line, psyche, [&](std::string_view bytes) {
    out.text.append(bytes);
    out.longest_piece = std::max(out.longest_piece, bytes.size());
    return true;
  }));
  return out;
}

// Each line is printed, whole for a Dazeza and cut for a stream reader, as
// the listener printed it when it built the whole line first: byte for byte
// but the chunk ids. The bodies put every character that the escaping and
// the cutting treat apart at every place: across the blocks escaped at once,
// across the pieces of the parts, a CR LF and a 4-byte character straddling
// a block, bytes that are not UTF-8.
TEST(PrintEventLineTest, ALongLineComesOutAsTheWholeLineWould) {
  const std::string block(PRINT_BLOCK_BYTES - 1, 'a');
  std::string emoji;
  for (int i = 0; i < 300; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string breaks;
  for (int i = 0; i < 3; ++i) breaks += block + "\r\n";
  const std::string bodies[] = {
      testing::every_kind_body(200'000, 1),
      testing::every_kind_body(3 * PRINT_BLOCK_BYTES, 2),
      breaks,
      block.substr(2) + emoji,
      std::string(3 * PRINT_BLOCK_BYTES + 5, '\x96'),
      std::string(361, 'q'),  // a line of exactly 400 bytes from "alice"
      std::string(362, 'q'),  // one byte more
      std::string(100, '"'),  // short, but long once escaped
      "",
  };
  for (const std::string& body : bodies) {
    const std::string escaped = escaped_whole(body);
    const std::string pulse = "TIMED PULSE (target=9:00; fired=9:01): " + body;
    const std::string envelope = "<EVENT type=\"echo_commune\" from=\"ada\" note=\"n\">" + escaped + "</EVENT>";
    struct Case {
      const char* name;
      std::optional<EventLine> line;
      std::string whole;
    };
    const Case cases[] = {
        {"msg", choose_event_line("bob", "alice", body), testing::msg_line("alice", escaped)},
        {"alarm", choose_event_line("bob", "bob", pulse),
         "<EVENT type=\"alarm\" target-time=\"9:00\" current-time=\"9:01\">" + escaped + "</EVENT>"},
        {"envelope", choose_event_line("bob", "alice", envelope), envelope},
    };
    for (const Case& c : cases) {
      ASSERT_TRUE(c.line) << c.name;
      EXPECT_EQ(c.line->size(), c.whole.size()) << c.name;
      EXPECT_TRUE(c.line->text() == c.whole) << c.name << " of " << body.size() << " bytes";
      for (bool psyche : {true, false}) {
        const Printed printed = print(*c.line, psyche);
        EXPECT_TRUE(without_chunk_ids(printed.text) == without_chunk_ids(output_of_whole_line(c.whole, psyche)))
            << c.name << (psyche ? " whole" : " cut") << " of " << body.size() << " bytes";
        // A block of body, escaped (at most 6 bytes a byte), at a time.
        EXPECT_LE(printed.longest_piece, 6 * PRINT_BLOCK_BYTES + 8) << c.name;
      }
      std::string parts;
      for (const std::string& part : chunk_if_oversized(c.whole, EVENT_LINE_THRESHOLD)) parts += part + "\n";
      EXPECT_TRUE(without_chunk_ids(parts) == without_chunk_ids(output_of_whole_line(c.whole, false))) << c.name;
    }
  }
}

TEST(PrintEventLineTest, AFailedWriteStopsThePrinting) {
  const std::string body = testing::every_kind_body(100'000, 3);
  const EventLine line = *choose_event_line("bob", "alice", body);
  for (bool psyche : {true, false}) {
    int calls = 0;
    EXPECT_FALSE(print_event_line(line, psyche, [&](std::string_view) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3);
  }
}

TEST(EmitEventLineTest, StreamGetsPartsAndDazezaGetsTheWholeLine) {
  std::string line = msg("bob", std::string(500, 'c'));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(emit_event_line(line, true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), line + "\n");

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(emit_event_line(line, false));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string expected;
  auto parts = chunk_if_oversized(line, EVENT_LINE_THRESHOLD);
  ASSERT_EQ(parts.size(), 2u);
  // The chunk id comes from the clock, so compare everything but the id.
  for (const std::string& p : parts) expected += without_chunk_ids(p) + "\n";
  EXPECT_EQ(without_chunk_ids(out), expected);
}

// Prints one line and then stays alive, so the reader sees whether the line
// was flushed rather than left in a buffer until exit.
KIV_TEST_PROBE("emit-and-linger") {
  emit_event_line(R"(<EVENT type="msg" from="a">one</EVENT>)", args.at(0) == "psyche");
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(50ms);
  return 0;
}

TEST(EmitEventLineTest, EachLineIsFlushedAtOnce) {
  for (const char* mode : {"psyche", "stream"}) {
    testing::BackgroundProcess child(
        {.program = testing::self_executable(), .args = testing::probe_args("emit-and-linger", {mode})});
    EXPECT_EQ(child.read_line(), R"(<EVENT type="msg" from="a">one</EVENT>)") << mode;
    child.send_kill();
  }
}

// Standard output is a pipe whose reader has gone.
KIV_TEST_PROBE("emit-to-closed-pipe") {
  platform::ignore_broken_pipes();
  int fds[2];
  if (::pipe(fds) != 0) return 3;
  ::close(fds[0]);
  std::fflush(stdout);
  ::dup2(fds[1], 1);
  bool psyche = args.at(0) == "psyche";
  bool ok = emit_event_line(R"(<EVENT type="msg" from="a">one</EVENT>)", psyche);
  std::string long_line = R"(<EVENT type="msg" from="a">)" + std::string(900, 'z') + "</EVENT>";
  bool ok_long = emit_event_line(long_line, psyche);
  return ok || ok_long ? 1 : 0;
}

TEST(EmitEventLineTest, ClosedOutputIsReported) {
  for (const char* mode : {"psyche", "stream"}) {
    auto run = platform::run_child(
        {.program = testing::self_executable(), .args = testing::probe_args("emit-to-closed-pipe", {mode})});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0) << mode << run->err;
  }
}

}  // namespace
}  // namespace kiv
