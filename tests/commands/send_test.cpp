/*
 * Tests for kiv send and its forms deliver and reply, run through the binary. Standard input
 * becomes the message body. It goes over TCP when the target has a bound listener and into the
 * target's spool otherwise, and --deferred always spools. The listen-and-print probe runs as a
 * child process: start_listener waits for its "bound" line, so the listener is in place before the
 * send starts. Rejected ids, invalid text and storage failures exit 1 with a message.
 */
#include "commands/send.hpp"

#include <gmock/gmock.h>

#include "base/id_validate.hpp"
#include "platform/process.hpp"
#include "registry/perch_path.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/probes.hpp"
#include "support/transport_support.hpp"
#include "transport/listener.hpp"
#include "transport/protocol.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Binds a listener for the id, says "bound", then prints "<sender>|<body>"
// for every frame until it is stopped.
KIV_TEST_PROBE("listen-and-print") {
  // The stop handlers let send_terminate end the loop, and the 200 ms receive bound keeps
  // stop_requested checked often.
  platform::install_stop_handlers();
  auto listener = Listener::bind(args.at(0), 200ms);
  // Exit code 3 marks a failed bind, which the fixture sees as a missing "bound" line.
  if (!listener) return 3;
  std::printf("bound\n");
  std::fflush(stdout);
  while (!platform::stop_requested()) {
    auto payload = listener->recv_blocking_until(platform::SteadyClock::now() + 200ms);
    if (!payload) continue;
    auto frame = split_frame_payload(*payload);
    // Each frame prints as sender|body, with an empty sender when the frame carries none; flushing
    // lets read_line in the parent see it at once.
    std::printf("%s|%s\n", frame.sender.value_or("").c_str(), frame.body.c_str());
    std::fflush(stdout);
  }
  return 0;
}

class SendTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path kivery = home.home() / "kivery";

  testing::RunResult send(std::vector<std::string> args, std::string input) {
    return home.run(std::move(args), {.stdin_data = std::move(input)});
  }
  std::unique_ptr<testing::BackgroundProcess> start_listener(const std::string& id) {
    auto child = std::make_unique<testing::BackgroundProcess>(
        platform::ChildSpec{.program = testing::self_executable().string(),
                            .args = testing::probe_args("listen-and-print", {id}),
                            .env = home.env()});
    EXPECT_EQ(child->read_line(), "bound");
    return child;
  }
};

TEST_F(SendTest, StoresStandardInputLessOneFinalLineFeed) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* perch;
    const char* row;
  };
  // Only one final line feed is stripped, so "two lines\nend\n\n" is stored as "two lines\nend\n".
  // --reply-to sends the message to carol, with the positional target recorded as the sender.
  const Case cases[] = {
      {{"send", "bob", "alice"}, "hello", "bob", "alice|hello"},
      {{"send", "bob", "alice"}, "two lines\nend\n\n", "bob", "alice|two lines\nend\n"},
      {{"send", "bob"}, "anonymous\n", "bob", "|anonymous"},
      {{"deliver", "bob", "alice"}, "", "bob", "alice|"},
      {{"send", "--reply-to", "carol", "bob"}, "r1", "carol", "bob|r1"},
      {{"send", "bob", "dave", "--reply-to", "carol"}, "r2", "carol", "dave|r2"},
      {{"reply", "carol", "bob"}, "r3", "carol", "bob|r3"},
      {{"reply", "carol"}, "r4", "carol", "|r4"},
  };
  for (const Case& c : cases) {
    auto r = send(c.args, c.input);
    EXPECT_EQ(r.exit_code, 0) << c.row << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_THAT(testing::pending_rows(kivery / "bob"),
              ElementsAre("alice|hello", "alice|two lines\nend\n", "|anonymous", "alice|"));
  EXPECT_THAT(testing::pending_rows(kivery / "carol"), ElementsAre("bob|r1", "dave|r2", "bob|r3", "|r4"));
  // Spooling also leaves a .has-messages marker in the perch folder.
  EXPECT_TRUE(fs::exists(kivery / "bob" / ".has-messages"));
}

TEST_F(SendTest, ReachesAListeningPerchOverTcp) {
  auto listener = start_listener("bob");
  auto r = send({"send", "bob", "alice"}, "over the wire\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listener->read_line(), "alice|over the wire");
  // A frame delivered over TCP creates no spool file for bob.
  EXPECT_FALSE(fs::exists(kivery / "bob" / SPOOL_FILE_NAME));
}

TEST_F(SendTest, DeferredOnlySpoolsEvenToAListeningPerch) {
  auto listener = start_listener("bob");
  auto r = send({"send", "--deferred", "bob", "alice"}, "later");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(testing::pending_rows(kivery / "bob"), ElementsAre("alice|later"));
  // The deferred row is pending but not counted as non-deferred.
  EXPECT_EQ(pending_count_non_deferred_at(kivery / "bob").value(), 0);
  listener->send_terminate();
  listener->wait();
  // After the listener is terminated, its output has no further line, so nothing reached it over
  // TCP.
  EXPECT_EQ(listener->read_line(100ms), std::nullopt);  // nothing arrived over TCP
}

TEST_F(SendTest, RefusesBadIdsAndBadTextCreatingNothing) {
  // One byte over MAX_PERCH_ID_BYTES makes the id invalid.
  const std::string long_id(MAX_PERCH_ID_BYTES + 1, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {{"send", "../x", "alice"}, "m", "invalid perch id '../x'"},
      {{"send", "bob", "a b"}, "m", "invalid perch id 'a b'"},
      {{"send", "--reply-to", "x/y", "bob"}, "m", "invalid perch id 'x/y'"},
      {{"send", "--reply-to", "carol", "bad.id"}, "m", "invalid perch id 'bad.id'"},
      {{"send", long_id}, "m", "invalid perch id"},
      {{"reply", "", "bob"}, "m", "invalid perch id ''"},
      {{"send", "bob", "alice"}, "caf\xe9\n", "not valid UTF-8"},
      {{"send", "bob", "alice"}, std::string(MAX_MESSAGE_BYTES + 2, 'x'), "the message is larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    auto r = send(c.args, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
  EXPECT_FALSE(fs::exists(kivery / "bob"));
  EXPECT_FALSE(fs::exists(kivery / "carol"));
}

TEST_F(SendTest, IdsDerivedFromTheLongestAgentIdArePerchIds) {
  // A Self id may take all 64 characters; its Dazeza and workers add a suffix.
  const std::string self(MAX_AGENT_ID_BYTES, 's');
  // A Self id of the full agent length plus a -psyche or -w12 suffix must still be a valid perch
  // id. ParentHint::Infer then finds the folder the message went to.
  for (const std::string& id : {self + "-psyche", self + "-w12"}) {
    auto r = send({"send", id, "alice"}, "to " + id);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(testing::pending_rows(perch_path::resolve(testing::id_name(id), ParentHint::Infer).value()),
                ElementsAre("alice|to " + id));
  }
}

// Another process holding the spool's write lock past the busy timeout:
// the message is not stored, and the sender is told so.
TEST_F(SendTest, ASpoolLockedPastTheBusyTimeoutIsReportedAsAFailure) {
  testing::RealDeadlines real;  // the sender waits its busy timeout out
  auto holder = open_spool_at(kivery / "bob");
  ASSERT_TRUE(holder);
  {
    // The immediate transaction holds the spool's write lock until the block ends, so the send
    // inside it waits out its busy timeout and fails.
    auto lock = sqlite::Transaction::begin_immediate(*holder);
    ASSERT_TRUE(lock);
    auto r = send({"send", "bob", "alice"}, "blocked");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("could not store the message for bob"));
  }
  // After the lock is released, the failed message is still absent.
  EXPECT_THAT(testing::pending_rows(kivery / "bob"), IsEmpty());
}

TEST_F(SendTest, AMessageThatCannotBeStoredIsReportedAsAFailure) {
  // A file where bob's perch folder belongs: no spool can be made there.
  fs::create_directories(kivery);
  testing::write_file(kivery / "bob", "not a folder");
  // Both the direct path and the deferred path must report the failure.
  for (const auto& args : {std::vector<std::string>{"send", "bob", "alice"},
                           std::vector<std::string>{"send", "--deferred", "bob", "alice"}}) {
    auto r = send(args, "lost?");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("could not store the message for bob"));
  }
}

}  // namespace
}  // namespace kiv
