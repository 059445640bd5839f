#include "transport/receiver.hpp"

#include <gmock/gmock.h>
#include <map>
#include <memory>

#include "support/harness.hpp"
#include "support/transport_support.hpp"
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
  for (const Row& row : rows) EXPECT_EQ(line_for_message("bob", row.from, row.body), row.line) << row.name;
}

}  // namespace
}  // namespace kiv
