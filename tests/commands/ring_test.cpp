/*
 * Tests for kiv ring, and for ask, which reports errors as kiv ring, run through the binary: the
 * question on standard input is spooled to the target, and the command waits up to
 * KIV_RING_TIMEOUT_SECS for a reply from the target addressed to FROM. ring_and_answer runs the
 * command on a thread and waits until the question row is in bob's spool. It then runs the answer
 * callback to play bob, joins the thread and checks that the question is still pending. Only the
 * first new reply is printed, as one EVENT line; every other message stays queued.
 */
#include "commands/ring.hpp"

#include <gmock/gmock.h>
#include <thread>

#include "platform/process.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"
#include "transport/inbox.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RingTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path kivery = kivery_dir().value();
  fs::path alice = kivery / "alice";
  fs::path bob = kivery / "bob";

  // Runs `kiv ring bob alice` on a thread; `answer` plays bob once the
  // question has reached bob's spool.
  testing::RunResult ring_and_answer(const std::function<void()>& answer) {
    testing::RunResult result;
    // result is captured by reference, and join() before returning keeps the thread from writing
    // it after this frame ends.
    std::thread ringing([&] {
      result =
          home.run({"ring", "bob", "alice"}, {.stdin_data = "question?\n", .env = {{"KIV_RING_TIMEOUT_SECS", "30"}}});
    });
    bool asked =
        testing::wait_until([&] { return fs::exists(bob / SPOOL_FILE_NAME) && !testing::pending_rows(bob).empty(); });
    // If the question never shows up, the answer is skipped, and the ring ends on its 30 s bound
    // with a failing result.
    if (asked) answer();
    ringing.join();
    EXPECT_THAT(testing::pending_rows(bob), ElementsAre("alice|question?"));
    return result;
  }
};

TEST_F(RingTest, PrintsTheFirstNewReplyAndLeavesEveryOtherMessageQueued) {
  // This message from bob predates the ring, so it must not be taken as the reply.
  ASSERT_TRUE(spool_message_at(alice, "bob", "an older message"));
  auto r = ring_and_answer([&] {
    ASSERT_TRUE(spool_message_at(alice, "carol", "not the reply"));
    ASSERT_TRUE(spool_message_at(alice, "bob", "[WORKING_PERCH_NOTICE] busy"));
    ASSERT_TRUE(spool_message_deferred_at(alice, "bob", "the <answer>\nsecond line"));
    ASSERT_TRUE(spool_message_at(alice, "bob", "a later one"));
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The deferred row is the one taken: the notice is skipped, and the reply's angle brackets and
  // line break are escaped as &lt;, &gt; and <br>.
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"bob\">the &lt;answer&gt;<br>second line</EVENT>\n");
  EXPECT_THAT(testing::pending_rows(alice), ElementsAre("bob|an older message", "carol|not the reply",
                                                        "bob|[WORKING_PERCH_NOTICE] busy", "bob|a later one"));
}

TEST_F(RingTest, TakesAReplyFromTheInboxToo) {
  // The inbox path works the same way: the older inbox message and carol's message are left for
  // the later drain.
  write_to_inbox_at(alice, "bob", "old inbox message");
  auto r = ring_and_answer([&] {
    write_to_inbox_at(alice, "carol", "not the reply");
    write_to_inbox_at(alice, "bob", "inbox answer");
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"bob\">inbox answer</EVENT>\n");
  auto left = drain_inbox_at(alice);
  EXPECT_THAT(left, ElementsAre("__REPLY_TO__:bob\nold inbox message\n", "__REPLY_TO__:carol\nnot the reply\n"));
}

TEST_F(RingTest, GivesUpAfterItsBoundSayingWhy) {
  // When the one-second bound runs out, the command exits 1, prints nothing and leaves the
  // question in bob's spool.
  auto r = home.run({"ring", "bob", "alice"}, {.stdin_data = "anyone?", .env = {{"KIV_RING_TIMEOUT_SECS", "1"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kiv ring: no reply from bob to alice within 1 s\n");
  EXPECT_THAT(testing::pending_rows(bob), ElementsAre("alice|anyone?"));
  EXPECT_FALSE(fs::exists(alice));  // waiting created nothing for alice

  // With a listener of alice registered, the reply would have gone to it.
  testing::insert_registry_row(kivery, "alice", "127.0.0.1:9", platform::current_pid());
  r = home.run({"ask", "bob", "alice"}, {.stdin_data = "again?", .env = {{"KIV_RING_TIMEOUT_SECS", "0"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("within 0 s (alice has a running listener, which takes replies directly)"));
}

// Every case fails before anything is sent, so bob's folder is never created.
TEST_F(RingTest, RefusesAMissingOrBadSenderBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"ring", "bob"}, "kiv ring: FROM is missing: name the perch that the reply comes to (kiv ring bob <FROM>)\n"},
      {{"ask", "bob", ""}, "kiv ring: FROM is missing"},
      {{"ring", "bob", "bob"}, "kiv ring: TARGET and FROM are the same perch\n"},
      {{"ring", "bob", "../alice"}, "invalid perch id '../alice'"},
      {{"ring", "b ob", "alice"}, "invalid perch id 'b ob'"},
  };
  for (const Case& c : cases) {
    auto r = home.run(c.args, {.stdin_data = "m"});
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
  EXPECT_FALSE(fs::exists(bob));
}

}  // namespace
}  // namespace kiv
