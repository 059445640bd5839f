#include <sys/stat.h>

#include <gmock/gmock.h>

#include "commands/stop_listener.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class StopTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path kivery = kivery_dir().value();

  // A process standing in for the listener of `id`.
  static std::unique_ptr<testing::ListenerStandIn> stand_in(std::string_view id) {
    return std::make_unique<testing::ListenerStandIn>(id, testing::Checker::Binary);
  }
  // A live process that is no listener of the program, alive until the test
  // lets it go: one that ended by itself would pass for a signalled one.
  static std::unique_ptr<testing::BackgroundProcess> stranger() { return testing::idle_process(); }
  fs::path perch(const fs::path& dir, PidValue pid, PerchState state = PerchState::Listener) {
    return testing::write_perch(dir, {.pid = pid, .state = state});
  }
  static bool ready(const fs::path& dir) { return fs::exists(ready_file_at(dir)); }
};

TEST_F(StopTest, StopEndsTheListenerAndTakesThePerchOffline) {
  auto listener = stand_in("bob");
  const fs::path bob = perch(kivery / "bob", listener->pid());
  testing::write_file(bob / "inbox" / "1-1.msg", "m\n");
  auto r = home.run({"stop", "bob"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("STOPPED:bob"));
  EXPECT_TRUE(listener->wait().has_value());
  EXPECT_FALSE(ready(bob));
  EXPECT_FALSE(fs::exists(bob / "inbox" / "1-1.msg"));
  EXPECT_TRUE(fs::exists(info_file_at(bob)));
}

TEST_F(StopTest, NeverSignalsItselfItsCallerOrAPidThatNamesNoSingleProcess) {
  // The test process is an ancestor of the `kiv` it runs.
  const fs::path caller = perch(kivery / "caller", platform::current_pid());
  const fs::path zero = perch(kivery / "zero", 0u);
  const fs::path huge = perch(kivery / "huge", 4294967295u);
  for (const char* id : {"caller", "zero", "huge"}) {
    auto r = home.run({"stop", id});
    EXPECT_EQ(r.exit_code, 0) << id << r.err;
  }
  EXPECT_FALSE(ready(caller));
  EXPECT_FALSE(ready(zero));
  EXPECT_FALSE(ready(huge));
}

TEST_F(StopTest, StopAllStopsEveryOnlinePerchNestedOnesToo) {
  auto first = stand_in("ada");
  auto second = stand_in("ada-psyche");
  const fs::path ada = perch(kivery / "ada", first->pid(), PerchState::Live);
  const fs::path psyche = perch(kivery / "ada" / "nested" / "ada-psyche", second->pid(), PerchState::Dazeza);
  auto r = home.run({"stop", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("STOPPED:ada"));
  EXPECT_THAT(r.err, HasSubstr("STOPPED:ada-psyche"));
  EXPECT_TRUE(first->wait().has_value());
  EXPECT_TRUE(second->wait().has_value());
  EXPECT_FALSE(ready(ada));
  EXPECT_FALSE(ready(psyche));
}

// A listener killed outright leaves its pid in the record; once the system
// has given that pid to another process, the record names a stranger. No
// command signals it, and the perch counts as stale.
TEST_F(StopTest, APidGivenToAnotherProcessIsNeverSignalled) {
  auto process = stranger();
  auto other_perchs = stand_in("carl");
  const fs::path victim = perch(kivery / "victim", process->pid());
  const fs::path wrong = perch(kivery / "wrong", other_perchs->pid());
  auto listed = home.run({"list", "--all"});
  EXPECT_THAT(listed.out, HasSubstr("SELF:victim listener offline (stale->offline)"));
  EXPECT_THAT(listed.out, HasSubstr("SELF:wrong listener offline (stale->offline)"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"stop", "victim"}, {"stop", "wrong"}, {"reboot", "victim"}, {"stop", "--all"}}) {
    perch(kivery / "victim", process->pid());
    perch(kivery / "wrong", other_perchs->pid());
    auto r = home.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_FALSE(process->wait(200ms)) << "the stranger was signalled";
  EXPECT_FALSE(other_perchs->wait(0ms)) << "another perch's listener was signalled";
  EXPECT_TRUE(platform::process_exists(process->pid()));
  (void)victim;
  (void)wrong;
}

// A stop that cannot take the perch offline says so and fails; it never
// reports a stop that did not happen.
TEST_F(StopTest, AStopThatCannotChangeTheHomeSaysSo) {
  perch(kivery / "ro", PidValue::text("BUSY"));
  {
    const testing::ReadOnlyHome read_only(home);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"stop", "ro"}, {"stop", "--all"}}) {
      auto r = read_only.run(args);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr("kiv stop: could not stop ro: could not remove " + (kivery / "ro" / "ready").string()));
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("STOPPED")));
    }
  }
  EXPECT_TRUE(ready(kivery / "ro"));
}

// A record that is no file to read (a FIFO would wait for a writer for
// ever) is skipped like a damaged one: every other perch is stopped.
TEST_F(StopTest, StopAllIsNotHeldUpByARecordThatIsAFifo) {
  auto listener = stand_in("ada");
  const fs::path ada = perch(kivery / "ada", listener->pid());
  fs::create_directories(kivery / "fifo");
  testing::write_file(kivery / "fifo" / "ready", "");
  ASSERT_EQ(::mkfifo((kivery / "fifo" / "info.json").c_str(), 0600), 0);
  auto r = home.run({"stop", "--all"}, {.timeout = 20s});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("STOPPED:ada"));
  EXPECT_TRUE(listener->wait().has_value());
  EXPECT_FALSE(ready(ada));
}

TEST_F(StopTest, RefusesWhatItCannotStop) {
  perch(kivery / "bob", 0u);
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"stop"}, "kiv stop: give the id of the perch to stop, or --all\n"},
      {{"stop", "bob", "--all"}, "kiv stop: give a perch id or --all, not both\n"},
      {{"stop", "nobody"}, "kiv stop: no perch 'nobody'\n"},
      {{"stop", "../bob"}, "invalid perch id '../bob'"},
      {{"reboot"}, "kiv reboot: give the id of the agent to reboot\n"},
      {{"reboot", "nobody"}, "kiv reboot: no perch 'nobody'\n"},
  };
  for (const Case& c : cases) {
    auto r = home.run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
  EXPECT_TRUE(ready(kivery / "bob"));
}

TEST_F(StopTest, RebootEndsTheListenerKeepsThePerchAndSaysHowToStartItAgain) {
  auto listener = stand_in("ada");
  const fs::path ada = perch(kivery / "ada", listener->pid(), PerchState::Live);
  auto r = home.run({"reboot", "ada"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, testing::kiv_binary().string() + " poll ada listen --live\n");
  EXPECT_THAT(r.err, HasSubstr("REBOOT:ada (listener " + std::to_string(listener->pid()) + " stopped)"));
  EXPECT_TRUE(listener->wait().has_value());
  EXPECT_TRUE(ready(ada));

  perch(kivery / "ada" / "nested" / "ada-psyche", PidValue::text("BUSY"), PerchState::Dazeza);
  r = home.run({"reboot", "ada-psyche"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("no listener was running"));
}

}  // namespace
}  // namespace kiv
