// The arms of the Dazeza wrapper through the real binary: the program-file
// handoff, the FIRE_ECHO_COMMUNE_NOW arm, the cadence gate's short poll,
// commune and signoff drop files, and the orphan check.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "context/wrapper_state.hpp"
#include "live/signoff.hpp"
#include "platform/clock.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "store/stamp.hpp"
#include "support/ids.hpp"
#include "support/wrapper_support.hpp"
#include "transport/delivery.hpp"
#include "transport/spool.hpp"

namespace kiv::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCall;
using testing::read_file;
using testing::wait_until;
using testing::write_file;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Fixed session ids: SELF_SESSION goes into the Self's record and PRIOR into the fire control
// message, and both are matched in the logged argv.
constexpr std::string_view SELF_SESSION = "5e5e5e5e-1111-4222-8333-444444444444";
constexpr std::string_view PRIOR = "0e0e0e0e-1111-4222-8333-44444444abcd";

// Each test gets its own DazezaHome: a home with a Self, its Dazeza perch and a scripted fake that
// records every call the wrapper makes.
class WrapperArmsTest : public ::testing::Test {
 protected:
  testing::DazezaHome dz;

  std::vector<FakeCall> calls() const { return dz.fake().calls(); }
  bool calls_done(size_t n, std::chrono::milliseconds timeout = testing::HUNG_AFTER) const { return dz.calls_done(n, timeout); }
  static void stop(testing::BackgroundProcess& wrapper) { testing::stop_wrapper(wrapper); }
  void send(std::string_view from, std::string_view body) const { ASSERT_TRUE(dz.send(from, body)); }
  // The Self's record, naming `parent` as its Claude Code process.
  void write_self(platform::Pid parent) const {
    // The record's own pid is this test process and its session is SELF_SESSION; the orphan tests
    // point parent at a sleep process and then kill it.
    InfoJson info = InfoJson::create(dz.self(), "listen", platform::current_pid(), std::string(SELF_SESSION),
                                     PerchState::Live, parent, dz.project().string());
    write_file(info_file(testing::id_name(dz.self())).value(), info.to_json());
  }
  // This plugin installed in `folder`, as Claude Code lists it.
  void install_plugin(const fs::path& folder) const {
    // Version 9.9.9 in the listed install folder is what the wrapper takes as a newer program file
    // to hand over to.
    nlohmann::json doc = {{"version", 2},
                          {"plugins", {{"qor@lindmar", nlohmann::json::array({{{"installPath", folder.string()},
                                                                                {"version", "9.9.9"}}})}}}};
    write_file(dz.home().root() / "user" / ".claude" / "plugins" / "installed_plugins.json", doc.dump());
  }
  fs::path copy_binary_to_plugin() const {
    // The same binary under another path, so the successor's program path shows the handoff went
    // to the copy.
    const fs::path folder = dz.home().root() / "plugin" / "9.9.9";
    fs::create_directories(folder);
    const fs::path copy = folder / testing::kiv_binary().filename();
    fs::copy_file(testing::kiv_binary(), copy);
    return copy;
  }
  fs::path drop(std::string_view kind) const {
    // The Self's drop file, <self>-<kind>.md in the .claude folder of the canonical project path,
    // for example alice-commune.md; the log lines checked below print this same path.
    return fs::canonical(dz.project()) / ".claude" / fmt::format("{}-{}.md", dz.self(), kind);
  }
  void write_drop(std::string_view kind, std::string_view text) const {
    fs::create_directories(drop(kind).parent_path());
    write_file(drop(kind), text);
  }
  std::string drop_event(std::string_view kind, const fs::path& path) const {
    // A file_drop event announcing kind and path, sent as if from the Self.
    return fmt::format(R"(<EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>)", kind, path.string(),
                       dz.self());
  }
  void send_drop(std::string_view kind) { send(dz.self(), drop_event(kind, drop(kind))); }
  std::string stored_live() const {
    // Empty when live_context.md is absent; the error_code keeps fs::exists from throwing.
    std::error_code ec;
    const fs::path file = dz.agent_worktree() / "live_context.md";
    return fs::exists(file, ec) ? read_file(file) : std::string();
  }
  // The .more-done sentinel: when fresh it shortens the next poll, a forced fire leaves it, and a
  // consumed drop removes it.
  void touch_sentinel() const { write_file(dz.perch() / ".more-done", ""); }
  static void set_modified(const fs::path& file, std::int64_t unix_secs) {
    // UTIME_OMIT keeps the access time, so only the modification time is set, to unix_secs whole
    // seconds.
    struct timespec times[2] = {{0, UTIME_OMIT}, {unix_secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  // The first poll child of the wrapper that is past its start.
  std::optional<platform::ProcessImage> poll_of(platform::Pid wrapper, std::string_view not_interval = "") const {
    std::optional<platform::ProcessImage> found;
    wait_until([&] {
      for (platform::Pid pid : testing::child_pids(wrapper)) {
        auto image = platform::read_process_image(pid);
        if (!image || image->args.size() < 2 || image->args[1] != "poll") continue;
        // A poll whose interval argument, args[8], equals not_interval is passed over, so a caller
        // can wait for the next poll rather than find the last one again.
        if (!not_interval.empty() && image->args.size() > 8 && image->args[8] == not_interval) continue;
        found = std::move(image);
        return true;
      }
      return false;
    });
    // Empty when wait_until timed out before any poll child showed up.
    return found;
  }
};

// --- handoff -------------------------------------------------------------

std::string environ_of(platform::Pid pid) {
  // Reads the NUL-separated environment of pid from Linux's /proc.
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The copy is installed after the first call, while a poll runs. The wrapper exits 0 once its
// successor takes over, running the copy with the same arguments and QOR_WRAPPER_HANDOFF=1, and
// the successor resumes the same session.
TEST_F(WrapperArmsTest, AWrapperHandsOverToANewerProgramFileAndTheSessionGoesOn) {
  const fs::path copy = copy_binary_to_plugin();
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(calls_done(1));
  // argv[2] of the first call is the uuid the session was created with.
  const std::string uuid = calls()[0].argv[2];
  install_plugin(copy.parent_path());
  // The poll in hand defers the handoff to the wrapper.
  EXPECT_EQ(wrapper->wait(30s), 0);
  // The successor's pid is read from the pid file, which the handoff rewrote.
  const std::string pid_text = read_file(dz.pid_file());
  auto successor = parse_decimal(pid_text, UINT32_MAX);
  ASSERT_TRUE(successor) << pid_text;
  const auto pid = static_cast<platform::Pid>(*successor);
  EXPECT_NE(pid, wrapper->pid());
  EXPECT_TRUE(dz.log_has(fmt::format("HANDOFF wrapper: new pid={}, exiting", pid))) << dz.log();
  EXPECT_TRUE(fs::exists(dz.perch() / "ready"));
  ASSERT_TRUE(dz.log_has("handoff_hydrated=true"));

  auto image = platform::read_process_image(pid);
  ASSERT_TRUE(image);
  EXPECT_EQ(fs::path(image->program), copy);
  EXPECT_THAT(image->args,
              ElementsAre(copy.string(), "_psyche-wrapper", "alice", "0", "1", "alice-psyche-1-10-00", "0"));
  // The trailing NUL pins the value to exactly 1, not a longer value starting with 1.
  EXPECT_THAT(environ_of(pid), HasSubstr(std::string("QOR_WRAPPER_HANDOFF=1") + '\0'));
  // Logged a moment after the start line.
  EXPECT_TRUE(dz.log_has("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"));

  send("bob", "still there?");
  ASSERT_TRUE(calls_done(2));
  const auto all = calls();
  // Two calls in all: the successor resumed the first session instead of creating one, and the
  // handoff variable is not passed on to the fake.
  ASSERT_THAT(all, SizeIs(2)) << "no fresh session";
  EXPECT_EQ(all[1].argv[1], "--resume");
  EXPECT_EQ(all[1].argv[2], uuid);
  EXPECT_FALSE(all[1].has_env("QOR_WRAPPER_HANDOFF"));
  EXPECT_EQ(WrapperHandoffState::parse(read_file(dz.state_file()))->session_uuid, uuid);

  // The successor is no BackgroundProcess of this test, so it is ended here by its pid.
  ASSERT_TRUE(platform::signal_process(pid, platform::Signal::Terminate));
  EXPECT_TRUE(wait_until([&] { return !platform::process_exists(pid); }, 30s));
}

// Installed before the start, the copy is found at the top of the first pass, so the handoff runs
// at once without a deferral.
TEST_F(WrapperArmsTest, AHandoffPendingAtTheTopOfAPassHandsOverAtOnce) {
  const fs::path copy = copy_binary_to_plugin();
  install_plugin(copy.parent_path());
  auto wrapper = dz.start({.period = 0});
  EXPECT_EQ(wrapper->wait(30s), 0);
  const std::string log = dz.log();
  EXPECT_THAT(log, HasSubstr("HANDOFF wrapper: new target=" + copy.string()));
  EXPECT_THAT(log, Not(HasSubstr("HANDOFF_DEFER")));
  auto successor = parse_decimal(read_file(dz.pid_file()), UINT32_MAX);
  ASSERT_TRUE(successor);
  ASSERT_TRUE(dz.log_has("handoff_hydrated=true"));
  ASSERT_TRUE(platform::signal_process(static_cast<platform::Pid>(*successor), platform::Signal::Terminate));
  EXPECT_TRUE(wait_until([&] { return !platform::process_exists(static_cast<platform::Pid>(*successor)); }, 30s));
}

// Installed while the first poll child runs, the copy makes the poll exit with code 2,
// HANDOFF_DEFER, and the wrapper hands over from that exit.
TEST_F(WrapperArmsTest, TheDeferralRoadHandsOver) {
  const fs::path copy = copy_binary_to_plugin();
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  ASSERT_TRUE(poll_of(wrapper->pid()));
  install_plugin(copy.parent_path());
  EXPECT_EQ(wrapper->wait(30s), 0);
  const std::string log = dz.log();
  EXPECT_THAT(log, HasSubstr("poll signaled HANDOFF_DEFER (exit=2) \u2014 running wrapper handoff"));
  EXPECT_THAT(log, HasSubstr("HANDOFF wrapper (from defer): target=" + copy.string()));
  auto successor = parse_decimal(read_file(dz.pid_file()), UINT32_MAX);
  ASSERT_TRUE(successor);
  ASSERT_TRUE(dz.log_has("handoff_hydrated=true"));
  ASSERT_TRUE(platform::signal_process(static_cast<platform::Pid>(*successor), platform::Signal::Terminate));
  EXPECT_TRUE(wait_until([&] { return !platform::process_exists(static_cast<platform::Pid>(*successor)); }, 30s));
}

// --- FIRE_ECHO_COMMUNE_NOW and the cadence gate ---------------------------

TEST_F(WrapperArmsTest, AFireControlMessageStartsAForcedEchoCommuneAndResumesNobody) {
  // The control message from the Self starts a forced echo commune child. The child takes the
  // prior session, forwarding and source from the message, and the next pass begins without
  // calling the fake.
  touch_sentinel();
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  send("alice", fmt::format("FIRE_ECHO_COMMUNE_NOW prior_session={} forward_to_self=true source=clear", PRIOR));
  ASSERT_TRUE(dz.log_has("poll iteration 2 starting"));
  const std::string log = dz.log();
  EXPECT_THAT(log, HasSubstr("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message"));
  EXPECT_THAT(log, HasSubstr(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self=true source=clear",
                                         PRIOR)));
  EXPECT_THAT(log, HasSubstr(fmt::format("argv=_echo-commune --force --forward-to-self --source clear {} alice "
                                         "alice-psyche",
                                         PRIOR)));
  constexpr std::string_view SPAWNED = "[ECHO-FIRE] spawned pid=";
  const auto spawned = log.find(SPAWNED);
  ASSERT_NE(spawned, std::string::npos);
  const std::string_view rest = std::string_view(log).substr(spawned + SPAWNED.size());
  // The commune's pid is the decimal between the spawned marker and the next space.
  const auto commune = parse_decimal(rest.substr(0, rest.find(' ')), UINT32_MAX);
  ASSERT_TRUE(commune) << log;
  EXPECT_THAT(calls(), SizeIs(1)) << "the control text never reaches the Dazeza";
  EXPECT_TRUE(fs::exists(dz.perch() / ".more-done")) << "the forced fire leaves the sentinel";
  stop(*wrapper);
  // The commune outlives the wrapper: it ends by itself, having forwarded
  // its brief to the Self, and writes nothing after the test.
  EXPECT_TRUE(wait_until([&] { return !platform::process_exists(static_cast<platform::Pid>(*commune)); }));
  // The single pending row in the Self's perch is the commune's forwarded brief.
  auto forwarded = pending_count_at(dz.self_perch());
  ASSERT_TRUE(forwarded) << forwarded.error().message;
  EXPECT_EQ(*forwarded, 1);
}

TEST_F(WrapperArmsTest, AFreshSentinelShortensTheNextPollOnce) {
  // With the sentinel fresh, the first poll's --pulse-interval lies between 60 and 900 seconds
  // instead of the period of 1200. Once the sentinel is removed, the next poll gets the full 1200.
  touch_sentinel();
  auto wrapper = dz.start({.period = 1200});
  auto first = poll_of(wrapper->pid());
  ASSERT_TRUE(first);
  ASSERT_THAT(first->args, SizeIs(10));
  EXPECT_EQ(first->args[7], "--pulse-interval");
  const auto secs = parse_decimal(first->args[8], UINT32_MAX);
  ASSERT_TRUE(secs);
  EXPECT_GE(*secs, 60u);
  EXPECT_LE(*secs, 900u);
  // The shortened poll fires no echo commune by itself.
  EXPECT_THAT(dz.log(), Not(HasSubstr("[ECHO-FIRE]")));

  fs::remove(dz.perch() / ".more-done");
  send("bob", "next pass");
  ASSERT_TRUE(dz.log_has("poll iteration 2 starting"));
  // Passing the first interval skips the first poll if it is still listed among the children.
  auto second = poll_of(wrapper->pid(), first->args[8]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->args[8], "1200");
  stop(*wrapper);
}

// --- file drops ------------------------------------------------------------

TEST_F(WrapperArmsTest, ACommuneDropIsRoutedHandedToTheDazezaAndDeleted) {
  // A commune drop with both slice tags is written into the live and project contexts, handed to
  // the Dazeza byte for byte, and then deleted together with the sentinel.
  touch_sentinel();
  const std::string body =
      "Shipped the parser\n<live-context>\nlive & well <br> x < y\n</live-context>\n"
      "<project-context>\nproject notes\n</project-context>\n";
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  write_drop("commune", body);
  send_drop("commune");
  ASSERT_TRUE(dz.log_has(fmt::format("[FILE-DROP] consumed kind=commune path={} (deleted)", drop("commune").string())));
  const std::string log = dz.log();
  EXPECT_THAT(log, HasSubstr("[FILE-DROP] route_inbound_commune_body for alice (commune-inbound; live=Written, "
                             "project=Written)"));
  // The stored live context starts with a source marker and keeps <br>, & and < as written, with
  // no escaping.
  EXPECT_THAT(stored_live(), AllOf(StartsWith("<!-- qor:source=direct"), HasSubstr("live & well <br> x < y")));
  ASSERT_THAT(calls(), SizeIs(2));
  // The body reaches the Dazeza exactly as written.
  EXPECT_THAT(calls()[1].stdin_text, HasSubstr(body));
  EXPECT_THAT(calls()[1].stdin_text, HasSubstr("Inbound commune envelope"));
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_FALSE(fs::exists(dz.perch() / ".more-done"));
  stop(*wrapper);
}

TEST_F(WrapperArmsTest, ACommuneTheDazezaFailsIsKeptAndAnUntaggedOneIsLeftToIt) {
  // The fake fails the call that carries this untagged body. The drop and the sentinel are kept
  // and the stored context stays empty, and a second announce then consumes the file.
  touch_sentinel();
  dz.fake().add_step({.match = "retry me", .exit_code = 1});
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  write_drop("commune", "retry me: the whole story, untagged");
  send_drop("commune");
  ASSERT_TRUE(dz.log_has(
      fmt::format("[FILE-DROP] retained kind=commune path={} exit=1 (will retry on next consume)",
                  drop("commune").string())));
  EXPECT_TRUE(dz.log_has("[FILE-DROP] no slice tags; left to the Dazeza")) << dz.log();
  EXPECT_EQ(stored_live(), "") << "the stored context is not replaced";
  EXPECT_TRUE(fs::exists(drop("commune")));
  EXPECT_TRUE(fs::exists(dz.perch() / ".more-done"));

  // Announced again, it is consumed.
  send_drop("commune");
  ASSERT_TRUE(dz.log_has("(deleted)"));
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_EQ(stored_live(), "");
  stop(*wrapper);
}

TEST_F(WrapperArmsTest, ADropRewrittenDuringTheRunIsKept) {
  dz.fake().add_step({.match = "first version", .sleep_secs = 2});
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  write_drop("commune", "first version");
  send_drop("commune");
  // A call with its step set means the fake has matched the slow step and is sleeping, so the
  // rewrite lands during the run.
  ASSERT_TRUE(wait_until([&] { return calls().size() == 2 && calls()[1].step.has_value(); }));
  write_drop("commune", "second version, longer");
  // The wrapper keeps the drop because its content changed during the run, and the newer text is
  // left untouched.
  ASSERT_TRUE(dz.log_has(
      fmt::format("[FILE-DROP] kept kind=commune path={} (changed during the run)", drop("commune").string())));
  EXPECT_EQ(read_file(drop("commune")), "second version, longer");
  stop(*wrapper);
}

TEST_F(WrapperArmsTest, RefusedMissingAndOversizedDrops) {
  // Three drops that are not consumed: another Self's file is refused and left alone, a signoff
  // whose file is missing is dropped, and a commune over the size bound fails to read and is kept.
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  // Another Self's file in the same folder: refused, untouched, and the raw
  // line goes to the Dazeza.
  const fs::path other = drop("commune").parent_path() / "bob-commune.md";
  fs::create_directories(other.parent_path());
  write_file(other, "bob's");
  send(dz.self(), drop_event("commune", other));
  ASSERT_TRUE(calls_done(2));
  EXPECT_TRUE(dz.log_has(fmt::format("[FILE-DROP] refused kind=commune path={} (not this Self's drop file)",
                                              other.string()))) << dz.log();
  EXPECT_THAT(calls()[1].stdin_text, HasSubstr("file_drop"));
  EXPECT_EQ(read_file(other), "bob's");

  send_drop("signoff");
  // The log line goes on past "file gone", so only its start is matched.
  ASSERT_TRUE(dz.log_has(fmt::format("[FILE-DROP] dropped kind=signoff path={} (file gone", drop("signoff").string())));

  // (4 << 20) + 1 is 4,194,305 bytes, one byte past 4 MiB.
  write_drop("commune", std::string((std::size_t{4} << 20) + 1, 'x'));
  send_drop("commune");
  ASSERT_TRUE(dz.log_has(fmt::format("[FILE-DROP] read failed kind=commune path={} err=File too large; retaining",
                                     drop("commune").string())));
  EXPECT_TRUE(fs::exists(drop("commune")));
  // Still two calls: neither the missing nor the oversized drop reached the Dazeza.
  ASSERT_THAT(calls(), SizeIs(2));
  stop(*wrapper);
}

TEST_F(WrapperArmsTest, AFreshSignoffIsStoredEvenWhenItsFinalSessionFails) {
  // A signoff written after the wrapper's generation began is stored directly, then given to the
  // Dazeza as its final session. That session fails, yet the body stays stored, the wrapper exits
  // 0, and the ready marker and the drop are gone.
  dz.fake().add_step({.match = "Done for today", .exit_code = 1});
  // Entities, a < and a literal <br>, to show the body passes unescaped.
  const std::string body = "Done for today: a &amp; b\nx < y and a literal <br> too";
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  write_drop("signoff", body);
  send_drop("signoff");
  EXPECT_EQ(wrapper->wait(30s), 0);
  const std::string log = dz.log();
  EXPECT_THAT(log, HasSubstr("normal-flow (mtime >= gen_start)"));
  EXPECT_THAT(log, HasSubstr("[FILE-DROP] signoff routed directly for alice: live=Written project=SkippedNoSlice"));
  EXPECT_THAT(log, HasSubstr("file_drop signoff teardown \u2014 breaking inner-poll loop"));
  EXPECT_THAT(stored_live(), HasSubstr(body));
  ASSERT_THAT(calls(), SizeIs(2));
  // Byte for byte, entities and the literal <br> included.
  EXPECT_THAT(calls()[1].stdin_text, HasSubstr("FINAL COMMUNE:\n" + body));
  EXPECT_FALSE(fs::exists(drop("signoff")));
  EXPECT_FALSE(fs::exists(dz.perch() / "ready"));
}

TEST_F(WrapperArmsTest, ASignoffOlderThanTheWrapperIsOnlySharedAndABlankOneIsDropped) {
  // A signoff dated an hour before the start counts as left over: it is shared with the Dazeza and
  // deleted, but it is neither stored nor a teardown. The blank one after it is deleted with no
  // call at all.
  write_drop("signoff", "left from yesterday");
  set_modified(drop("signoff"), platform::unix_now() - 3600);
  touch_sentinel();
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  send_drop("signoff");
  ASSERT_TRUE(dz.log_has(fmt::format("[FILE-DROP] consumed kind=signoff path={} (deleted)", drop("signoff").string())));
  EXPECT_TRUE(dz.log_has("init-stale (mtime < gen_start); sharing with Dazeza, NOT tearing down")) << dz.log();
  EXPECT_THAT(dz.log(), Not(HasSubstr("signoff routed directly")));
  EXPECT_EQ(stored_live(), "");
  EXPECT_THAT(calls()[1].stdin_text, HasSubstr("left from yesterday"));

  write_drop("signoff", "  \n\t\n");
  touch_sentinel();
  send_drop("signoff");
  ASSERT_TRUE(dz.log_has("(empty body, deleted)"));
  EXPECT_TRUE(dz.log_has("(empty body - no LLM round-trip)")) << dz.log();
  EXPECT_FALSE(fs::exists(drop("signoff")));
  // The sentinel goes just after the drop, once the line is written.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dz.perch() / ".more-done"); }));
  EXPECT_THAT(calls(), SizeIs(2));
  // Iteration 3 shows the wrapper went on after both signoffs.
  ASSERT_TRUE(dz.log_has("poll iteration 3 starting"));
  stop(*wrapper);
}

TEST_F(WrapperArmsTest, AWrapperKilledDuringADropsRunLeavesTheDrop) {
  // A kill in the middle of the drop's slow run leaves the drop file untouched, with its text as
  // written.
  dz.fake().add_step({.match = "slow commune", .sleep_secs = 30});
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  write_drop("commune", "slow commune");
  send_drop("commune");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 2 && calls()[1].step.has_value(); }));
  wrapper->send_kill();
  EXPECT_EQ(wrapper->wait(), -1);
  EXPECT_EQ(read_file(drop("commune")), "slow commune");
}

// --- orphan ------------------------------------------------------------------

TEST_F(WrapperArmsTest, AGoneSelfGetsAnEchoCommuneAndItsDazezaAnInitSignoff) {
  // The Self's recorded parent is a sleep process. Once it is killed, the wrapper forces an echo
  // commune of SELF_SESSION, delivers an init_signoff as the one pending row of its Dazeza, and
  // exits 0.
  testing::BackgroundProcess self({.program = "sleep", .args = {"600"}});
  write_self(self.pid());
  auto wrapper = dz.start({.period = 1});
  ASSERT_TRUE(dz.log_has("poll iteration 2 starting"));
  self.send_kill();
  ASSERT_TRUE(self.wait());
  EXPECT_EQ(wrapper->wait(60s), 0);
  const std::string log = dz.log();
  EXPECT_THAT(log, HasSubstr("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (timeout 360s)"));
  EXPECT_THAT(log, HasSubstr(fmt::format("[ECHO-FIRE] orphan-path: argv=_echo-commune --force {} alice alice-psyche",
                                         SELF_SESSION)));
  EXPECT_THAT(log, HasSubstr("[ECHO-FIRE] orphan-path: exit=0 stdout_bytes="));
  EXPECT_THAT(log, HasSubstr("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF"));
  EXPECT_THAT(log, HasSubstr("orphan confirmed, breaking inner-poll loop"));
  const auto pending = dz.pending(dz.perch());
  ASSERT_THAT(pending, SizeIs(1));
  EXPECT_THAT(pending[0], StartsWith("|<EVENT type=\"init_signoff\""));
  EXPECT_THAT(pending[0], Not(HasSubstr("FINAL COMMUNE")));
}

TEST_F(WrapperArmsTest, ASelfBackWithinTheGraceKeepsTheWrapper) {
  // The Self comes back while the wrapper, which has found it gone, waits
  // for the summarizer of its last echo commune; that run goes on only then.
  // So the Self is back before the grace begins, however slow this test is.
  const fs::path transcript = dz.home().root() / "user" / ".claude" / "projects" /
                              encode_project_path(dz.project()) / fmt::format("{}.jsonl", SELF_SESSION);
  // A transcript with one user turn under the encoded project folder, so the echo commune has a
  // delta to read and the fake's Delta source step runs.
  write_file(transcript, R"({"type":"user","message":{"role":"user","content":"Still there?"},)"
                         R"("timestamp":"2026-05-14T10:00:00Z"})"
                         "\n");
  const fs::path back = dz.home().root() / "self-is-back";
  // The summarizer call blocks until `back` exists, holding the wrapper before its grace period.
  dz.fake().add_step({.match = "Delta source: Read", .await_file = back});
  testing::BackgroundProcess self({.program = "sleep", .args = {"600"}});
  write_self(self.pid());
  auto wrapper = dz.start({.period = 1});
  ASSERT_TRUE(dz.log_has("poll iteration 2 starting"));
  self.send_kill();
  // Waits until the blocked summarizer call has reached the fake.
  ASSERT_TRUE(wait_until([&] {
    for (const FakeCall& call : calls())
      if (call.step && call.step->find("Delta source: Read") != std::string::npos) return true;
    return false;
  })) << dz.log();
  // Back under this test process, which outlives every check to come.
  write_self(platform::current_pid());
  write_file(back, "");
  ASSERT_TRUE(dz.log_has("entering grace period before INIT_SIGNOFF"));
  ASSERT_TRUE(dz.log_has("Self parent recovered during grace period, continuing normally"));
  const std::size_t passes = dz.log_count("poll iteration");
  // Two more poll passes after the recovery show the wrapper carried on, and no init_signoff was
  // queued.
  ASSERT_TRUE(wait_until([&] { return dz.log_count("poll iteration") > passes + 1; }));
  EXPECT_THAT(dz.pending(dz.perch()), IsEmpty());
  stop(*wrapper);
}

TEST_F(WrapperArmsTest, ASignoffThatCameDuringATurnGetsItsFinalSession) {
  // An init_signoff spooled while a turn runs is found by the orphan check once the turn ends. The
  // wrapper then runs a third call, the final session with the envelope, and exits 0 without the
  // orphan path.
  dz.fake().add_step({.match = "busy now", .sleep_secs = 3});
  auto wrapper = dz.start({.period = 0});
  ASSERT_TRUE(dz.log_has("poll iteration 1 starting"));
  send("bob", "busy now");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 2 && calls()[1].step.has_value(); }));
  // As `live signoff` does it: the envelope (spooled: nobody listens during
  // the turn), then the Self's markers.
  send("", compose_init_signoff_payload(testing::agent_id("alice"), "t",
                                        Stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt}, std::nullopt));
  fs::remove(dz.self_perch() / "ready");
  EXPECT_EQ(wrapper->wait(60s), 0);
  const std::string log = dz.log();
  EXPECT_THAT(log, HasSubstr("orphan check: INIT_SIGNOFF pending in spool, running final session"));
  EXPECT_THAT(log, HasSubstr("Final psyche invocation complete, wrapper exiting"));
  EXPECT_THAT(log, Not(HasSubstr("orphan-path")));
  ASSERT_THAT(calls(), SizeIs(3));
  EXPECT_THAT(calls()[2].stdin_text, HasSubstr("Inbound init_signoff envelope"));
  EXPECT_THAT(dz.pending(dz.perch()), IsEmpty());
}

}  // namespace
}  // namespace kiv::wrapper
