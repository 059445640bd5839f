/*
 * Tests message framing over real loopback sockets: a 4-byte big-endian length, then a UTF-8
 * payload made of an optional reply-to header line, the body and one added line feed. The
 * Connection fixture gives each case a connected client and server, so write_message and
 * read_message run against real streams and deadlines. Table-driven cases check how payloads are
 * composed and split, the size limit on both the writing and reading sides, truncated or non-UTF-8
 * input, stalls, and FrameReader fed in pieces.
 */
#include "transport/protocol.hpp"

#include <gmock/gmock.h>
#include <thread>

#include "platform/deadline_scale.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using platform::SteadyClock;
using platform::TcpListener;
using platform::TcpStream;
using testing::length_prefix;

// Turns a relative wait into an absolute steady-clock deadline, the form that write_all and
// read_message take.
platform::Deadline in(std::chrono::milliseconds ms) { return SteadyClock::now() + ms; }

// A real loopback connection: the test writes on `client` and reads frames
// on `server`.
struct Connection {
  // Fields initialise in declaration order: the listener is bound before the client connects, and
  // the server accepts only after that.
  TcpListener listener = TcpListener::bind_loopback().value();
  TcpStream client = TcpStream::connect(*listener.local_address(), 2s).value();
  TcpStream server = accept_from(listener);

  static TcpStream accept_from(TcpListener& l) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_EQ(l.wait_acceptable(2s), platform::WaitOutcome::Ready);
    return l.accept().value();
  }
  void send_raw(std::string_view bytes) { ASSERT_TRUE(client.write_all(bytes, in(2s))); }
  Result<std::string, FrameError> read(std::chrono::milliseconds within = 2000ms) {
    return read_message(server, in(within));
  }
};

// The header appears only for a non-empty sender, and the line feed is always added, even after a
// body that already ends in one.
TEST(FramePayloadTest, ComposesHeaderBodyAndOneFinalLineFeed) {
  struct Row {
    std::string sender, body, payload;
  };
  const Row rows[] = {
      {"a", "hi", "__REPLY_TO__:a\nhi\n"},
      {"", "hi", "hi\n"},
      {"a", "", "__REPLY_TO__:a\n\n"},
      {"", "", "\n"},
      {"s-psyche", "two\nlines\n", "__REPLY_TO__:s-psyche\ntwo\nlines\n\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(compose_frame_payload(row.sender, row.body), row.payload);
}

TEST(FrameTest, WritesLengthThenPayloadAndReadsItBack) {
  Connection c;
  ASSERT_TRUE(write_message(c.client, "a", "hi", in(2s)));
  c.client.close();
  // The payload is 15 header bytes plus "hi\n", so 18 (0x12); with the 4-byte prefix that makes 22
  // bytes. The length is given explicitly because the prefix contains NULs.
  EXPECT_EQ(testing::read_until_closed(c.server), std::string("\0\0\0\x12__REPLY_TO__:a\nhi\n", 22));

  Connection d;
  // A multi-byte UTF-8 body with no sender comes back as the body plus "\n".
  const std::string body = "grüße\nzweite Zeile ✓";
  ASSERT_TRUE(write_message(d.client, "", body, in(2s)));
  auto payload = d.read();
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(*payload, body + "\n");
}

TEST(FrameTest, ReadsTheLargestAllowedPayload) {
  Connection c;
  // A separate thread writes while the main thread reads, so a frame larger than the socket
  // buffers can hold cannot block write_all.
  std::thread writer([&] {
    std::string frame = length_prefix(MAX_MESSAGE_BYTES) + std::string(MAX_MESSAGE_BYTES, 'x');
    EXPECT_TRUE(c.client.write_all(frame, in(10s)));
  });
  auto payload = c.read(10s);
  writer.join();
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->size(), MAX_MESSAGE_BYTES);
}

TEST(FrameTest, RefusesAnOverSizeAnnouncementBeforeReadingIt) {
  // Covers one past the limit and the largest possible 32-bit length.
  for (std::uint32_t announced : {MAX_MESSAGE_BYTES + 1, std::uint32_t{0xFFFFFFFF}}) {
    Connection c;
    c.send_raw(length_prefix(announced));  // and no payload at all
    auto start = SteadyClock::now();
    // The generous deadline means a reader that waited for the payload would fail the timing check
    // below.
    auto payload = c.read(2 * testing::HUNG_AFTER);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().kind, FrameErrorKind::InvalidData);
    EXPECT_EQ(payload.error().message, "Message too large: " + std::to_string(announced) + " bytes");
    // Nothing was waited for: a reader waiting for the payload would wait
    // out the deadline.
    EXPECT_LT(SteadyClock::now() - start, testing::HUNG_AFTER);
  }
}

TEST(FrameTest, BrokenFramesAreErrorsNotText) {
  struct Row {
    const char* name;
    std::string bytes;
    FrameErrorKind kind;
  };
  // Closing before the length or payload is complete gives EndOfData; complete bytes that are not
  // valid UTF-8 give InvalidData.
  const Row rows[] = {
      {"nothing at all", "", FrameErrorKind::EndOfData},
      {"half a length", std::string("\0\0", 2), FrameErrorKind::EndOfData},
      {"truncated payload", length_prefix(10) + "abc", FrameErrorKind::EndOfData},
      {"not UTF-8", length_prefix(3) + "a\xff\n", FrameErrorKind::InvalidData},
  };
  for (const Row& row : rows) {
    Connection c;
    // The empty row sends nothing, so the connection is simply closed.
    if (!row.bytes.empty()) c.send_raw(row.bytes);
    c.client.close();
    auto payload = c.read();
    ASSERT_FALSE(payload) << row.name;
    EXPECT_EQ(payload.error().kind, row.kind) << row.name << ": " << payload.error().message;
  }
}

TEST(FrameTest, ZeroLengthReadsAsEmptyText) {
  Connection c;
  c.send_raw(length_prefix(0));
  auto payload = c.read();
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "");
}

TEST(FrameTest, StalledPeerEndsAtTheDeadline) {
  Connection c;
  c.send_raw(length_prefix(5) + "ab");  // and then nothing, connection open
  auto start = SteadyClock::now();
  auto payload = c.read(200ms);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().kind, FrameErrorKind::Io);
  // 190ms rather than 200ms leaves slack for clock granularity; the open but silent peer ends as
  // Io only once the deadline passes.
  EXPECT_GE(SteadyClock::now() - start, 190ms);
  EXPECT_LT(SteadyClock::now() - start, testing::HUNG_AFTER);
}

// The test suite's stretch of the program's deadlines reaches the frame's.
TEST(FrameTest, FrameDeadlinesAreStretchedByTheTestScale) {
  // With the scale set to 100, the deadline must fall between 100 times the timeout after the
  // start and 100 times the timeout after the call.
  testing::ScopedEnv scale(std::string(platform::DEADLINE_SCALE_ENV), "100");
  const auto before = SteadyClock::now();
  const auto deadline = frame_deadline(RECEIPT_TIMEOUT);
  EXPECT_GE(deadline, before + 100 * RECEIPT_TIMEOUT);
  EXPECT_LE(deadline, SteadyClock::now() + 100 * RECEIPT_TIMEOUT);
}

// The reader would refuse it anyway; refusing it before sending lets the
// sender keep the message instead of believing it delivered.
TEST(FrameTest, WriterRefusesAPayloadTheReaderWouldRefuse) {
  Connection c;
  // compose adds a line feed, so a body of MAX_MESSAGE_BYTES makes a payload one byte over the
  // limit.
  auto written = write_message(c.client, "", std::string(MAX_MESSAGE_BYTES, 'x'), in(2s));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::message_size);
  c.client.close();
  // Not even the length prefix reached the peer.
  EXPECT_EQ(testing::read_until_closed(c.server), "");
}

// A listener reads what has come on each connection: a frame in any number of
// pieces, never a byte past its end (the withdrawal that may follow is not
// the frame's).
TEST(FrameReaderTest, TakesAFrameInPiecesAndStopsAtItsEnd) {
  // wanted() counts the bytes still missing from the current part: 4 for the length; after 3
  // bytes, 1; then, with the length known and "he" taken, 4 for "llo\n"; and 0 once the frame is
  // whole.
  const std::string frame = length_prefix(6) + "hello\n";
  FrameReader reader;
  const auto take = [](FrameReader& r, std::string_view bytes) { return r.take(bytes); };
  EXPECT_FALSE(reader.received_any());
  EXPECT_EQ(reader.wanted(), 4u);
  EXPECT_EQ(take(reader, frame.substr(0, 3)), FrameReader::State::Incomplete);
  EXPECT_TRUE(reader.received_any());
  EXPECT_EQ(reader.wanted(), 1u);
  EXPECT_EQ(take(reader, frame.substr(3, 3)), FrameReader::State::Incomplete);
  EXPECT_EQ(reader.wanted(), 4u);
  EXPECT_EQ(take(reader, frame.substr(6)), FrameReader::State::Whole);
  EXPECT_EQ(reader.wanted(), 0u);
  EXPECT_EQ(reader.take_payload(), "hello\n");

  struct Row {
    const char* name;
    std::string bytes;
    FrameReader::State state;
  };
  // The limit is judged from the length alone, and a zero length is Whole without any payload
  // bytes.
  const Row rows[] = {
      {"over-size length", length_prefix(MAX_MESSAGE_BYTES + 1), FrameReader::State::Invalid},
      {"largest length, no payload yet", length_prefix(MAX_MESSAGE_BYTES), FrameReader::State::Incomplete},
      {"not UTF-8", length_prefix(2) + "\xff\n", FrameReader::State::Invalid},
      {"empty payload", length_prefix(0), FrameReader::State::Whole},
  };
  for (const Row& row : rows) {
    FrameReader r;
    EXPECT_EQ(take(r, row.bytes), row.state) << row.name;
  }
}

TEST(FramePayloadTest, SplitTrustsOnlyWellFormedSenders) {
  struct Row {
    std::string payload;
    std::optional<std::string> sender;
    std::string body;
  };
  // A malformed sender such as "../x", "a b" or an empty one is dropped, but its header line is
  // still removed. A header without a line feed leaves an empty body. Text before the marker keeps
  // the whole line as body. Only one final line feed is stripped.
  const Row rows[] = {
      {"__REPLY_TO__:a\nhi\n", "a", "hi"},
      {"hi\n", std::nullopt, "hi"},
      {"__REPLY_TO__:s-w2\nline 1\nline 2\n\n", "s-w2", "line 1\nline 2\n"},
      {"__REPLY_TO__:../x\nhi\n", std::nullopt, "hi"},
      {"__REPLY_TO__:a b\nhi\n", std::nullopt, "hi"},
      {"__REPLY_TO__:\nhi\n", std::nullopt, "hi"},
      {"__REPLY_TO__:a", "a", ""},
      {"not __REPLY_TO__:a\n", std::nullopt, "not __REPLY_TO__:a"},
      {"", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    auto split = split_frame_payload(row.payload);
    EXPECT_EQ(split.sender, row.sender) << row.payload;
    EXPECT_EQ(split.body, row.body) << row.payload;
  }
}

}  // namespace
}  // namespace kiv
