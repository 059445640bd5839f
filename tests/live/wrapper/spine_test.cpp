// The spine and its touch through the real binary: a live agent started with
// `live start`, its spine with `live boot-spine`, the Dazeza wrapper the real
// one with the scripted fake `claude`. The Self is present under this test
// process, which outlives every check. Each test has an agent id of its own,
// so that the process table tells its wrappers from those of other tests
// running at the same time.
#include "live/wrapper/spine.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"
#include "context/wrapper_state.hpp"
#include "live/psyche_status.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "support/fake_claude.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"
#include "support/transport_support.hpp"
#include "support/wrapper_support.hpp"
#include "transport/delivery.hpp"
#include "transport/spool.hpp"

namespace kiv::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::wait_until;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the highest number of the agent's wrappers seen running at once, by
// looking at the process table again and again for as long as it lives.
class WrapperCounter {
 public:
  explicit WrapperCounter(std::string self) : self_(std::move(self)), thread_([this] { run(); }) {}
  ~WrapperCounter() {
    done_ = true;
    thread_.join();
  }
  std::size_t most() const { return most_; }

 private:
  void run() {
    while (!done_) {
      // One look at the whole table takes long enough for a wrapper to end
      // and the next to start within it: the ones it found are looked at
      // twice more, and those still there the second time all ran at the
      // moment the last of them was looked at the first time.
      std::vector<platform::Pid> found = testing::processes_running({"_psyche-wrapper", self_});
      for (int look = 0; look < 2; ++look)
        std::erase_if(found, [](platform::Pid pid) { return !platform::process_exists(pid); });
      // A child the wrapper forks (its poll, its `claude`) shows the
      // wrapper's arguments until it has started its own program.
      const std::vector<platform::Pid> all = found;
      std::erase_if(found, [&](platform::Pid pid) {
        const auto info = platform::read_process(pid);
        return info && std::find(all.begin(), all.end(), info->parent) != all.end();
      });
      if (found.size() > most_) most_ = found.size();
      std::this_thread::sleep_for(2ms);
    }
  }
  std::string self_;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> most_{0};
  std::thread thread_;
};

class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_work_repo(repo_);
    env_ = home_.activate();
    testing::write_present_self(self_, repo_);
  }
  // The stop leaves nothing of the agent running: a test's wrapper that
  // outlived it would be taken by the next test, whose agent has its name.
  void TearDown() override {
    (void)run({"live", "stop", self_});
    EXPECT_TRUE(wait_until([&] {
      return testing::processes_running({"_psyche-wrapper", self_}).empty() &&
             testing::processes_running({"_spine-wrapper", spine()}).empty() &&
             testing::processes_running({"_touch-wrapper", spine()}).empty();
    })) << spine_log();
  }

  testing::RunResult run(std::vector<std::string> args) {
    return home_.run(std::move(args), {.env = fake_.env(), .cwd = repo_, .program = program_});
  }
  fs::path status() const { return home_.home() / "status"; }
  fs::path pid_file() const { return status() / (".psyche-wrapper-" + self_ + ".pid"); }
  fs::path spine_pid_file() const { return status() / (".spine-" + self_ + ".pid"); }
  fs::path kivery() const { return home_.home() / "kivery"; }
  fs::path self_perch() const { return kivery() / self_; }
  fs::path dazeza() const { return self_perch() / "nested" / psyche(); }
  fs::path spine_perch() const { return kivery() / (self_ + "-spine"); }
  fs::path touch_perch() const { return kivery() / (self_ + "-touch"); }
  fs::path wrapper_log() const { return home_.home() / "logs_latest" / ("psyche-wrapper-" + self_ + ".log"); }
  fs::path spine_log_file() const { return home_.home() / "logs_latest" / ("spine-" + self_ + ".log"); }
  std::string psyche() const { return self_ + "-psyche"; }
  std::string spine() const { return self_ + "-spine"; }
  std::string touch() const { return self_ + "-touch"; }

  static std::string text_of(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec) ? read_file(file) : std::string();
  }
  std::string spine_log() const { return text_of(spine_log_file()); }
  bool spine_log_has(std::string_view text, std::size_t times = 1) const {
    return wait_until([&] { return testing::count_of(spine_log(), text) >= times; });
  }
  platform::Pid pid_in(const fs::path& file) const {
    auto pid = parse_decimal(trim(text_of(file)), UINT32_MAX);
    return pid ? static_cast<platform::Pid>(*pid) : 0;
  }
  platform::Pid wrapper_pid() const { return pid_in(pid_file()); }
  // The process `pid` runs `kiv <subcommand> <first>`.
  static bool runs(platform::Pid pid, const std::string& subcommand, const std::string& first) {
    const auto found = testing::processes_running({subcommand, first});
    return pid != 0 && std::find(found.begin(), found.end(), pid) != found.end();
  }
  bool wrapper_runs(platform::Pid pid) const { return runs(pid, "_psyche-wrapper", self_); }
  // A wrapper other than `old` runs and has begun its first pass.
  bool revived_from(platform::Pid old) const {
    const platform::Pid now = wrapper_pid();
    return now != 0 && now != old && wrapper_runs(now) &&
           text_of(wrapper_log()).find("poll iteration 1 starting") != std::string::npos;
  }
  // The touch watches the wrapper `pid`.
  bool watched(platform::Pid pid) const { return spine_log_has(fmt::format("touch: watching wrapper {}", pid)); }

  fs::path copy_to_plugin_folder(const std::string& version) const {
    const fs::path folder = home_.root() / "plugin" / version;
    fs::create_directories(folder);
    fs::copy_file(testing::kiv_binary(), folder / testing::kiv_binary().filename());
    return folder / testing::kiv_binary().filename();
  }

  // A live agent with its spine, the touch watching the wrapper.
  void start_with_spine() {
    auto started = run({"live", "start", self_});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(wait_until([&] { return text_of(wrapper_log()).find("poll iteration 1 starting") != std::string::npos; }));
    auto booted = run({"live", "boot-spine", self_});
    ASSERT_EQ(booted.exit_code, 0) << booted.err;
    EXPECT_THAT(booted.err, HasSubstr("SPINE:" + self_ + "\x1b"));
    ASSERT_TRUE(watched(wrapper_pid())) << spine_log();
  }

  void send_to(const std::string& to, const std::string& from, const std::string& body) {
    const DeliveryResult sent = deliver_to_perch(testing::perch_id(to), testing::perch_id(from), body);
    ASSERT_NE(sent.outcome, DeliveryOutcome::Failed) << sent.error;
  }
  // Every text given to the fake `claude` so far, input and arguments.
  std::string claude_saw() const {
    std::string all;
    for (const auto& call : fake_.calls()) {
      all += call.stdin_text;
      for (const auto& arg : call.argv) all += "\n" + arg;
    }
    return all;
  }
  std::string kept_session() const {
    auto state = WrapperHandoffState::parse(text_of(dazeza() / "wrapper-state.json"));
    return state ? state->session_uuid : std::string();
  }
  std::size_t fresh_sessions() const {
    std::size_t n = 0;
    for (const auto& call : fake_.calls())
      if (call.argv.size() > 1 && call.argv[1] == "--session-id") ++n;
    return n;
  }
  std::vector<std::string> pending_from(const fs::path& perch, const std::string& from) const {
    std::vector<std::string> rows;
    for (const std::string& row : testing::pending_rows(perch))
      if (row.starts_with(from + "|")) rows.push_back(row.substr(from.size() + 1));
    return rows;
  }

  const std::string self_ = fmt::format("sp{}", platform::current_pid());
  testing::KivHome home_;
  testing::FakeClaude fake_;
  fs::path repo_ = home_.root() / "proj";
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::optional<fs::path> program_;  // the build's own, unless a test installs one
};

// A Dazeza wrapper killed outright, again and again: each time the spine has
// it back, keeping its session; what was sent to the Dazeza while it was down
// reaches it; never do two wrappers of the agent run.
TEST_F(SpineTest, AWrapperKilledTenTimesIsBackEachTimeAndLosesNoMessage) {
  start_with_spine();
  const std::string session = kept_session();
  WrapperCounter counter(self_);
  constexpr int KILLS = 10, WHILE_DOWN = 3;
  std::vector<double> back_after_ms;
  std::vector<std::string> sent;
  for (int kill = 1; kill <= KILLS; ++kill) {
    const platform::Pid old = wrapper_pid();
    ASSERT_TRUE(wrapper_runs(old));
    ASSERT_TRUE(watched(old)) << spine_log();
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::signal_process(old, platform::Signal::Kill));
    for (int m = 1; m <= WHILE_DOWN; ++m) {
      sent.push_back(fmt::format("while down {}.{}", kill, m));
      send_to(psyche(), self_, sent.back());
    }
    ASSERT_TRUE(wait_until([&] { return revived_from(old); })) << "kill " << kill << "\n" << spine_log();
    back_after_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed_at).count());
  }
  // Each message reached the Dazeza's `claude`, and none is left waiting.
  for (const std::string& body : sent)
    EXPECT_TRUE(wait_until([&] { return claude_saw().find(body) != std::string::npos; })) << body;
  EXPECT_TRUE(wait_until([&] { return testing::pending_rows(dazeza()).empty(); }));
  EXPECT_EQ(counter.most(), 1u);
  // The session was kept every time: one fresh session, the first.
  EXPECT_EQ(fresh_sessions(), 1u);
  EXPECT_EQ(kept_session(), session);
  const std::string log = spine_log();
  EXPECT_EQ(testing::count_of(log, "notice sent to " + spine()), static_cast<std::size_t>(KILLS)) << log;
  EXPECT_EQ(testing::count_of(log, "reviving the Dazeza"), static_cast<std::size_t>(KILLS)) << log;
  std::sort(back_after_ms.begin(), back_after_ms.end());
  const double median = (back_after_ms[KILLS / 2 - 1] + back_after_ms[KILLS / 2]) / 2;
  std::printf("[ measure ] from a SIGKILL to the revived wrapper's first pass: median %.0f ms, fastest %.0f ms, "
              "slowest %.0f ms over %d kills\n",
              median, back_after_ms.front(), back_after_ms.back(), KILLS);
}

// Only a notice of this agent's own Dazeza, while no wrapper of it runs,
// revives it: whoever sends the others, they are logged and let go.
TEST_F(SpineTest, NoticesThatAreNotThisAgentsDeathReviveNothing) {
  start_with_spine();
  // The listings show the spine and the touch as the perches they are.
  for (const char* command : {"list", "live list"}) {
    std::vector<std::string> args = {command};
    if (args[0] == "live list") args = {"live", "list"};
    auto listed = run(args);
    EXPECT_THAT(listed.out, HasSubstr(fmt::format("SPINE:{} spine online\nTOUCH:{} touch online\n", spine(), touch())))
        << command;
  }
  const platform::Pid pid = wrapper_pid();
  const std::string generation = text_of(status() / (self_ + ".json"));
  struct Row {
    std::string from;
    std::string body;
  };
  const std::string long_sender(5000, 'm');
  const Row rows[] = {
      {"mallory", "PSYCHE_DEAD: bob-psyche"},                       // another agent's Dazeza, not from the touch
      {touch(), "PSYCHE_DEAD: bob-psyche"},                         // the same from the agent's own touch
      {"mallory", "PSYCHE_DEAD:"},                                  // a bare notice
      {"mallory", "PSYCHE_DEAD: ../" + psyche()},                   // an id with a slash
      {touch(), "PSYCHE_DEAD: " + std::string(1 << 20, 'x')},       // an id longer than any
      {"mallory", "PSYCHE_DEAD: " + psyche()},                      // not from the touch
      {touch(), "PSYCHE_DEAD: " + psyche()},                        // while the wrapper runs
  };
  for (const Row& row : rows) send_to(spine(), row.from, row.body);
  // A sender of any length, as a spool row of anyone's writing may name.
  ASSERT_TRUE(spool_message_at(spine_perch(), long_sender, "PSYCHE_DEAD: " + psyche()));
  EXPECT_TRUE(spine_log_has(fmt::format("not from the touch {}, ignored", touch()), 3)) << spine_log();
  EXPECT_TRUE(spine_log_has("not this agent's Dazeza, ignored", 1)) << spine_log();
  EXPECT_TRUE(spine_log_has("is no death notice: ignored", 3)) << spine_log();
  EXPECT_TRUE(spine_log_has(fmt::format("a wrapper of the Dazeza runs (pid {}): not revived", pid), 1)) << spine_log();
  EXPECT_TRUE(wait_until([&] { return testing::pending_rows(spine_perch()).empty(); }));
  // What a sender gave is quoted within bounds: the log stays small.
  EXPECT_THAT(spine_log(), HasSubstr(long_sender.substr(0, LOG_QUOTE_MAX_BYTES) + "\u2026 (5000 bytes)"));
  EXPECT_LT(spine_log().size(), 16u * 1024) << spine_log();
  EXPECT_THAT(spine_log(), Not(HasSubstr("reviving")));
  EXPECT_EQ(wrapper_pid(), pid);
  EXPECT_TRUE(wrapper_runs(pid));
  EXPECT_EQ(text_of(status() / (self_ + ".json")), generation);
  EXPECT_EQ(testing::processes_running({"_psyche-wrapper", self_}).size(), 1u);
}

// Under AddressSanitizer the allocator is the sanitizer's, which holds on to
// what is freed for a while by design.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool PROGRAMS_ALLOCATOR = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool PROGRAMS_ALLOCATOR = false;
#else
constexpr bool PROGRAMS_ALLOCATOR = true;
#endif
#else
constexpr bool PROGRAMS_ALLOCATOR = true;
#endif

// The resident memory of a process, in KiB.
std::size_t resident_kib(platform::Pid pid) {
  const std::string status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoul(status.substr(at + 6));
}

// Five notices of 15 MB each, from a stranger and from the touch, whose ids
// no Dazeza can have: each is refused in a short line of the log, and the
// spine, which runs as long as its Self, gives their memory back once it has
// dealt with them rather than keeping it for the next such message.
TEST_F(SpineTest, NoticesOfFifteenMegabytesLeaveTheLogAndTheSpinesMemoryFlat) {
  start_with_spine();
  const platform::Pid spine_pid = pid_in(spine_pid_file());
  const std::size_t log_before = spine_log().size();
  const std::size_t memory_before = resident_kib(spine_pid);
  ASSERT_GT(memory_before, 0u);
  for (std::size_t n = 1; n <= 5; ++n) {
    send_to(spine(), n % 2 ? "mallory" : touch(), "PSYCHE_DEAD: " + std::string(15'000'000, 'x'));
    ASSERT_TRUE(spine_log_has("is no death notice: ignored", n)) << spine_log().substr(0, 4096);
  }
  EXPECT_LT(spine_log().size() - log_before, 5u * 200) << spine_log().substr(0, 4096);
  EXPECT_THAT(spine_log(), Not(HasSubstr("reviving")));
  if (PROGRAMS_ALLOCATOR) {
    // Less than half of one message stays.
    EXPECT_TRUE(wait_until([&] { return resident_kib(spine_pid) < memory_before + 7 * 1024; }))
        << resident_kib(spine_pid) << " KiB resident, " << memory_before << " KiB before";
  }
}

// A notice in the touch's name is only words: after a wrapper stopped on
// purpose (which the touch judges no death) it revives nothing, while a
// wrapper that dies is still revived. What the revival's start prints goes
// into the spine's log as its other lines do, timed and without colour.
TEST_F(SpineTest, AForgedNoticeRevivesNoWrapperStoppedOnPurpose) {
  start_with_spine();
  const platform::Pid stopped = wrapper_pid();
  ASSERT_TRUE(platform::signal_process(stopped, platform::Signal::Terminate));
  ASSERT_TRUE(spine_log_has(fmt::format("touch: wrapper {} ended as asked: no death", stopped))) << spine_log();
  send_to(spine(), touch(), "PSYCHE_DEAD: " + psyche());
  EXPECT_TRUE(spine_log_has("no death, not revived")) << spine_log();
  EXPECT_THAT(spine_log(), Not(HasSubstr("reviving")));
  EXPECT_TRUE(testing::processes_running({"_psyche-wrapper", self_}).empty());

  auto started = run({"live", "start", self_});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const platform::Pid died = wrapper_pid();
  ASSERT_TRUE(watched(died)) << spine_log();
  ASSERT_TRUE(platform::signal_process(died, platform::Signal::Kill));
  EXPECT_TRUE(wait_until([&] { return revived_from(died); })) << spine_log();
  EXPECT_TRUE(spine_log_has(fmt::format("\u2714 LIVE:{} gen", self_))) << spine_log();
  const std::string log = spine_log();
  EXPECT_THAT(log, Not(HasSubstr("\x1b"))) << log;
  for (std::string_view rest = log; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    EXPECT_TRUE(line.size() > 11 && line[0] == '[' && line[3] == ':' && line[6] == ':' && line[9] == ']') << line;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
}

// A wrapper ended on purpose is no death: `live stop` ends the spine and the
// touch first; a signoff ends the wrapper, and then the Self, whose spine
// follows it.
TEST_F(SpineTest, AStopOrASignoffIsNoDeath) {
  start_with_spine();
  const platform::Pid spine_pid = pid_in(spine_pid_file());
  ASSERT_TRUE(runs(spine_pid, "_spine-wrapper", spine()));
  const auto touch_pid = get_pid_from_info(touch_perch());
  ASSERT_TRUE(touch_pid);
  // A second boot finds the one that runs.
  auto again = run({"live", "boot-spine", self_});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr(fmt::format("SPINE:{} (already running, pid {})", self_, spine_pid)));
  // So does a spine started by hand: it leaves the perch to the one that holds it.
  auto by_hand = run({"_spine-wrapper", spine(), touch()});
  EXPECT_EQ(by_hand.exit_code, 0) << by_hand.err;
  EXPECT_THAT(spine_log(), HasSubstr(fmt::format("another spine of {} runs (pid {}): this one ends", self_, spine_pid)));
  EXPECT_EQ(testing::processes_running({"_spine-wrapper", spine()}).size(), 1u);
  EXPECT_EQ(pid_in(spine_pid_file()), spine_pid);

  auto stopped = run({"live", "stop", self_});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(platform::process_exists(spine_pid));
  EXPECT_TRUE(wait_until([&] { return !platform::process_exists(*touch_pid); }));
  EXPECT_TRUE(testing::processes_running({"_psyche-wrapper", self_}).empty());
  EXPECT_FALSE(fs::exists(spine_pid_file()));
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_FALSE(fs::exists(spine_perch() / "ready"));
  EXPECT_FALSE(fs::exists(touch_perch() / "ready"));
  EXPECT_THAT(spine_log(), Not(HasSubstr("notice sent")));
  EXPECT_THAT(spine_log(), Not(HasSubstr("reviving")));

  // Up again, then signed off.
  testing::write_present_self(self_, repo_);
  start_with_spine();
  const platform::Pid wrapper = wrapper_pid();
  const platform::Pid second = pid_in(spine_pid_file());
  auto signed_off = run({"live", "signoff", self_, "true", "-m", "all done"});
  EXPECT_EQ(signed_off.exit_code, 0) << signed_off.err;
  // The spine ends with the signoff or, on a busy machine where the wrapper
  // takes longer to end, with its Self gone: either way without a death.
  EXPECT_TRUE(spine_log_has("the spine has left its perch")) << spine_log();
  EXPECT_TRUE(wait_until([&] { return !platform::process_exists(second); }));
  EXPECT_TRUE(wait_until([&] { return testing::processes_running({"_touch-wrapper", spine()}).empty(); }));
  EXPECT_TRUE(wait_until([&] { return testing::processes_running({"_psyche-wrapper", self_}).empty(); }));
  EXPECT_THAT(spine_log(), Not(HasSubstr(fmt::format("touch: wrapper {} died", wrapper))));
  EXPECT_THAT(spine_log(), Not(HasSubstr("notice sent")));
  EXPECT_THAT(spine_log(), Not(HasSubstr("reviving")));
}

// A newer program installed: the wrapper hands over to it, which is no
// death, and the spine becomes it in its own process, its touch with it; the
// spine of the newer program revives a wrapper killed afterwards.
TEST_F(SpineTest, AHandoffIsNoDeathAndCarriesTheSpine) {
  // As a user has it: the program in a version folder of the plugin's, the
  // newer one put beside it, so that each knows the other's processes.
  program_ = copy_to_plugin_folder("1.0.0");
  start_with_spine();
  const platform::Pid old = wrapper_pid();
  const platform::Pid spine_pid = pid_in(spine_pid_file());
  const fs::path newer = copy_to_plugin_folder("9.9.9");
  const fs::path folder = newer.parent_path();
  const nlohmann::json doc = {
      {"version", 2}, {"plugins", {{"qor@lindmar", nlohmann::json::array({{{"installPath", folder.string()}}})}}}};
  const fs::path list = home_.root() / "user" / ".claude" / "plugins" / "installed_plugins.json";
  write_file(list.string() + ".tmp", doc.dump());
  fs::rename(list.string() + ".tmp", list);
  auto runs_newer = [&](platform::Pid pid) {
    std::error_code ec;
    return fs::equivalent(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec), newer, ec);
  };
  ASSERT_TRUE(wait_until([&] {
    const platform::Pid now = wrapper_pid();
    return now != old && wrapper_runs(now) && runs_newer(now);
  })) << text_of(wrapper_log());
  ASSERT_TRUE(wait_until([&] { return runs_newer(spine_pid); })) << spine_log();
  const platform::Pid successor = wrapper_pid();
  ASSERT_TRUE(watched(successor)) << spine_log();
  EXPECT_EQ(pid_in(spine_pid_file()), spine_pid);
  EXPECT_THAT(spine_log(), Not(HasSubstr("notice sent")));
  EXPECT_THAT(spine_log(), Not(HasSubstr("reviving")));
  EXPECT_EQ(testing::processes_running({"_psyche-wrapper", self_}).size(), 1u);

  ASSERT_TRUE(platform::signal_process(successor, platform::Signal::Kill));
  EXPECT_TRUE(wait_until([&] { return revived_from(successor); })) << spine_log();
  EXPECT_TRUE(runs_newer(wrapper_pid()));
}

// A wrapper that dies at once on every start: three revivals, then one
// message to the Self, and no more revivals, whatever notices follow.
TEST_F(SpineTest, AWrapperThatKeepsDyingIsRevivedThreeTimesThenTheSelfIsTold) {
  start_with_spine();
  // No session to keep: each revival starts a fresh one, whose first
  // `claude` kills its wrapper.
  for (int i = 0; i < 6; ++i) fake_.add_step({.match = "--session-id", .kill_parent = true});
  fs::remove(dazeza() / "wrapper-state.json");
  const platform::Pid first = wrapper_pid();
  ASSERT_TRUE(platform::signal_process(first, platform::Signal::Kill));
  ASSERT_TRUE(spine_log_has("told " + self_ + " that its Dazeza keeps dying")) << spine_log();
  // The notices of the touch, one per wrapper end it saw, have all been
  // dealt with: its last is that of the last wrapper started.
  const platform::Pid last = wrapper_pid();
  ASSERT_TRUE(spine_log_has(fmt::format("touch: wrapper {} died: notice sent", last))) << spine_log();
  ASSERT_TRUE(wait_until([&] {
    const std::string log = spine_log();
    return testing::count_of(log, "death notice from " + touch()) == testing::count_of(log, "died: notice sent") &&
           testing::pending_rows(spine_perch()).empty();
  })) << spine_log();
  const std::string log = spine_log();
  EXPECT_EQ(testing::count_of(log, "reviving the Dazeza"), MAX_FAILED_REVIVALS) << log;
  EXPECT_EQ(fresh_sessions(), 1 + MAX_FAILED_REVIVALS);
  const auto told = pending_from(self_perch(), spine());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0], HasSubstr("keeps dying"));
  EXPECT_THAT(told[0], HasSubstr(wrapper_log().string()));
  EXPECT_TRUE(testing::processes_running({"_psyche-wrapper", self_}).empty());
  // A `live revive` by hand brings it back, a wrapper that stays up.
  fs::remove_all(fake_.dir() / "steps");
  auto revived = run({"live", "revive", self_});
  EXPECT_EQ(revived.exit_code, 0) << revived.err;
  EXPECT_TRUE(wait_until([&] { return revived_from(last); }));
}

// A touch that died is started again and watches on; the Self gone for
// good, the spine and its touch end, leaving their perches and no process.
TEST_F(SpineTest, ATouchThatDiedIsStartedAgainAndTheSpineEndsWithItsSelf) {
  start_with_spine();
  const platform::Pid spine_pid = pid_in(spine_pid_file());
  const auto first_touch = get_pid_from_info(touch_perch());
  ASSERT_TRUE(first_touch);
  ASSERT_TRUE(platform::signal_process(*first_touch, platform::Signal::Kill));
  std::optional<std::uint32_t> touch_pid;
  ASSERT_TRUE(wait_until([&] {
    touch_pid = get_pid_from_info(touch_perch());
    return touch_pid && *touch_pid != *first_touch && runs(*touch_pid, "_touch-wrapper", spine());
  })) << spine_log();
  // It watches the wrapper: a death is still noticed.
  const platform::Pid old = wrapper_pid();
  ASSERT_TRUE(spine_log_has(fmt::format("touch: watching wrapper {}", old), 2)) << spine_log();
  ASSERT_TRUE(platform::signal_process(old, platform::Signal::Kill));
  ASSERT_TRUE(wait_until([&] { return revived_from(old); })) << spine_log();
  fs::remove(self_perch() / "ready");
  EXPECT_TRUE(wait_until([&] { return !platform::process_exists(spine_pid); })) << spine_log();
  EXPECT_TRUE(wait_until([&] { return !platform::process_exists(*touch_pid); })) << spine_log();
  EXPECT_TRUE(testing::processes_running({"_spine-wrapper", spine()}).empty());
  EXPECT_TRUE(testing::processes_running({"_touch-wrapper", spine()}).empty());
  EXPECT_THAT(spine_log(), HasSubstr("the Self is still gone: the spine ends"));
  EXPECT_FALSE(fs::exists(spine_perch() / "ready"));
  EXPECT_FALSE(fs::exists(touch_perch() / "ready"));
  EXPECT_FALSE(fs::exists(spine_pid_file()));
  // The one death, and nothing revived since the Self went.
  EXPECT_EQ(testing::count_of(spine_log(), "reviving"), 1u);
}

TEST(RevivalBoundTest, ThreeFailuresWithinTheWindowStopRevivalsUntilOneComesUp) {
  using Clock = RevivalBound::Clock;
  const Clock::time_point t0{};
  RevivalBound bound;
  for (std::size_t i = 0; i < MAX_FAILED_REVIVALS; ++i) {
    EXPECT_TRUE(bound.may_revive(t0 + std::chrono::minutes(i)));
    bound.failed(t0 + std::chrono::minutes(i));
  }
  EXPECT_FALSE(bound.may_revive(t0 + std::chrono::minutes(5)));
  EXPECT_TRUE(bound.tell_once());
  EXPECT_FALSE(bound.may_revive(t0 + std::chrono::minutes(6)));
  EXPECT_FALSE(bound.tell_once());
  // The first failure is ten minutes old: one more try.
  EXPECT_TRUE(bound.may_revive(t0 + REVIVAL_WINDOW));
  bound.failed(t0 + REVIVAL_WINDOW);
  EXPECT_FALSE(bound.may_revive(t0 + REVIVAL_WINDOW + std::chrono::seconds(30)));
  EXPECT_TRUE(bound.tell_once());
  // A wrapper that came up clears the count: deaths of a healthy wrapper are
  // revived however many.
  bound.came_up();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(bound.may_revive(t0 + REVIVAL_WINDOW + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace kiv::wrapper
