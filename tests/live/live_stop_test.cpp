/*
 * Tests stopping a live Self, both through run_live_stop in this process, against wrapper and
 * listener processes the test starts, and through the "live stop" command of the binary. A stop
 * ends the wrapper process named by the Self's pid file and the listener of its perch. It removes
 * the pid file, the ready files of the Self perch and of its nested Dazeza perch, and the Dazeza's
 * .has-messages flag, while both records stay and nothing is queued. A pid file naming another
 * Self's process is removed without signaling. --all stops Selves in live state or with a wrapper
 * pid file, but not plain listeners. Refusals and pulse-wait are covered too.
 */
#include "live/live_stop.hpp"

#include <gmock/gmock.h>

#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

// Stderr of one successful stop: a cyan line with the Self's id, then a reset.
const std::string STOPPED_ALICE = "\x1b[36m\u2716 STOPPED:alice\x1b[0m\n";

// In this process, with stand-ins that pass the own-process check.
class LiveStopTest : public testing::StoreTest {
 protected:
  fs::path self_perch() { return perch_dir(testing::id_name("alice")).value(); }
  fs::path dazeza() { return nested_perch_dir(testing::id_name("alice"), testing::id_name("alice-psyche")).value(); }
  fs::path pid_file() { return wrapper_pid_path(testing::id_name("alice")).value(); }
  // Captures stderr around the call; -1 stands for a call that returned no exit status.
  int stop(const std::string& id) {
    ::testing::internal::CaptureStderr();
    ExitStatus status = run_live_stop({id, false});
    err_ = ::testing::internal::GetCapturedStderr();
    return status ? *status : -1;
  }
  // Stderr of the latest stop call, compared by the tests.
  std::string err_;
};

TEST_F(LiveStopTest, EndsTheWrapperAndTheListenerAndClearsBothPerches) {
  testing::WrapperStandIn wrapper("alice");
  testing::ListenerStandIn listener("alice", testing::Checker::ThisProcess);
  write_file(pid_file(), std::to_string(wrapper.pid()));
  // The Self perch names the listener process and is in state Live.
  testing::write_perch(self_perch(), {.pid = listener.pid(), .state = PerchState::Live});
  // The Dazeza perch holds the text pid "BUSY" rather than a number.
  testing::write_perch(dazeza(), {.pid = PidValue::text("BUSY"), .state = PerchState::Dazeza});
  // A pending-messages flag, which the stop must remove as well.
  write_file(dazeza() / ".has-messages", "");
  EXPECT_EQ(stop("alice"), 0);
  EXPECT_EQ(err_, STOPPED_ALICE);
  // wait returns true once the process has ended.
  EXPECT_TRUE(wrapper.wait());
  EXPECT_TRUE(listener.wait());
  EXPECT_FALSE(fs::exists(pid_file()));
  for (const fs::path& gone : {self_perch() / "ready", dazeza() / "ready", dazeza() / ".has-messages"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  // Records and spools stay; nothing was sent.
  EXPECT_TRUE(fs::exists(info_file_at(self_perch())));
  EXPECT_TRUE(fs::exists(info_file_at(dazeza())));
  // No row was added to the Dazeza's spool by the stop.
  EXPECT_TRUE(testing::pending_rows(dazeza()).empty());
}

TEST_F(LiveStopTest, APidFileOfAnotherProcessSignalsNothing) {
  // A wrapper process belonging to bob, whose pid is put into alice's pid file.
  testing::WrapperStandIn other("bob");
  write_file(pid_file(), std::to_string(other.pid()));
  EXPECT_EQ(stop("alice"), 0);
  EXPECT_EQ(err_, STOPPED_ALICE);
  // Still running 200 ms later: the stop did not signal it, yet it removed alice's pid file.
  EXPECT_FALSE(other.wait(200ms));
  EXPECT_FALSE(fs::exists(pid_file()));
}

// The command through the binary.
TEST(LiveStopCommandTest, StopsOneSelfOrEveryLiveOne) {
  testing::KivHome home;
  const fs::path kivery = home.home() / "kivery";
  const fs::path status = home.home() / "status";
  // A real listener for alice; the test waits until its pid is in alice's record before stopping.
  testing::BackgroundProcess listener(home.spec({"poll", "alice", "listen", "--live"}));
  ASSERT_TRUE(testing::wait_until([&] { return get_pid_from_info(kivery / "alice") == listener.pid(); }));
  testing::write_perch(kivery / "alice" / "nested" / "alice-psyche", {.state = PerchState::Dazeza});
  // The wrapper pid names a process that is already dead; the stop still succeeds and removes the
  // file.
  write_file(status / ".psyche-wrapper-alice.pid", std::to_string(testing::dead_pid()));
  auto one = home.run({"live", "stop", "alice"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.err, STOPPED_ALICE);
  EXPECT_TRUE(listener.wait());
  EXPECT_FALSE(fs::exists(kivery / "alice" / "ready"));
  EXPECT_FALSE(fs::exists(kivery / "alice" / "nested" / "alice-psyche" / "ready"));
  EXPECT_FALSE(fs::exists(status / ".psyche-wrapper-alice.pid"));

  // --all: a Self in state live, one with a pid file alone; not a listener.
  testing::write_perch(kivery / "bob", {.pid = PidValue::text("BUSY"), .state = PerchState::Live});
  // carol is a plain listener, so --all leaves her ready file in place.
  testing::write_perch(kivery / "carol", {.pid = PidValue::text("BUSY"), .state = PerchState::Listener});
  // dave has only a wrapper pid file and no perch, yet --all still stops him and removes the file.
  write_file(status / ".psyche-wrapper-dave.pid", "1\n");
  auto all = home.run({"live", "stop", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  // alice is listed again, since her perch still exists after the first stop.
  EXPECT_EQ(all.err, "\x1b[36m\u2716 STOPPED:alice\x1b[0m\n\x1b[36m\u2716 STOPPED:bob\x1b[0m\n"
                     "\x1b[36m\u2716 STOPPED:dave\x1b[0m\n");
  EXPECT_FALSE(fs::exists(kivery / "bob" / "ready"));
  EXPECT_TRUE(fs::exists(kivery / "carol" / "ready"));
  EXPECT_FALSE(fs::exists(status / ".psyche-wrapper-dave.pid"));
}

TEST(LiveStopCommandTest, RefusalsAreTheOnesOfStop) {
  testing::KivHome home;
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // Each refusal exits 1 with this exact stderr; the last argument names a failing row.
  const Row rows[] = {
      {{"live", "stop"}, "kiv live stop: give the id of the live agent to stop, or --all\n"},
      {{"live", "stop", "alice", "--all"}, "kiv live stop: give a Self's id or --all, not both\n"},
      {{"live", "stop", "ghost"}, "kiv live stop: no perch 'ghost'\n"},
      {{"live", "stop", "../x"}, "INVALID_ID:../x\n"},
      {{"live", "stop", "alice-psyche"}, "INVALID_ID:alice-psyche\n"},
  };
  for (const Row& row : rows) {
    auto r = home.run(row.args);
    EXPECT_EQ(r.exit_code, 1) << row.args.back();
    EXPECT_EQ(r.err, row.err);
  }
}

// A wait of 0 seconds prints PULSE_TRIGGER at once; a wait of the largest 64-bit count never ends
// by time, so only a terminate ends it.
TEST(PulseWaitCommandTest, WakesAfterTheSecondsOrEndsSilentlyOnAStop) {
  testing::KivHome home;
  auto woke = home.run({"live", "pulse-wait", "0"});
  EXPECT_EQ(woke.exit_code, 0);
  EXPECT_EQ(woke.out, "PULSE_TRIGGER\n");
  EXPECT_EQ(woke.err, "");
  testing::BackgroundProcess waiting(home.spec({"live", "pulse-wait", "18446744073709551615"}));
  // Checked before the signal is sent, so the exit code below comes from the command's own
  // handling.
  ASSERT_TRUE(waiting.catches_terminate());
  EXPECT_FALSE(waiting.wait(200ms));
  waiting.send_terminate();
  EXPECT_EQ(waiting.wait(), 1);
  // A terminated wait prints nothing: no line on stdout within a second and an empty stderr.
  EXPECT_EQ(waiting.read_line(1s), std::nullopt);
  EXPECT_EQ(waiting.err(), "");
}

}  // namespace
}  // namespace kiv
