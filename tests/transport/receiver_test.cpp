#include "transport/receiver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <algorithm>
#include <map>
#include <set>
#include <memory>

#include "platform/deadline_scale.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"
#include "reliability/reliability_support.hpp"
#include "transport/hook_output.hpp"
#include "transport/inbox.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"
#include "transport/spread_note.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProcess;
using testing::KivHome;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

TEST(ReceiverTest, DrainersStartedTogetherHandOutEveryMessageExactlyOnce) {
  // Each run prints one event and ends; between them they must print every
  // spooled message once, however their passes interleave.
  constexpr int RUNS = 30;
  KivHome home;
  const fs::path bob = home.home() / "kivery" / "bob";
  for (int i = 0; i < RUNS; ++i) ASSERT_TRUE(spool_message_at(bob, "alice", "message " + std::to_string(i)));

  std::vector<std::unique_ptr<BackgroundProcess>> runs;
  for (int i = 0; i < RUNS; ++i)
    runs.push_back(std::make_unique<BackgroundProcess>(
        home.spec({"poll", "bob", "listen", "--once", "--pulse-interval", "2"})));
  std::map<std::string, int> printed;
  for (auto& run : runs) {
    while (auto line = run->read_line(30s)) ++printed[*line];
    EXPECT_EQ(run->wait(30s), 0) << run->err();
  }
  ASSERT_EQ(printed.size(), static_cast<std::size_t>(RUNS));
  for (int i = 0; i < RUNS; ++i)
    EXPECT_EQ(printed[testing::msg_line("alice", "message " + std::to_string(i))], 1) << "message " << i;
  EXPECT_THAT(testing::pending_rows(bob), IsEmpty());
}

// A listener whose reader takes nothing: its pipe (64 KiB) fills after a few
// dozen messages. The receipt means "stored", so every sender is answered at
// once and none withdraws and spools its message; once the reader reads,
// each message comes out once, in order.
TEST(ReceiverTest, ASlowReaderHoldsUpNoSenderAndGetsEachMessageOnce) {
  KivHome home;
  const fs::path kivery = home.home() / "kivery";
  BackgroundProcess listener(home.spec({"poll", "bob", "listen", "--timeout", "50"}));
  ASSERT_TRUE(testing::wait_until([&] { return lookup_pid("bob", kivery) == listener.pid(); }));
  constexpr int MESSAGES = 150;  // about 190 KiB of lines
  std::vector<std::string> bodies;
  for (int i = 0; i < MESSAGES; ++i) {
    std::string body = "message " + std::to_string(i) + " ";
    body.resize(1024, 'x');
    const auto start = std::chrono::steady_clock::now();
    auto sent = home.run({"send", "bob", "alice"}, {.stdin_data = body, .timeout = 30s});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    // Far below the receipt timeout (as the suite stretches it): nobody
    // waited on the printing.
    ASSERT_LT(took, platform::scaled_deadline(RECEIPT_TIMEOUT) / 2) << "message " << i;
    bodies.push_back(std::move(body));
  }
  std::vector<std::string> printed;
  std::vector<std::string> parts;
  while (printed.size() < bodies.size()) {
    auto line = listener.read_line(20s);
    ASSERT_TRUE(line) << printed.size() << " printed";
    parts.push_back(std::move(*line));
    if (auto whole = testing::join_msg_parts(parts)) {
      printed.push_back(whole->body);
      parts.clear();
    }
  }
  EXPECT_EQ(printed, bodies);
  EXPECT_EQ(listener.read_line(500ms), std::nullopt);
  EXPECT_TRUE(testing::wait_until([&] { return pending_count_at(kivery / "bob").value() == 0; }));
}

// A reader that takes nothing: the listener's first pass (about 80 KiB of
// lines) fills the pipe (64 KiB), and the listener waits for room. The
// messages whose whole line went out before that wait are marked before it,
// so that a listener killed while it waits prints none of them again.
TEST(ReceiverTest, WholeLinesWrittenBeforeAWaitForRoomAreMarkedBeforeIt) {
  KivHome home;
  const fs::path bob = home.home() / "kivery" / "bob";
  constexpr int MESSAGES = 64;  // one pass
  for (int i = 0; i < MESSAGES; ++i) {
    std::string body = "message " + std::to_string(i) + " ";
    body.resize(1200, 'x');
    ASSERT_TRUE(spool_message_at(bob, "alice", body));
  }
  BackgroundProcess listener(home.spec({"poll", "bob", "listen", "--timeout", "50"}));
  const bool marked = testing::wait_until([&] {
    auto pending = pending_count_at(bob);
    return pending && *pending < MESSAGES;
  });
  listener.send_kill();
  ASSERT_TRUE(listener.wait());
  std::vector<std::string> printed, parts;
  for (std::string& line : testing::lines_until_exit(listener, 5s)) {
    parts.push_back(std::move(line));
    if (auto whole = testing::join_msg_parts(parts)) {
      printed.push_back("alice|" + whole->body);
      parts.clear();
    }
  }
  EXPECT_TRUE(marked) << printed.size() << " messages printed whole, none marked";
  ASSERT_FALSE(printed.empty());
  const std::vector<std::string> rows = testing::pending_rows(bob);
  const std::set<std::string> pending(rows.begin(), rows.end());
  const auto again = std::count_if(printed.begin(), printed.end(), [&](const std::string& row) { return pending.contains(row); });
  EXPECT_EQ(again, 0) << "of " << printed.size() << " messages printed whole, still pending";
}

// The listener's writes do not checkpoint as they commit; once it has had
// nothing to do for a whole wait, it copies its WAL into the spool.
TEST(ReceiverTest, AnIdleListenerCopiesItsWalIntoTheSpool) {
  KivHome home;
  const fs::path kivery = home.home() / "kivery";
  BackgroundProcess listener(home.spec({"poll", "bob", "listen", "--timeout", "20"}));
  ASSERT_TRUE(testing::wait_until([&] { return lookup_pid("bob", kivery) == listener.pid(); }));
  const fs::path spool = kivery / "bob" / SPOOL_FILE_NAME;
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(spool); }));
  const auto size_before = fs::file_size(spool);
  // Each message adds a few frames: past the idle bound, far below the busy one.
  constexpr int MESSAGES = 100;
  for (int i = 0; i < MESSAGES; ++i) {
    std::string body = "message " + std::to_string(i) + " ";
    body.resize(300, 'x');  // one line each
    ASSERT_EQ(home.run({"send", "bob", "alice"}, {.stdin_data = body}).exit_code, 0);
    ASSERT_TRUE(listener.read_line()) << "message " << i;
  }
  EXPECT_TRUE(testing::wait_until([&] { return fs::file_size(spool) > size_before + MESSAGES * 300; }));
  EXPECT_EQ(pending_count_at(kivery / "bob").value(), 0);
}

// A paced stream as the listener drives one, its standard output a pipe the
// test reads: each pass takes what waits, prints what fits into one write,
// and writes it.
class PacedStream {
 public:
  // `pipe_bytes`: the pipe's room, when more than a pipe's own is wanted.
  explicit PacedStream(const fs::path& perch, int pipe_bytes = 0) : receiver(perch) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe_bytes > 0 && ::fcntl(fds[1], F_SETPIPE_SZ, pipe_bytes) < pipe_bytes)
      throw std::runtime_error("pipe size");
    read_fd_ = fds[0];
    // The output opens a description of its own of the pipe: standard output
    // is the test's own again at once.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    out.emplace(platform::StandardOutput::open());
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    listener.emplace(Listener::bind(platform::utf8_of(perch.filename()), 50ms).value());
    receiver.remember_written(std::chrono::hours(1));
  }
  ~PacedStream() { close_reader(); }

  // One pass, written; what it wrote, read back unless `read` is false.
  std::string pass(bool read = true) {
    std::vector<Incoming> batch = receiver.begin_pass(std::nullopt);
    last = receiver.write_paced("bob", batch, *out, *listener);
    EXPECT_EQ(last.outcome, PrintOutcome::Printed);
    receiver.end_pass();
    return read ? read_written() : std::string();
  }
  std::string read_written() {
    std::string got;
    char block[4096];
    for (;;) {
      pollfd ready{read_fd_, POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1) return got;
      const ssize_t n = ::read(read_fd_, block, sizeof block);
      if (n <= 0) return got;
      got.append(block, static_cast<std::size_t>(n));
    }
  }
  void close_reader() {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
  }

  Receiver receiver;
  std::optional<platform::StandardOutput> out;
  std::optional<Listener> listener;
  PacedWrite last;  // what the last pass did

 private:
  int read_fd_ = -1;
};

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.emplace_back(text.substr(at, end - at));
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

class PacedWriteTest : public ::testing::Test {
 protected:
  KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path bob = home.home() / "kivery" / "bob";

  std::int64_t pending() const { return pending_count_at(bob).value(); }
};

// What waits is gathered into writes of whole lines, each as full as the
// bound lets it be, in order; a row is marked only once the write that
// carries it is made, and what did not fit waits pending for the next.
TEST_F(PacedWriteTest, WritesHoldWholeLinesWithinTheirBoundAndMarkOnlyWhatTheyCarry) {
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    std::string body = "message " + std::to_string(i) + " ";
    body.resize(40, '.');
    ASSERT_TRUE(spool_message_at(bob, "alice", body));
    expected.push_back(testing::msg_line("alice", body));
  }
  PacedStream stream(bob);
  std::vector<std::string> printed;
  for (int pass = 0; pass < 20 && pending() > 0; ++pass) {
    const std::int64_t before = pending();
    const std::string text = stream.pass();
    ASSERT_FALSE(text.empty()) << "pass " << pass;
    EXPECT_LE(text.size(), PACED_WRITE_BYTES);
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = lines_of(text);
    EXPECT_EQ(pending(), before - static_cast<std::int64_t>(lines.size())) << "pass " << pass;
    // The next line would not have fitted.
    if (printed.size() + lines.size() < expected.size()) {
      EXPECT_GT(text.size() + expected[printed.size() + lines.size()].size() + 1, PACED_WRITE_BYTES);
    }
    printed.insert(printed.end(), lines.begin(), lines.end());
  }
  EXPECT_EQ(printed, expected);
}

// A message too long for one write goes out in parts over several writes,
// all under one chunk id, in what each write leaves beside the short
// messages that came meanwhile: none of them waits behind it. It stays
// pending until the write with its last part, and its note tells the
// hooks to leave it to the stream until then.
TEST_F(PacedWriteTest, ALongMessageGoesOutInPartsBesideTheShortOnesThatCome) {
  // Every kind of character but the carriage return, which a line break
  // swallows on the way; too long for a hook's block, so it goes at once.
  std::string body = testing::every_kind_body(12000, 3);
  std::erase(body, '\r');
  ASSERT_FALSE(fits_kiv_messages_block("alice", body));
  ASSERT_TRUE(spool_message_at(bob, "alice", body));
  const std::int64_t long_row = peek_non_deferred_at(bob).value().at(0).id;
  PacedStream stream(bob);
  testing::StreamMessages reader;
  std::vector<std::string> got;
  std::set<std::string> ids;
  int writes = 0;
  for (; writes < 80 && pending() > 0; ++writes) {
    const std::string short_body = "short " + std::to_string(writes) + std::string(writes % 3 * 150, '.');
    ASSERT_TRUE(spool_message_at(bob, "carol", short_body));
    const std::string text = stream.pass();
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), PACED_WRITE_BYTES);
    bool carried_short = false, carried_part = false;
    for (const std::string& line : lines_of(text)) {
      if (line.starts_with("<EVENT-PART ")) {
        ids.insert(line.substr(line.find(" id=\"") + 5, 8));
        carried_part = true;
      }
      if (auto message = reader.take(line)) {
        carried_short = carried_short || message->body == short_body;
        got.push_back(message->from + "|" + message->body);
      }
    }
    // The short message that came before this write is in it, and the long
    // one moves on in every write.
    EXPECT_TRUE(carried_short) << "write " << writes;
    EXPECT_TRUE(carried_part) << "write " << writes;
    if (got.empty() || got.back() != "alice|" + body) {
      EXPECT_EQ(pending(), 1) << "write " << writes;
      const auto note = read_spread_note(bob);
      ASSERT_TRUE(note);
      EXPECT_EQ(note->row_id, long_row);
      EXPECT_EQ(note->pid, platform::current_pid());
    }
  }
  EXPECT_GE(writes, 10);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(reader.unfinished(), 0u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "alice|" + body), 1);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(writes) + 1);
  EXPECT_FALSE(read_spread_note(bob));
  EXPECT_EQ(pending(), 0);
}

// However long the message going out in parts, the short ones that come
// meanwhile go in the next write; and however many short ones wait, each
// big enough to want a write of its own, the long one moves on at least
// every other write.
TEST_F(PacedWriteTest, NeitherALongMessageNorAQueueOfShortOnesHoldsTheOtherUp) {
  const std::string huge(2 * DRAIN_CHUNK_BYTES, 'h');
  ASSERT_TRUE(spool_message_at(bob, "alice", huge));
  PacedStream stream(bob);
  const std::string first = stream.pass();
  ASSERT_TRUE(first.starts_with("<EVENT-PART seq=\"1/"));
  const std::string long_id = " id=\"" + first.substr(first.find(" id=\"") + 5, 8) + "\"";
  // Each short one is cut into parts too, and wants a write of its own.
  const std::string wide(1100, 'w');
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(spool_message_at(bob, "carol", std::to_string(i) + wide));
  testing::StreamMessages reader;
  int next_short = 0, writes_with_parts = 0;
  const auto read = [&](const std::string& text) {
    EXPECT_LE(text.size(), PACED_WRITE_BYTES);
    bool part = false;
    for (const std::string& line : lines_of(text)) {
      if (line.find(long_id) != std::string::npos) {
        part = true;
        continue;
      }
      if (auto message = reader.take(line)) {
        // In order, one write after another.
        if (message->from == "carol") {
          EXPECT_EQ(message->body, std::to_string(next_short) + wide);
          ++next_short;
        }
      }
    }
    writes_with_parts += part;
    return text;
  };
  for (int write = 0; write < 12; ++write) (void)read(stream.pass());
  EXPECT_GE(next_short, 6);
  EXPECT_GE(writes_with_parts, 6);
  // A short one that comes now goes out after those before it, the long one
  // still moving.
  ASSERT_TRUE(spool_message_at(bob, "dave", "now"));
  for (int write = 0; write < 12 && read(stream.pass()).find("from=\"dave\"") == std::string::npos; ++write) {
  }
  EXPECT_EQ(next_short, 12);
  EXPECT_EQ(reader.unfinished(), 0u);
}

// A spread begins only once its note is written, and a perch has one at a
// time: the message of another listener's spread that still lives is left
// to that listener. A note that names no place in the message's lines (one
// a successor of another version found) ends the spread, leaving the
// message whole for any road.
TEST_F(PacedWriteTest, ASpreadGoesOnlyWithItsNoteAndOneAtATime) {
  const std::string long_body(15000, 'l');
  ASSERT_TRUE(spool_message_at(bob, "alice", long_body));
  const std::int64_t row = peek_non_deferred_at(bob).value().at(0).id;
  {
    PacedStream stream(bob);
    fs::create_directories(bob / SPREAD_NOTE_FILE);  // the note cannot be written
    EXPECT_EQ(stream.pass(), "");
    fs::remove(bob / SPREAD_NOTE_FILE);
    {
      testing::ListenerStandIn other("bob", testing::Checker::ThisProcess);
      ASSERT_TRUE(write_spread_note(bob, {row, other.pid(), "0123abcd", 800, false}));
      EXPECT_EQ(stream.pass(), "");
      EXPECT_EQ(read_spread_note(bob)->pid, other.pid());
    }
    // Its listener gone, the message is this stream's to send.
    EXPECT_TRUE(stream.pass().starts_with("<EVENT-PART seq=\"1/"));
    EXPECT_EQ(read_spread_note(bob)->pid, platform::current_pid());
  }
  PacedStream successor(bob);
  successor.receiver.resume_spread({row, platform::current_pid(), "0123abcd", 7, false});
  EXPECT_EQ(successor.pass(), "");
  EXPECT_FALSE(read_spread_note(bob));
  EXPECT_EQ(pending(), 1);
}

// A message too long for one write that a hook's block can show whole is
// left to the hooks for a while: the stream goes on with the others and
// says when it may begin to send it. Past that it goes in parts.
TEST_F(PacedWriteTest, AMessageAHookCanShowIsLeftToTheHooksAWhileFirst) {
  const std::string body(5000, 'x');
  ASSERT_TRUE(fits_kiv_messages_block("alice", body));
  ASSERT_TRUE(spool_message_at(bob, "alice", body));
  ASSERT_TRUE(spool_message_at(bob, "alice", "after"));
  PacedStream stream(bob);
  stream.receiver.hold_back_spreads(std::chrono::hours(1));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stream.pass(), testing::msg_line("alice", "after") + "\n");
  ASSERT_TRUE(stream.last.retry_at);
  EXPECT_GE(*stream.last.retry_at, before + std::chrono::hours(1));
  // Nothing else to write: no write is made, and the note is never written.
  EXPECT_EQ(stream.pass(), "");
  EXPECT_FALSE(stream.last.wrote);
  EXPECT_FALSE(read_spread_note(bob));
  EXPECT_EQ(pending(), 1);

  stream.receiver.hold_back_spreads(0ms);
  EXPECT_TRUE(stream.pass().starts_with("<EVENT-PART seq=\"1/"));
  EXPECT_TRUE(read_spread_note(bob));
}

// Another drainer that shows the long message whole while its parts are
// going out ends the spread: the stream goes on with the next.
TEST_F(PacedWriteTest, ALongMessageShownByAnotherDrainerMidwayGoesOutNoFurther) {
  ASSERT_TRUE(spool_message_at(bob, "alice", std::string(5000, 'x')));
  const std::int64_t long_row = peek_non_deferred_at(bob).value().at(0).id;
  PacedStream stream(bob);
  stream.receiver.hold_back_spreads(0ms);
  EXPECT_TRUE(stream.pass().starts_with("<EVENT-PART seq=\"1/"));
  ASSERT_TRUE(mark_delivered_at(bob, {long_row}));
  ASSERT_TRUE(spool_message_at(bob, "alice", "after"));
  EXPECT_EQ(stream.pass(), testing::msg_line("alice", "after") + "\n");
  EXPECT_FALSE(read_spread_note(bob));
  EXPECT_EQ(pending(), 0);
}

// The successor of a handoff, the same process, carries a spread on where
// its note says it stood: the reader gets every part of one chunk id. A
// stream that ends its spread leaves the message whole for any road.
TEST_F(PacedWriteTest, ASpreadGoesOnAfterAHandoffAndEndsWithItsStream) {
  const std::string body(15000, 'y');
  ASSERT_TRUE(spool_message_at(bob, "alice", body));
  std::vector<std::string> parts;
  {
    PacedStream first(bob);
    for (int i = 0; i < 3; ++i)
      for (std::string& line : lines_of(first.pass())) parts.push_back(std::move(line));
  }
  const auto note = read_spread_note(bob);
  ASSERT_TRUE(note);
  EXPECT_GT(note->sent, 0u);
  {
    PacedStream successor(bob);
    successor.receiver.resume_spread(*note);
    for (int i = 0; i < 40 && pending() > 0; ++i)
      for (std::string& line : lines_of(successor.pass())) parts.push_back(std::move(line));
  }
  auto joined = testing::join_msg_parts(parts);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->body, body);
  EXPECT_FALSE(read_spread_note(bob));

  ASSERT_TRUE(spool_message_at(bob, "alice", body));
  PacedStream stopped(bob);
  (void)stopped.pass();
  ASSERT_TRUE(read_spread_note(bob));
  stopped.receiver.end_spread();
  EXPECT_FALSE(read_spread_note(bob));
  EXPECT_EQ(pending(), 1);
}

// A line that the host would cut is never written: a message whose own line
// would be one (an envelope whose attributes are too long to cut it by, a
// message from a sender id longer than any perch's) goes as a plain msg
// line, cut into parts like any other, and reaches the reader whole, a
// long one spread over writes too. A line the host passes whole goes out as
// it is.
TEST_F(PacedWriteTest, ALineTheHostWouldCutGoesAsAPlainMessageInParts) {
  const auto envelope = [](std::size_t body) {
    return "<EVENT type=\"note\" a=\"" + std::string(320, 'a') + "\">" + std::string(body, 'b') + "</EVENT>";
  };
  const std::string whole = envelope(MONITOR_LINE_CHARS - 352), cut = envelope(MONITOR_LINE_CHARS - 351),
                    long_cut = envelope(3000), long_sender(2 * MAX_PERCH_ID_BYTES, 'm'),
                    from_long_sender(MONITOR_LINE_CHARS, 'c');
  ASSERT_EQ(whole.size(), MONITOR_LINE_CHARS);
  ASSERT_EQ(cut.size(), MONITOR_LINE_CHARS + 1);
  for (const std::string& body : {cut, whole, long_cut}) ASSERT_TRUE(spool_message_at(bob, "alice", body));
  ASSERT_TRUE(spool_message_at(bob, long_sender, from_long_sender));
  ASSERT_TRUE(spool_message_at(bob, "alice", "after"));
  PacedStream stream(bob);
  stream.receiver.hold_back_spreads(0ms);
  std::vector<std::string> lines;
  for (int pass = 0; pass < 20 && pending() > 0; ++pass)
    for (std::string& line : lines_of(stream.pass())) {
      EXPECT_LE(line.size(), MONITOR_LINE_CHARS) << line;
      lines.push_back(std::move(line));
    }
  EXPECT_EQ(pending(), 0);
  // Each message whole, in order: a message's parts, or its one line.
  std::vector<std::string> got, parts;
  for (std::string& line : lines) {
    if (!line.starts_with("<EVENT-PART ")) {
      got.push_back(std::move(line));
      continue;
    }
    parts.push_back(std::move(line));
    if (auto joined = testing::join_msg_parts(parts)) {
      got.push_back(joined->from + "|" + joined->body);
      parts.clear();
    }
  }
  // The short ones in their order; the long one once its last part is out.
  EXPECT_THAT(got, ::testing::ElementsAre("alice|" + cut, whole, "|" + from_long_sender,
                                          testing::msg_line("alice", "after"), "alice|" + long_cut));
}

// What is given back at a stream's end is what its reader can have dropped:
// the rows of its last writes, or those its reader left unread in the pipe;
// either way the perch is marked as for a new message.
TEST_F(PacedWriteTest, TheRowsGivenBackAreThoseOfTheLastWritesOrThoseLeftUnread) {
  const auto five_writes = [&](const fs::path& perch, PacedStream& stream) {
    for (const char* body : {"first", "second", "third", "fourth", "fifth"}) {
      ASSERT_TRUE(spool_message_at(perch, "alice", body));
      // The reader reads the first three writes.
      (void)stream.pass(std::string_view(body) != "fourth" && std::string_view(body) != "fifth");
    }
    ASSERT_EQ(pending_count_at(perch).value(), 0);
    clear_has_messages_at(perch);
  };
  {
    PacedStream stream(bob);
    five_writes(bob, stream);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(stream.receiver.give_back_last_writes(now, 2), 0u);  // none made since
    EXPECT_FALSE(has_messages_at(bob));
    EXPECT_EQ(stream.receiver.give_back_last_writes(now - std::chrono::hours(1), 1), 1u);
    EXPECT_THAT(testing::pending_rows(bob), ::testing::ElementsAre("alice|fifth"));
    EXPECT_TRUE(has_messages_at(bob));
    // Each row once: the last two writes now bring back only the fourth.
    EXPECT_EQ(stream.receiver.give_back_last_writes(now - std::chrono::hours(1), 2), 1u);
    EXPECT_THAT(testing::pending_rows(bob), ::testing::ElementsAre("alice|fourth", "alice|fifth"));
  }
  const fs::path carol = home.home() / "kivery" / "carol";
  PacedStream stream(carol);
  five_writes(carol, stream);
  // The reader goes away with the last two writes unread in its pipe.
  stream.close_reader();
  const auto unread = stream.out->unread_bytes();
  ASSERT_TRUE(unread);
  EXPECT_EQ(*unread, testing::msg_line("alice", "fourth").size() + testing::msg_line("alice", "fifth").size() + 2);
  EXPECT_EQ(stream.receiver.give_back_unread(*unread), 2u);
  EXPECT_THAT(testing::pending_rows(carol), ::testing::ElementsAre("alice|fourth", "alice|fifth"));
  EXPECT_TRUE(has_messages_at(carol));
}

// A line longer than a block goes out a block at a time as it is made.
// However its pieces fall against the blocks, its end stays in the text of
// the pass, and the write that carries the end settles the message: here a
// line whose last piece brings the pass to a block exactly.
TEST_F(PacedWriteTest, ALongLineIsSettledByTheWriteThatCarriesItsEnd) {
  // The bytes of the message's line, in all and in its last piece.
  const auto measure = [](const std::string& body) {
    std::size_t total = 0, last = 0;
    (void)print_event_line(*line_for_message("bob", "alice", body), false, [&](std::string_view bytes) {
      total += bytes.size();
      if (!bytes.empty()) last = bytes.size();
      return true;
    });
    return std::pair{total, last};
  };
  // The shortest body whose line reaches a block; the line grows with the
  // body, so it lies between these bounds.
  std::size_t low = 1, high = OUTPUT_BLOCK_BYTES;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    if (measure(std::string(mid, 'x')).first >= OUTPUT_BLOCK_BYTES) high = mid;
    else low = mid + 1;
  }
  const std::string body(low, 'x');
  const auto [total, last] = measure(body);
  ASSERT_GE(total, OUTPUT_BLOCK_BYTES);
  ASSERT_LT(total - last, OUTPUT_BLOCK_BYTES);

  ASSERT_TRUE(spool_message_at(bob, "alice", body));
  PacedStream stream(bob, 1 << 20);  // room for the whole line
  std::vector<Incoming> batch = stream.receiver.begin_pass(std::nullopt);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(stream.receiver.print_to_pass("bob", batch[0], false, *stream.out, *stream.listener),
            PrintOutcome::Printed);
  EXPECT_EQ(stream.receiver.flush_printed(*stream.out, *stream.listener), PrintOutcome::Printed);
  stream.receiver.end_pass();
  EXPECT_EQ(pending(), 0);
  const auto printed = testing::join_msg_parts(lines_of(stream.read_written()));
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->body, body);
  EXPECT_THAT(stream.receiver.begin_pass(std::nullopt), IsEmpty());
}

TEST(ReceiverTest, ThePrintedLineIsChosenInOnePlace) {
  struct Row {
    const char* name;
    std::string from, body;
    std::optional<std::string> line;
  };
  const Row rows[] = {
      {"message", "alice", "hi <there>", "<EVENT type=\"msg\" from=\"alice\">hi &lt;there&gt;</EVENT>"},
      {"pulse_bare", "bob", "PULSE_TRIGGER", "PULSE_TRIGGER"},
      {"pulse_of_two_lines_is_wrapped", "alice", "PULSE_TRIGGER\nforged",
       "<EVENT type=\"msg\" from=\"alice\">PULSE_TRIGGER<br>forged</EVENT>"},
      {"pulse_with_a_carriage_return_is_wrapped", "alice", "PULSE_TRIGGER\rforged",
       "<EVENT type=\"msg\" from=\"alice\">PULSE_TRIGGER<br>forged</EVENT>"},
      {"pulse_with_an_escape_is_wrapped", "alice", "PULSE_TRIGGER \x1b[2J",
       "<EVENT type=\"msg\" from=\"alice\">PULSE_TRIGGER &#27;[2J</EVENT>"},
      {"pulse_with_a_tab_passes", "bob", "PULSE_TRIGGER\t(now)", "PULSE_TRIGGER\t(now)"},
      {"notice_of_another_stays_unprinted", "alice", "x [WORKING_PERCH_NOTICE] y", std::nullopt},
  };
  for (const Row& row : rows) {
    auto line = line_for_message("bob", row.from, row.body);
    EXPECT_EQ(line ? std::optional(line->text()) : std::nullopt, row.line) << row.name;
  }
}

}  // namespace
}  // namespace kiv
