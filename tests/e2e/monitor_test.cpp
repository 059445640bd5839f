// A Self's listener as the plugin's texts run it: under Claude Code's Monitor
// tool, which turns each line the listener prints into an event of the
// session. Every message sent to the Self must reach the model, as a Monitor
// event or in the hooks' block, across an upgrade of the plugin and the end
// of a watch; none may be marked delivered without a request carrying it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "e2e/e2e_support.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::wait_until;

// The listener's command as /qor:live has Claude run it.
constexpr std::string_view LISTEN = R"("$KIV" poll alice listen --live --session-id "$KIV_SESSION_ID")";
// The longest watch Monitor grants.
constexpr int LONGEST_WATCH_MS = 1800000;

nlohmann::json monitor_call(int timeout_ms) {
  return {{"tool_use",
           {{"name", "Monitor"},
            {"input", {{"description", "qor event"}, {"timeout_ms", timeout_ms}, {"command", std::string(LISTEN)}}}}}};
}

// The model loads Monitor (a deferred tool) on E2E_LISTEN and starts the
// listener under it for `timeout_ms`; on E2E_REARM it starts it again for the
// longest watch. Every event it is told of it answers "noted".
std::string monitor_script(int timeout_ms) {
  const nlohmann::json load = {
      {"tool_use", {{"name", "ToolSearch"}, {"input", {{"query", "select:Monitor"}, {"max_results", 1}}}}}};
  const nlohmann::json script = {
      {"rules",
       {{{"match", "E2E_LISTEN"}, {"tool_result", false}, {"answer", load}},
        {{"match", "Tool loaded."}, {"tool_result", true}, {"answer", monitor_call(timeout_ms)}},
        {{"match", "E2E_REARM"}, {"tool_result", false}, {"once", true}, {"answer", monitor_call(LONGEST_WATCH_MS)}},
        {{"tool_result", true}, {"answer", {{"text", "listening"}}}}}},
      {"default", {{"text", "noted"}}}};
  return script.dump();
}

// The body of the n-th message of a scenario: no body is a part of another.
std::string body(std::string_view name, int n) { return std::string(name) + "_" + std::to_string(n) + "_END"; }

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
    for (const std::string& text : sent) EXPECT_TRUE(seen(text)) << text << " never reached the model";
    for (const std::string& row : spool_rows(alice())) {
      const std::size_t bar = row.find('|'), last = row.rfind('|');
      if (row.substr(last + 1) == "1") {
        EXPECT_TRUE(seen(row.substr(bar + 1, last - bar - 1))) << row << " is marked delivered, unseen";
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

}  // namespace
}  // namespace kiv::e2e
