#include "transport/receiver.hpp"

#include <gmock/gmock.h>
#include <algorithm>
#include <map>
#include <set>
#include <memory>

#include "platform/deadline_scale.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"
#include "reliability/reliability_support.hpp"
#include "transport/inbox.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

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

// Rows let go of within the window come back as pending on a recall, in
// whatever mailbox they came from; those let go of before it stay marked.
// The window's start is the test's own moment, between the two passes, so
// that no step of the test, however slow, moves a row across it.
TEST(ReceiverTest, ARecallGivesBackWhatWasLetGoOfWithinTheWindow) {
  KivHome home;
  const fs::path bob = home.home() / "kivery" / "bob";
  Receiver receiver(bob);
  receiver.remember_settled(std::chrono::hours(1));
  const auto settle_all = [&] {
    std::vector<Incoming> batch = receiver.begin_pass(std::nullopt);
    for (Incoming& m : batch) receiver.settle(m);
    receiver.end_pass();
    return batch.size();
  };
  ASSERT_TRUE(spool_message_at(bob, "alice", "long ago"));
  ASSERT_EQ(settle_all(), 1u);
  const auto settled = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::wait_until([&] { return std::chrono::steady_clock::now() > settled; }));
  const auto window_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(spool_message_at(bob, "alice", "just now"));
  write_to_inbox_at(bob, "carol", "from a file");
  ASSERT_EQ(settle_all(), 2u);
  EXPECT_THAT(testing::pending_rows(bob), IsEmpty());
  EXPECT_THAT(inbox_message_files_at(bob), IsEmpty());

  EXPECT_EQ(receiver.recall_settled_since(window_start), 2u);
  EXPECT_THAT(testing::pending_rows(bob), ::testing::ElementsAre("alice|just now", "carol|from a file"));
  // Once given back, they are the next drainer's.
  EXPECT_EQ(receiver.recall_recent(), 0u);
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
