// The Dazeza wrapper through the real binary: `kiv _psyche-wrapper` in a
// home prepared as `live start` prepares it, its inner polls real `kiv poll`
// children, its `claude` the scripted fake, messages put in place with the
// library.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "context/wrapper_state.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "platform/clock.hpp"
#include "registry/home.hpp"
#include "store/session_log.hpp"
#include "store/tracked.hpp"
#include "support/ids.hpp"
#include "support/wrapper_support.hpp"
#include "transport/delivery.hpp"
#include "transport/spool.hpp"

namespace kiv::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCall;
using testing::FakeStep;
using testing::read_file;
using testing::wait_until;
using testing::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// A prior session id written into the state file, standing for the session a successor wrapper
// takes over.
constexpr std::string_view OLD_UUID = "0e0e0e0e-1111-4222-8333-444444444444";
// Every model run's argv is "-p", a session flag and the id, then these ten fixed arguments:
// thirteen in all.
const std::vector<std::string> FIXED_ARGS = {"--model", "sonnet", "--fallback-model", "opus", "--effort", "medium",
                                             "--dangerously-skip-permissions", "--disable-slash-commands", "--tools",
                                             "Read,Edit,Write"};

class WrapperRunTest : public ::testing::Test {
 protected:
  testing::DazezaHome dz;

  std::vector<FakeCall> calls() const { return dz.fake().calls(); }
  // Waits until the fake has recorded n calls, or the timeout passes.
  bool calls_done(size_t n, std::chrono::milliseconds timeout = testing::HUNG_AFTER) const { return dz.calls_done(n, timeout); }
  void send(std::string_view from, std::string_view body) const { ASSERT_TRUE(dz.send(from, body)); }
  // Absent while the wrapper has not yet published a state file.
  std::optional<WrapperHandoffState> state() const {
    std::error_code ec;
    if (!fs::exists(dz.state_file(), ec)) return std::nullopt;
    return WrapperHandoffState::parse(read_file(dz.state_file()));
  }
  // The launch epoch passed here decides whether the successor counts its session as older than a
  // day.
  void write_state(std::string_view uuid, std::int64_t launched, std::uint32_t gen = 4) {
    write_file(dz.state_file(), WrapperHandoffState{std::string(uuid), gen, launched, false}.to_json());
  }
  std::vector<SessionEntry> sessions() const {
    std::error_code ec;
    const fs::path file = dz.agent_worktree() / "sessions.log";
    if (!fs::exists(file, ec)) return {};
    return parse_session_lines(read_file(file));
  }
  // Counts session log rows for one session and trigger; the tests use "pulse" for answered turns
  // and "boot" for fresh sessions.
  std::size_t rows_of(std::string_view uuid, std::string_view trigger) const {
    std::size_t n = 0;
    for (const SessionEntry& e : sessions()) n += e.session_uuid == uuid && e.trigger == trigger;
    return n;
  }
  // Drops "-p", the session flag and the id, leaving the fixed arguments.
  static std::vector<std::string> args_after_session(const FakeCall& call) {
    return {call.argv.begin() + 3, call.argv.end()};
  }
  static void stop(testing::BackgroundProcess& wrapper) { testing::stop_wrapper(wrapper); }
  // After a clean stop the ready and pid files are gone, but the state file stays for the next
  // wrapper.
  void expect_cleaned_up() const {
    EXPECT_FALSE(fs::exists(dz.perch() / "ready"));
    EXPECT_FALSE(fs::exists(dz.pid_file()));
    EXPECT_TRUE(fs::exists(dz.state_file()));
  }
};

TEST_F(WrapperRunTest, AColdStartPublishesItsSessionBeforeTheFirstRun) {
  // The first run prints the state file as it finds it.
  dz.fake().add_step({.match = "--session-id", .stdout_file = dz.state_file().string()});
  // The launch is stamped some time after this, however slow the machine.
  const std::int64_t before = platform::unix_now();
  // The wrapper's own KIV_SESSION_ID is set so that the run below can check it is not passed on to
  // the child.
  auto wrapper = dz.start({.period = 0, .env = {{"KIV_SESSION_ID", "the-selfs-session"}}});
  ASSERT_TRUE(calls_done(1));
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));

  const FakeCall init = calls()[0];
  ASSERT_THAT(init.argv, SizeIs(13));
  EXPECT_EQ(init.argv[0], "-p");
  EXPECT_EQ(init.argv[1], "--session-id");
  const std::string uuid = init.argv[2];
  // The session id is a freshly made version 4 UUID in lower case.
  EXPECT_THAT(uuid, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(args_after_session(init), FIXED_ARGS);
  EXPECT_EQ(init.cwd, fs::canonical(dz.psyche_folder()).string());
  EXPECT_FALSE(init.has_env("KIV_SESSION_ID"));
  EXPECT_THAT(init.stdin_text, MatchesRegex("\\[Current time: [-0-9]{10}T[:0-9]{8}[+-][0-9]{2}:[0-9]{2}\\]\n(.|\n)*"));
  // A cold start's prompt holds the standing instructions and an empty live context, followed by
  // the project context.
  EXPECT_THAT(init.stdin_text, HasSubstr(psyche_md("alice") + "\nCURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)"));
  EXPECT_THAT(init.stdin_text, HasSubstr("CURRENT_PROJECT_CONTEXT (name=ledger-tools):\n"));
  // Published before the run, and kept.
  EXPECT_TRUE(dz.log_has(fmt::format("\"session_uuid\": \"{}\"", uuid))) << dz.log();
  auto published = state();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->session_uuid, uuid);
  EXPECT_EQ(published->gen, 1u);
  EXPECT_FALSE(published->pulse_psyche);
  EXPECT_GE(published->last_fresh_launch_epoch, before);
  EXPECT_LE(published->last_fresh_launch_epoch, platform::unix_now());
  // A cold start begins at generation 1 with nothing hydrated from a handoff.
  EXPECT_TRUE(dz.log_has("wrapper started gen=1 session=alice-psyche-1-10-00 handoff_hydrated=false")) << dz.log();

  stop(*wrapper);
  expect_cleaned_up();
  // Stopping keeps the published session for a successor.
  EXPECT_EQ(state()->session_uuid, uuid);
}

TEST_F(WrapperRunTest, AMessageResumesTheSessionAndItsMarkersAreDelivered) {
  dz.fake().add_step({.match = "hello dazeza",
                      .stdout_text = "Noted.\n<REPLY>got it</REPLY>\n<NOTIFY>bob said hello</NOTIFY>\n"});
  dz.fake().add_step({.match = "quiet please", .exit_code = 0});
  const std::int64_t alarm = platform::unix_now() + 3600;
  // An alarm an hour ahead shows up in the next turn's prompt as outstanding passive context.
  write_file(pulse_dir().value() / "alice.json", fmt::format(R"([{{"epoch": {}, "message": "stand-up"}}])", alarm));
  auto wrapper = dz.start({.period = 0, .env = {{"KIV_SESSION_ID", "the-selfs-session"}}});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));

  send("bob", "hello dazeza");
  // NOTIFY goes to the Self's own inbox and REPLY to the sender: "bob said hello" is 14 characters
  // and "got it" 6.
  ASSERT_TRUE(dz.log_has("[MARKER] NOTIFY to alice: 14 chars"));
  ASSERT_THAT(calls(), SizeIs(2));
  const std::string uuid = calls()[0].argv[2];
  const FakeCall turn = calls()[1];
  ASSERT_THAT(turn.argv, SizeIs(13));
  EXPECT_EQ(turn.argv[1], "--resume");
  EXPECT_EQ(turn.argv[2], uuid);
  EXPECT_EQ(args_after_session(turn), FIXED_ARGS);
  EXPECT_EQ(turn.cwd, fs::canonical(dz.psyche_folder()).string());
  EXPECT_FALSE(turn.has_env("KIV_SESSION_ID"));
  // An envelope without metadata shows each field as (unknown) and no timestamp, with the body and
  // then the passive context after it.
  EXPECT_THAT(turn.stdin_text,
              MatchesRegex("\\[Current time: [-0-9]{10}T[:0-9]{8}[+-][0-9]{2}:[0-9]{2}\\]\n"
                           "Inbound msg envelope at \\(no timestamp\\):\n  machine: \\(unknown\\)\n  project: "
                           "\\(unknown\\)\n  branch: \\(unknown\\)\n  head_sha: \\(unknown\\)\n\nhello dazeza\n"
                           "\\[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"\\]\n  epoch [0-9]+: \"stand-up\"\n"
                           "File path: .*/pulses/alice.json\n\\[/PASSIVE_CONTEXT\\]\n"));
  EXPECT_TRUE(dz.log_has("[MSG] from=<EVENT type=\"msg\" from=\"bob\">hello dazez: \"\"")) << dz.log();
  EXPECT_TRUE(dz.log_has("[MARKER] REPLY to bob: 6 chars")) << dz.log();
  EXPECT_THAT(dz.pending(dz.kivery() / "bob"), ElementsAre("alice-psyche|got it"));
  // The marker is logged before it is delivered.
  EXPECT_TRUE(wait_until([&] {
    return dz.pending(dz.kivery() / "alice") == std::vector<std::string>{"alice-psyche|bob said hello"};
  })) << ::testing::PrintToString(dz.pending(dz.kivery() / "alice"));
  // A turn that produced output books one pulse row for the session.
  EXPECT_EQ(rows_of(uuid, "pulse"), 1u);
  // The message is marked once its pass is done.
  EXPECT_TRUE(wait_until([&] { return dz.pending(dz.perch()).empty(); }));

  // A turn that prints nothing books nothing and delivers nothing.
  send("bob", "quiet please");
  // The quiet turn adds no row and no delivery, yet its message is still marked done.
  ASSERT_TRUE(dz.log_has("[PSYCHE] resume (exit=0): (no output)"));
  EXPECT_EQ(rows_of(uuid, "pulse"), 1u);
  EXPECT_THAT(sessions(), SizeIs(1));
  EXPECT_THAT(dz.pending(dz.kivery() / "bob"), SizeIs(1));
  EXPECT_TRUE(wait_until([&] { return dz.pending(dz.perch()).empty(); }));
  stop(*wrapper);
}

TEST_F(WrapperRunTest, ThreeBlankPollsInARowEndTheLoop) {
  // Every poll finds a newer program and leaves it to the wrapper: exit 2,
  // nothing printed. The wrapper's own handoff fails every time: the file
  // named is no program.
  const fs::path folder = dz.home().root() / "plugin" / "9.9.9";
  fs::create_directories(folder);
  write_file(folder / testing::kiv_binary().filename(), "not a program\n");
  fs::permissions(folder / testing::kiv_binary().filename(), fs::perms::owner_all);
  nlohmann::json doc = {{"version", 2},
                        {"plugins", {{"qor@lindmar", nlohmann::json::array({{{"installPath", folder.string()}}})}}}};
  write_file(dz.home().root() / "user" / ".claude" / "plugins" / "installed_plugins.json", doc.dump());

  auto wrapper = dz.start({.period = 0});
  // Each of the three polls leads to two spawn attempts, direct and from the defer, hence six
  // spawn errors. The third empty poll in a row ends the loop with exit 0 before a fourth
  // iteration starts.
  EXPECT_EQ(wrapper->wait(60s), 0);
  const std::string log = dz.log();
  EXPECT_EQ(testing::count_of(log, "poll signaled HANDOFF_DEFER (exit=2)"), 3u);
  EXPECT_EQ(testing::count_of(log, "HANDOFF wrapper: new target="), 3u);
  EXPECT_EQ(testing::count_of(log, "HANDOFF wrapper: spawn failed, continuing as self"), 3u);
  EXPECT_EQ(testing::count_of(log, "HANDOFF wrapper (from defer): spawn failed, continuing as self"), 3u);
  EXPECT_EQ(testing::count_of(log, "HANDOFF wrapper: spawn_detached returned err"), 6u);
  EXPECT_THAT(log, HasSubstr("poll returned empty stdout (consecutive_empty=1/3, re-checking ready file and re-arming)"));
  EXPECT_THAT(log, HasSubstr("consecutive_empty=3/3"));
  EXPECT_THAT(log, HasSubstr("poll returned empty stdout too many times in a row, exiting loop as safety backstop"));
  EXPECT_THAT(log, Not(HasSubstr("poll iteration 4 starting")));
  // The pid file was never pointed elsewhere.
  EXPECT_THAT(log, Not(HasSubstr("new pid=")));
  EXPECT_THAT(log, Not(HasSubstr("pid file")));
  expect_cleaned_up();
}

TEST_F(WrapperRunTest, TheReadyFileGoneEndsTheLoop) {
  auto wrapper = dz.start({.period = 1});
  ASSERT_TRUE(dz.log_has("poll iteration 2 starting"));
  // A poll starting meanwhile registers the perch again; the wrapper looks
  // at the file before each poll.
  std::optional<int> status;
  // The file is removed again on every try, since a poll starting meanwhile registers the perch
  // anew; the loop only notices at its check before the next poll.
  EXPECT_TRUE(wait_until([&] {
    fs::remove(dz.perch() / "ready");
    status = wrapper->wait(100ms);
    return status.has_value();
  }, 30s));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(dz.log_has("ready file exists: false")) << dz.log();
  EXPECT_TRUE(dz.log_has("ready file gone before poll, exiting")) << dz.log();
  EXPECT_FALSE(fs::exists(dz.pid_file()));
}

// A signoff sent by the Self gets one final resume on the same session; the wrapper then exits 0
// with the message consumed. The final turn books no pulse row.
TEST_F(WrapperRunTest, ALiveInitSignoffGetsItsFinalTurnAndEndsTheWrapper) {
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  send("alice", R"(<EVENT type="init_signoff" from="alice" timestamp="t">Signoff initiated by Self</EVENT>)");
  EXPECT_EQ(wrapper->wait(30s), 0);
  ASSERT_THAT(calls(), SizeIs(2));
  EXPECT_EQ(calls()[1].argv[1], "--resume");
  EXPECT_EQ(calls()[1].argv[2], calls()[0].argv[2]);
  EXPECT_THAT(calls()[1].stdin_text, HasSubstr("Inbound init_signoff envelope at t:"));
  const std::string log = dz.log();
  EXPECT_THAT(log, HasSubstr("INIT_SIGNOFF detected, firing final context save"));
  EXPECT_THAT(log, HasSubstr("[PSYCHE] final (exit=0):\n>>>  ok\n"));
  EXPECT_THAT(log, HasSubstr("Final psyche invocation complete, wrapper exiting"));
  EXPECT_EQ(rows_of(calls()[0].argv[2], "pulse"), 0u);
  EXPECT_THAT(dz.pending(dz.perch()), IsEmpty());
  expect_cleaned_up();
}

TEST_F(WrapperRunTest, AColdStartDrainsAStaleInitSignoff) {
  // Both messages wait in the spool before a cold start: the stale signoff is discarded and the
  // other message is answered, so the wrapper keeps running.
  ASSERT_TRUE(spool_message_at(dz.perch(), "alice", R"(<EVENT type="init_signoff" from="alice">old</EVENT>)"));
  ASSERT_TRUE(spool_message_at(dz.perch(), "bob", "still for you"));
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(calls_done(2));
  EXPECT_TRUE(dz.log_has("discarded 1 stale INIT_SIGNOFF(s) from spool for alice-psyche")) << dz.log();
  EXPECT_THAT(calls()[1].stdin_text, HasSubstr("still for you"));
  ASSERT_TRUE(dz.log_has("poll iteration 2 starting"));
  EXPECT_THAT(dz.log(), Not(HasSubstr("INIT_SIGNOFF detected")));
  stop(*wrapper);
}

// A successor rehydrates generation 4 and the old session from the state file and skips
// init_session. It does not discard the spooled signoff but acts on it with a final resume on the
// old session, then exits; the state stays as it was.
TEST_F(WrapperRunTest, ASuccessorActsOnAnInitSignoffSentDuringTheHandover) {
  write_state(OLD_UUID, platform::unix_now() - 60);
  ASSERT_TRUE(spool_message_at(dz.perch(), "alice", R"(<EVENT type="init_signoff" from="alice">bye</EVENT>)"));
  auto wrapper = dz.start({.period = 0, .env = {{"QOR_WRAPPER_HANDOFF", "1"}}});
  EXPECT_EQ(wrapper->wait(30s), 0);
  const std::string log = dz.log();
  EXPECT_THAT(log, HasSubstr("wrapper started gen=4 session=alice-psyche-1-10-00 handoff_hydrated=true"));
  EXPECT_THAT(log, HasSubstr("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"));
  EXPECT_THAT(log, Not(HasSubstr("discarded")));
  ASSERT_THAT(calls(), SizeIs(1));
  EXPECT_EQ(calls()[0].argv[1], "--resume");
  EXPECT_EQ(calls()[0].argv[2], OLD_UUID);
  EXPECT_THAT(log, HasSubstr("Final psyche invocation complete"));
  EXPECT_EQ(state()->session_uuid, OLD_UUID);
  EXPECT_EQ(state()->gen, 4u);
}

// A truncated state file makes even a successor start cold with a new session, which it then
// publishes.
TEST_F(WrapperRunTest, ADamagedStateFileStartsASuccessorCold) {
  write_file(dz.state_file(), "{\"session_uuid\": ");
  auto wrapper = dz.start({.period = 0, .env = {{"QOR_WRAPPER_HANDOFF", "1"}}});
  ASSERT_TRUE(calls_done(1));
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  EXPECT_TRUE(dz.log_has("handoff_hydrated=false")) << dz.log();
  EXPECT_TRUE(dz.log_has("HANDOFF: wrapper-state.json missing or malformed, starting cold")) << dz.log();
  EXPECT_EQ(calls()[0].argv[1], "--session-id");
  EXPECT_EQ(state()->session_uuid, calls()[0].argv[2]);
  stop(*wrapper);
}

TEST_F(WrapperRunTest, ADaySessionIsReplacedOnceAndBookedAsABoot) {
  // A launch 90000 seconds ago is past a day (86400 seconds): the successor starts one fresh
  // session, books it as a boot and republishes the state with a new launch time. Later turns
  // resume the fresh session, and no second refresh is logged.
  write_state(OLD_UUID, platform::unix_now() - 90000);
  const std::int64_t before = platform::unix_now();
  auto wrapper = dz.start({.period = 0, .env = {{"QOR_WRAPPER_HANDOFF", "1"}}});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  ASSERT_TRUE(dz.log_has("ready file exists: true\n"));
  ASSERT_TRUE(calls_done(1));
  const std::string fresh = calls()[0].argv[2];
  EXPECT_EQ(calls()[0].argv[1], "--session-id");
  EXPECT_NE(fresh, OLD_UUID);
  EXPECT_TRUE(dz.log_has("24h daily refresh: starting fresh session (re-injecting psyche.md)")) << dz.log();
  EXPECT_TRUE(wait_until([&] { return rows_of(fresh, "boot") == 1; }));
  EXPECT_EQ(state()->session_uuid, fresh);
  EXPECT_GE(state()->last_fresh_launch_epoch, before);
  EXPECT_LE(state()->last_fresh_launch_epoch, platform::unix_now());

  send("bob", "next pass");
  ASSERT_TRUE(calls_done(2));
  EXPECT_EQ(calls()[1].argv[2], fresh);
  ASSERT_TRUE(dz.log_has("poll iteration 2 starting"));
  EXPECT_EQ(dz.log_count("24h daily refresh"), 1u);
  stop(*wrapper);
}

TEST_F(WrapperRunTest, AFailedRefreshKeepsTheSessionAndWaits) {
  write_state(OLD_UUID, platform::unix_now() - 90000);
  // When the refresh's fresh run fails, the old session goes back on record and the next turn
  // resumes it. No boot row is booked, and the refresh is not tried again.
  dz.fake().add_step({.match = "--session-id", .stderr_text = "overloaded\n", .exit_code = 1});
  auto wrapper = dz.start({.period = 0, .env = {{"QOR_WRAPPER_HANDOFF", "1"}}});
  ASSERT_TRUE(dz.log_has("init_session FAILED: exit 1 without output"));
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  // The failure is logged before the earlier session is put back on record.
  EXPECT_TRUE(wait_until([&] { return state() && state()->session_uuid == OLD_UUID; }));
  send("bob", "next pass");
  ASSERT_TRUE(calls_done(2));
  EXPECT_EQ(calls()[1].argv[1], "--resume");
  EXPECT_EQ(calls()[1].argv[2], OLD_UUID);
  ASSERT_TRUE(dz.log_has("poll iteration 2 starting"));
  EXPECT_EQ(dz.log_count("24h daily refresh"), 1u);
  EXPECT_EQ(rows_of(calls()[0].argv[2], "boot"), 0u);
  stop(*wrapper);
}

TEST_F(WrapperRunTest, AFailedColdStartEndsTheWrapper) {
  // A failed cold start has no session to fall back to: the wrapper exits 1 before any poll but
  // still cleans up.
  dz.fake().add_step({.match = "--session-id", .exit_code = 3});
  auto wrapper = dz.start({.period = 0});
  EXPECT_EQ(wrapper->wait(30s), 1);
  EXPECT_TRUE(dz.log_has("init_session FAILED: exit 3 without output")) << dz.log();
  EXPECT_THAT(dz.log(), Not(HasSubstr("poll iteration")));
  expect_cleaned_up();
}

TEST_F(WrapperRunTest, AContextWithoutItsProjectSliceGetsOneCorrectiveRun) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alice")));
  dz.fake().write_fixture("live-only", "<live-context>\nlive v1\n</live-context>\n");
  dz.fake().write_fixture("both",
                          "<live-context>\nlive v2\n</live-context>\n<project-context>\nproject v2\n</project-context>\n");
  // The fake writes a context without its project slice at the cold start, and answers the
  // corrective prompt by writing both slices.
  dz.fake().add_step({.match = "--session-id", .write = "live-only:agents/alice/live_context.md",
                      .stdout_text = "saved"});
  dz.fake().add_step({.match = "did not honor the two-slice envelope contract",
                      .write = "both:agents/alice/live_context.md", .stdout_text = "fixed"});
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  ASSERT_THAT(calls(), SizeIs(2));
  const std::string uuid = calls()[0].argv[2];
  EXPECT_EQ(calls()[1].argv[1], "--resume");
  EXPECT_EQ(calls()[1].argv[2], uuid);
  EXPECT_THAT(calls()[1].stdin_text, HasSubstr("Your previous write of agents/alice/live_context.md did not honor"));
  const std::string log = dz.log();
  EXPECT_THAT(log, HasSubstr("[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id=alice"));
  // The corrective turn's own routing meets the guard; the outer routing then writes both slices.
  EXPECT_THAT(log, HasSubstr("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id=alice"));
  EXPECT_THAT(log, HasSubstr("[LIVE-CONTEXT-POST-WRITE] route (after respawn) for alice live=Written project=Written"));
  EXPECT_THAT(read_file(project_worktree_path("ledger-tools").value() / "alice.md"), HasSubstr("project v2"));
  EXPECT_THAT(read_file(dz.agent_worktree() / "live_context.md"), HasSubstr("live v2"));
  // The corrective turn is a turn of its own.
  EXPECT_EQ(rows_of(uuid, "pulse"), 1u);
  stop(*wrapper);
}

TEST_F(WrapperRunTest, ASessionWithoutItsConversationIsStartedAfreshAndTheMessageResent) {
  // The first resume fails because the session has no conversation; the wrapper starts a fresh
  // session and sends the same message again, making four calls: cold start, failed resume, fresh
  // start and repeated turn.
  dz.fake().add_step({.match = "hello again", .stderr_text = "Error: No conversation found with session ID: x\n",
                      .exit_code = 1});
  dz.fake().add_step({.match = "hello again", .stdout_text = "<NOTIFY>back again</NOTIFY>"});
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  send("bob", "hello again");
  ASSERT_TRUE(dz.log_has("[MARKER] NOTIFY to alice"));
  const auto all = calls();
  ASSERT_THAT(all, SizeIs(4));
  const std::string first = all[0].argv[2], fresh = all[2].argv[2];
  EXPECT_EQ(all[1].argv[2], first);
  EXPECT_EQ(all[2].argv[1], "--session-id");
  EXPECT_NE(fresh, first);
  EXPECT_EQ(all[3].argv[1], "--resume");
  EXPECT_EQ(all[3].argv[2], fresh);
  EXPECT_THAT(all[3].stdin_text, HasSubstr("hello again"));
  EXPECT_TRUE(dz.log_has(fmt::format("[PSYCHE] session {} has no conversation: starting a fresh one", first)))
      << dz.log();
  // The fresh session is booked as a boot, its answered turn as a pulse, and it becomes the
  // published session.
  EXPECT_EQ(rows_of(fresh, "boot"), 1u);
  EXPECT_EQ(rows_of(fresh, "pulse"), 1u);
  EXPECT_EQ(state()->session_uuid, fresh);
  // The marker is logged before it is delivered.
  EXPECT_TRUE(wait_until([&] { return !dz.pending(dz.kivery() / "alice").empty(); }));
  EXPECT_THAT(dz.pending(dz.kivery() / "alice"), ElementsAre("alice-psyche|back again"));
  stop(*wrapper);
}

TEST_F(WrapperRunTest, ATurnPastItsTimeIsEndedWithItsGroup) {
  dz.fake().add_step({.match = "take your time", .sleep_secs = 60, .stdout_text = "late"});
  dz.fake().add_step({.match = "and now quickly", .stdout_text = "<NOTIFY>quick</NOTIFY>"});
  // A second as the suite stretches the program's deadlines: the cold
  // start's run must end within it however busy the machine, the slow one
  // (a minute) must not.
  const std::string limit = std::to_string(testing::DEADLINE_SCALE);
  auto wrapper = dz.start({.period = 0, .env = {{"KIV_CLAUDE_TIMEOUT_SECS", limit}}});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  send("bob", "take your time");
  ASSERT_TRUE(dz.log_has("[PSYCHE] resume timed out after " + limit + "s", 20s + testing::DEADLINE_SCALE * 1s));
  const auto slow = calls()[1];
  ASSERT_TRUE(slow.pid);
  // A timed-out turn ends the child's whole process group, and the next message is answered
  // normally.
  EXPECT_TRUE(wait_until([&] { return !testing::process_group_running(static_cast<platform::Pid>(*slow.pid)); }));
  send("bob", "and now quickly");
  EXPECT_TRUE(dz.log_has("[MARKER] NOTIFY to alice"));
  stop(*wrapper);
}

TEST_F(WrapperRunTest, AHugeAnswerIsCutAndTheWrapperGoesOn) {
  // 100 << 20 is 104857600 bytes, far past the 4194304-byte cap: the excess is discarded with one
  // log line, the kept start is logged, and the turn still books its pulse row.
  dz.fake().add_step({.match = "say a lot", .stdout_bytes = std::size_t{100} << 20});
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  send("bob", "say a lot");
  ASSERT_TRUE(dz.log_has("poll iteration 2 starting", 60s));
  EXPECT_EQ(dz.log_count("[PSYCHE] resume output past 4194304 bytes discarded"), 1u);
  EXPECT_TRUE(dz.log_has("[PSYCHE] resume (exit=0):\n>>>  xxxx")) << dz.log();
  EXPECT_EQ(rows_of(calls()[0].argv[2], "pulse"), 1u);
  stop(*wrapper);
}

TEST_F(WrapperRunTest, WithoutAPeriodThePollStillWakesForItsChecks) {
  auto wrapper = dz.start({.period = 0, .pulse_psyche = true});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  std::vector<platform::Pid> polls;
  // Until it runs its program, a child shows its parent's image, and while
  // it starts that program, no arguments at all: the longer, the busier the
  // machine.
  const auto own = platform::read_process_image(wrapper->pid());
  ASSERT_TRUE(own);
  ASSERT_TRUE(wait_until([&] {
    polls = testing::child_pids(wrapper->pid());
    if (polls.size() != 1) return false;
    const auto image = platform::read_process_image(polls[0]);
    return image && !image->args.empty() && image->args != own->args;
  }));
  // Even with period 0 the poll runs once with a 300-second pulse interval, so it still wakes for
  // its checks.
  EXPECT_THAT(platform::read_process_image(polls[0])->args,
              ElementsAre(testing::kiv_binary().string(), "poll", "alice-psyche", "listen", "--psyche", "--parent",
                          "alice", "--pulse-interval", "300", "--once"));
  stop(*wrapper);
  EXPECT_TRUE(wait_until([&] { return !platform::process_exists(polls[0]); }));
}

TEST_F(WrapperRunTest, PulseWakesResumeOnlyWithThePulseGateOn) {
  {
    // With the pulse gate off, a pulse wake skips the resume, so the cold start stays the only
    // call.
    auto wrapper = dz.start({.period = 1, .pulse_psyche = false});
    ASSERT_TRUE(dz.log_has("[PULSE] pulse-psyche=off \u2014 skipping resume; echo gate fires next iteration"));
    EXPECT_THAT(calls(), SizeIs(1));
    stop(*wrapper);
  }
  // Registration is done again before the second wrapper starts, since the first one's stop left
  // it cleaned up.
  dz.register_dazeza();
  // The standing instructions name the wake too: the fresh session takes
  // its own step first.
  dz.fake().add_step({.match = "--session-id", .stdout_text = "ready"});
  dz.fake().add_step({.match = "PULSE_TRIGGER", .exit_code = 0});
  auto wrapper = dz.start({.period = 1, .pulse_psyche = true});
  ASSERT_TRUE(dz.log_has("[PULSE] no answer to PULSE_TRIGGER (exit=0)"));
  const auto all = calls();
  ASSERT_GE(all.size(), 3u);
  // The third call is the second wrapper's pulse: the time header and PULSE_TRIGGER alone.
  EXPECT_THAT(all[2].stdin_text, MatchesRegex("\\[Current time: [^]]*\\]\nPULSE_TRIGGER\n"));
  stop(*wrapper);
}

TEST_F(WrapperRunTest, AMalformedEnvelopeIsLoggedAndPassedOnRaw) {
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  const std::string broken = R"(<EVENT type="note" from="bob" </EVENT>)";
  send("bob", broken);
  ASSERT_TRUE(calls_done(2));
  // An envelope whose closer comes before its opener ends is logged as malformed and passed to the
  // turn unchanged.
  EXPECT_THAT(calls()[1].stdin_text, HasSubstr("]\n" + broken + "\n"));
  EXPECT_TRUE(dz.log_has("[STDIN] malformed envelope, passing through raw (closer before opener-end)"));
  stop(*wrapper);
}

TEST_F(WrapperRunTest, ABadSelfIdIsRefusedBeforeAnythingIsMade) {
  for (const std::string& id : std::vector<std::string>{"../evil", "", std::string(65, 'a'), "al ice"}) {
    // Each bad id is refused with exit 1 before any log folder or model run exists.
    auto run = dz.home().run({"_psyche-wrapper", id, "0", "1", "s", "0"});
    EXPECT_EQ(run.exit_code, 1) << id;
    EXPECT_EQ(run.err, fmt::format("kiv: invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,64}}\n", id));
  }
  EXPECT_FALSE(fs::exists(dz.home().home() / "logs_latest"));
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(WrapperRunTest, AStopRequestMidTurnLeavesTheMessageForTheNextWrapper) {
  dz.fake().add_step({.match = "long job", .sleep_secs = 60});
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  send("bob", "long job");
  // The long step taken, so that the next wrapper's turn finds none.
  ASSERT_TRUE(wait_until([&] { return calls().size() == 2 && calls()[1].pid && calls()[1].step; }));
  const auto pid = static_cast<platform::Pid>(*calls()[1].pid);
  stop(*wrapper);
  // Stopping mid-turn ends the child's process group and leaves the message pending for the next
  // wrapper.
  EXPECT_FALSE(testing::process_group_running(pid));
  EXPECT_TRUE(dz.log_has("stop requested: leaving the loop, the message in hand stays pending")) << dz.log();
  EXPECT_THAT(dz.pending(dz.perch()), ElementsAre("bob|long job"));
  expect_cleaned_up();

  dz.register_dazeza();
  auto next = dz.start({.period = 0});
  // The next wrapper makes two calls, its cold start and the resent long job, and then marks the
  // message done.
  ASSERT_TRUE(calls_done(4));
  EXPECT_THAT(calls()[3].stdin_text, HasSubstr("long job"));
  EXPECT_TRUE(wait_until([&] { return dz.pending(dz.perch()).empty(); }));
  stop(*next);
}

}  // namespace
}  // namespace kiv::wrapper
