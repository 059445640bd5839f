// A Self's listener as the plugin's texts run it: under Claude Code's Monitor
// tool, which turns each line the listener prints into an event of the
// session. Every message sent to the Self must reach the model, as a Monitor
// event or in the hooks' block, across an upgrade of the plugin and the end
// of a watch; none may be marked delivered without a request carrying it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "e2e/e2e_support.hpp"
#include "transport/stream_pacer.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::wait_until;

// The listener's command as /qor:live has Claude run it.
constexpr std::string_view LISTEN = R"("$KIV" poll alice listen --live --session-id "$KIV_SESSION_ID")";
// The longest watch Monitor grants.
constexpr int LONGEST_WATCH_MS = 1800000;

nlohmann::json monitor_call(int timeout_ms, std::string_view command = LISTEN) {
  return {{"tool_use",
           {{"name", "Monitor"},
            {"input", {{"description", "qor event"}, {"timeout_ms", timeout_ms}, {"command", std::string(command)}}}}}};
}

// The model loads Monitor (a deferred tool) on E2E_LISTEN and starts the
// listener under it for `timeout_ms` (or `command` in its place); on
// E2E_REARM it starts it again for the longest watch. Every event it is told
// of it answers "noted".
std::string monitor_script(int timeout_ms, std::string_view command = LISTEN) {
  const nlohmann::json load = {
      {"tool_use", {{"name", "ToolSearch"}, {"input", {{"query", "select:Monitor"}, {"max_results", 1}}}}}};
  const nlohmann::json script = {
      {"rules",
       {{{"match", "E2E_LISTEN"}, {"tool_result", false}, {"answer", load}},
        {{"match", "Tool loaded."}, {"tool_result", true}, {"answer", monitor_call(timeout_ms, command)}},
        {{"match", "E2E_REARM"}, {"tool_result", false}, {"once", true}, {"answer", monitor_call(LONGEST_WATCH_MS)}},
        {{"tool_result", true}, {"answer", {{"text", "listening"}}}}}},
      {"default", {{"text", "noted"}}}};
  return script.dump();
}

// The body of the n-th message of a scenario: no body is a part of another.
std::string body(std::string_view name, int n) { return std::string(name) + "_" + std::to_string(n) + "_END"; }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The texts of the Monitor events a request carries, in order.
std::vector<std::string> events_of(const ModelRequest& request) {
  std::vector<std::string> events;
  constexpr std::string_view OPEN = "<event>", CLOSE = "</event>";
  for (std::size_t at = request.turn.find(OPEN); at != std::string::npos; at = request.turn.find(OPEN, at)) {
    at += OPEN.size();
    const std::size_t end = request.turn.find(CLOSE, at);
    if (end == std::string::npos) break;
    events.push_back(request.turn.substr(at, end - at));
    at = end;
  }
  return events;
}

bool says_a_host_limit(std::string_view text) {
  return text.find("events suppressed") != std::string_view::npos ||
         text.find("...(truncated)") != std::string_view::npos ||
         text.find("[Monitor stopped") != std::string_view::npos;
}

class Monitor : public ::testing::Test {
 protected:
  fs::path alice() const { return world.home().home() / "kivery" / "alice"; }

  // The pid of the listener registered for alice once it runs `program`.
  std::optional<platform::Pid> listener_running(const fs::path& program) const {
    nlohmann::json info = nlohmann::json::parse(testing::read_file(alice() / "info.json"), nullptr, false);
    if (!info.is_object() || !info["pid"].is_number_unsigned()) return std::nullopt;
    const auto pid = info["pid"].get<platform::Pid>();
    std::error_code ec;
    if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec) != program) return std::nullopt;
    return pid;
  }

  void send(const std::string& text) const { EXPECT_EQ(world.kiv({"send", "alice", "bob"}, text).exit_code, 0); }

  // Whether a request to the model carried the text.
  bool seen(std::string_view text) const {
    for (const ModelRequest& request : world.model().requests())
      if (request.turn.find(text) != std::string::npos) return true;
    return false;
  }
  // Whether a Monitor event of the session carried the text.
  bool seen_as_event(std::string_view text) const {
    for (const ModelRequest& request : world.model().requests())
      if (request.turn.find("<task-notification>") != std::string::npos && request.turn.find(text) != std::string::npos)
        return true;
    return false;
  }

  // Every message that was sent reached the model, and no row of the spool
  // is marked delivered that no request carried.
  void expect_nothing_lost(const std::vector<std::string>& sent) const {
    const std::vector<ModelRequest> requests = world.model().requests();
    const auto carried = [&](std::string_view text) {
      return std::any_of(requests.begin(), requests.end(),
                         [&](const ModelRequest& request) { return request.turn.find(text) != std::string::npos; });
    };
    for (const std::string& text : sent) EXPECT_TRUE(carried(text)) << text << " never reached the model";
    for (const std::string& row : spool_rows(alice())) {
      const std::size_t bar = row.find('|'), last = row.rfind('|');
      if (row.substr(last + 1) == "1") {
        EXPECT_TRUE(carried(row.substr(bar + 1, last - bar - 1))) << row << " is marked delivered, unseen";
      }
    }
  }

  World world;
};

// The plugin is upgraded while the Self's listener streams under Monitor:
// the listener becomes the new version's program in the process Monitor
// watches, and the messages after the upgrade reach the model as events.
TEST_F(Monitor, MessagesAfterAnUpgradeStillReachTheModelAsEvents) {
  const fs::path old_program = world.plugin() / "kiv";
  world.model().script(monitor_script(LONGEST_WATCH_MS));
  StreamSession session(world, random_uuid_v4());
  ASSERT_TRUE(session.say("E2E_LISTEN", "listening")) << session.transcript();
  std::optional<platform::Pid> listener;
  ASSERT_TRUE(wait_until([&] { return (listener = listener_running(old_program)).has_value(); }, 60s))
      << session.transcript();

  std::vector<std::string> sent;
  sent.push_back(body("E2E_UPGRADE_BEFORE", 0));
  send(sent.back());
  ASSERT_TRUE(wait_until([&] { return seen_as_event(sent.back()); }, 60s)) << session.transcript();

  world.install_build(true);
  const RunResult updated = world.claude({"plugin", "update", std::string(PLUGIN_ID)});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  const fs::path new_program = world.plugin().parent_path() / next_plugin_version() / "kiv";
  EXPECT_TRUE(wait_until([&] { return listener_running(new_program) == listener; }, 60s))
      << "the listener did not become the new program in its own process";

  for (int i = 1; i <= 2; ++i) {
    sent.push_back(body("E2E_UPGRADE_AFTER", i));
    send(sent.back());
    EXPECT_TRUE(wait_until([&] { return seen_as_event(sent.back()); }, 60s)) << sent.back();
  }
  expect_nothing_lost(sent);
}

// A watch of a few seconds expires while messages keep coming; the plugin
// is upgraded; the model starts the watch again with the session's $KIV,
// which still names the old version's folder. Whatever came before, during
// and after the expiry reaches the model, by Monitor or by the hooks' block.
TEST_F(Monitor, NothingIsLostWhenAWatchExpiresAndIsStartedAgainAfterAnUpgrade) {
  const fs::path old_program = world.plugin() / "kiv";
  world.model().script(monitor_script(4000));
  StreamSession session(world, random_uuid_v4());
  ASSERT_TRUE(session.say("E2E_LISTEN", "listening")) << session.transcript();
  ASSERT_TRUE(wait_until([&] { return listener_running(old_program).has_value(); }, 60s)) << session.transcript();

  // A message every tenth of a second, from before the expiry to well after it.
  std::vector<std::string> sent;
  const auto expired = [&] { return seen("[Monitor expired"); };
  int n = 0;
  const auto send_next = [&] {
    sent.push_back(body("E2E_EXPIRY", n++));
    send(sent.back());
    std::this_thread::sleep_for(100ms);
  };
  while (!expired()) {
    ASSERT_LT(n, 2000) << "the watch never expired";
    send_next();
  }
  for (int after = 0; after < 10; ++after) send_next();
  // Monitor has ended the listener.
  EXPECT_TRUE(wait_until([&] { return !listener_running(old_program); }, 60s));

  world.install_build(true);
  const RunResult updated = world.claude({"plugin", "update", std::string(PLUGIN_ID)});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  ASSERT_TRUE(session.say("E2E_REARM", "listening")) << session.transcript();
  const fs::path new_program = world.plugin().parent_path() / next_plugin_version() / "kiv";
  ASSERT_TRUE(wait_until([&] { return listener_running(new_program).has_value(); }, 60s)) << session.transcript();

  sent.push_back(body("E2E_REARMED", 0));
  send(sent.back());
  EXPECT_TRUE(wait_until([&] { return seen_as_event(sent.back()); }, 60s)) << sent.back();
  // What came while no listener ran waits for the hooks: a user's turn
  // takes it.
  ASSERT_TRUE(session.say("E2E_CHECK", "noted")) << session.transcript();
  expect_nothing_lost(sent);
  EXPECT_THAT(world.model().requests_with("E2E_EXPIRY_0_END"), ::testing::Not(IsEmpty()));
}

// The budget of Claude Code's Monitor, measured with a plain command under it
// as the pacing of a stream takes it to be (transport/stream_pacer.hpp): a
// line is cut at MONITOR_LINE_CHARS characters and an event's text at
// MONITOR_EVENT_CHARS; the host passes at least MONITOR_BURST_EVENTS events
// at once, and afterwards refills faster than a paced stream spends.
TEST_F(Monitor, TheHostsBudgetIsTheOneAStreamIsPacedWithin) {
  const fs::path emitter = world.project() / "emit.sh";
  // A line of 600 characters; eight lines of 450 in one write; after a pause,
  // 60 writes a quarter of a second apart, each line with the time of its
  // write.
  std::ofstream(emitter) << "long=$(printf '%0596d' 0 | tr 0 x)\n"
                            "printf 'LONG%s\\n' \"$long\"\n"
                            "sleep 2.5\n"
                            "wide=$(printf '%0446d' 0 | tr 0 y)\n"
                            "printf 'WIDE%s\\n' $wide $wide $wide $wide $wide $wide $wide $wide\n"
                            "sleep 3\n"
                            "i=0\n"
                            "while [ $i -lt 60 ]; do\n"
                            "  printf 'L%02d %s\\n' $i \"$(date +%s%3N)\"; i=$((i+1)); sleep 0.25\n"
                            "done\n"
                            "sleep 5\n";
  world.model().script(monitor_script(LONGEST_WATCH_MS, "sh " + emitter.string()));
  StreamSession session(world, random_uuid_v4());
  ASSERT_TRUE(session.say("E2E_LISTEN", "listening")) << session.transcript();
  ASSERT_TRUE(wait_until([&] { return seen("stream ended"); }, 120s)) << session.transcript();

  std::optional<std::size_t> line_cut, event_cut;
  int burst = 0;
  bool suppressed = false, stopped = false;
  std::vector<std::int64_t> refills;  // when each write past the first drop was made
  for (const ModelRequest& request : world.model().requests())
    for (const std::string& event : events_of(request)) {
      stopped = stopped || event.find("[Monitor stopped") != std::string::npos;
      if (event.starts_with("LONG")) line_cut = event.size();
      if (event.starts_with("WIDE")) event_cut = event.size();
      if (event.find("events suppressed") != std::string::npos) suppressed = true;
      if (!event.starts_with("L")) continue;
      if (!suppressed) ++burst;
      else refills.push_back(std::stoll(event.substr(event.find(' ') + 1)));
    }
  ASSERT_TRUE(line_cut && event_cut);
  ASSERT_TRUE(suppressed) << "the writes never outran the host";
  ASSERT_GE(refills.size(), 3u);
  const double interval_s = (refills.back() - refills.front()) / 1000.0 / static_cast<double>(refills.size() - 1);
  std::cout << "[ MEASURED ] Monitor's budget: " << burst << " events at once, then one per " << interval_s
            << " s; a line of 600 characters passed as " << *line_cut << ", an event of 3,600 as " << *event_cut
            << "\n";
  RecordProperty("burst_events", burst);
  RecordProperty("refill_ms", static_cast<int>(interval_s * 1000));
  RecordProperty("line_cut_chars", static_cast<int>(*line_cut));
  RecordProperty("event_cut_chars", static_cast<int>(*event_cut));

  // Cut at the limits, each with its notice of the cut.
  constexpr std::size_t NOTICE = std::string_view("...(truncated)").size();
  EXPECT_EQ(*line_cut, MONITOR_LINE_CHARS + NOTICE);
  EXPECT_GE(*event_cut, MONITOR_EVENT_CHARS);
  EXPECT_LE(*event_cut, MONITOR_EVENT_CHARS + NOTICE + 1);
  EXPECT_GE(burst, MONITOR_BURST_EVENTS);
  EXPECT_GT(burst, PACED_BURST_WRITES);
  EXPECT_LT(interval_s, std::chrono::duration<double>(PACED_WRITE_INTERVAL).count());
  EXPECT_FALSE(stopped);
}

// A Self that a crowd of senders keeps busy, under one watch of the longest
// time: a message every 0.3 s for 90 s, then one a second for 60 s, then 200
// at once. Every message reaches the model (as a Monitor event, or in a
// hook's block at the next turn); none is marked delivered that no request
// carried; and Monitor never suppresses, cuts or stops anything.
TEST_F(Monitor, EveryMessageOfABusyStreamReachesTheModelWithinTheHostsBudget) {
  world.model().script(monitor_script(LONGEST_WATCH_MS));
  StreamSession session(world, random_uuid_v4());
  ASSERT_TRUE(session.say("E2E_LISTEN", "listening")) << session.transcript();
  ASSERT_TRUE(wait_until([&] { return listener_running(world.plugin() / "kiv").has_value(); }, 60s))
      << session.transcript();

  std::vector<std::string> sent;
  std::vector<std::int64_t> sent_at;
  const auto send_now = [&](std::string text) {
    sent_at.push_back(now_ms());
    send(text);
    sent.push_back(std::move(text));
  };
  struct Phase {
    const char* name;
    std::chrono::milliseconds every;
    std::chrono::seconds lasting;
  };
  for (const Phase& phase : {Phase{"E2E_FAST", 300ms, 90s}, Phase{"E2E_STEADY", 1000ms, 60s}}) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; start + n * phase.every < start + phase.lasting; ++n) {
      std::this_thread::sleep_until(start + n * phase.every);
      send_now(body(phase.name, n));
    }
  }
  for (int n = 0; n < 200; ++n) send_now(body("E2E_BURST", n));

  // Each message's first request, once every one has come.
  std::vector<std::int64_t> reached(sent.size(), 0);
  const auto all_reached = [&] {
    const std::vector<ModelRequest> requests = world.model().requests();
    for (std::size_t i = 0; i < sent.size(); ++i)
      for (const ModelRequest& request : requests)
        if (!reached[i] && request.turn.find(sent[i]) != std::string::npos) reached[i] = request.at_ms;
    return std::all_of(reached.begin(), reached.end(), [](std::int64_t at) { return at != 0; });
  };
  const bool as_events = wait_until(all_reached, 180s);
  EXPECT_TRUE(as_events) << std::count(reached.begin(), reached.end(), 0) << " messages still waited";
  // A turn of the user's takes whatever still waits, through the hooks.
  ASSERT_TRUE(session.say("E2E_CHECK", "noted")) << session.transcript();
  expect_nothing_lost(sent);

  std::size_t events = 0;
  for (const ModelRequest& request : world.model().requests()) {
    events += events_of(request).size();
    // Anywhere in what the session was told, a Monitor event or not.
    EXPECT_FALSE(says_a_host_limit(request.turn)) << request.turn;
  }
  (void)all_reached();
  std::vector<std::int64_t> delays;
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (reached[i]) delays.push_back(reached[i] - sent_at[i]);
  ASSERT_FALSE(delays.empty());
  std::sort(delays.begin(), delays.end());
  std::cout << "[ MEASURED ] " << sent.size() << " messages in " << events << " events; delay median "
            << delays[delays.size() / 2] << " ms, worst " << delays.back() << " ms\n";
  RecordProperty("events", static_cast<int>(events));
  RecordProperty("median_delay_ms", static_cast<int>(delays[delays.size() / 2]));
  RecordProperty("worst_delay_ms", static_cast<int>(delays.back()));
  // The watch's source ends, and with it the session.
  EXPECT_EQ(world.kiv({"stop", "alice"}).exit_code, 0);
}

}  // namespace
}  // namespace kiv::e2e
