/*
 * Tests how live commands find the Self and how they check an id. With no id, psyche-download
 * takes the one live, ready perch of the session named in KIV_SESSION_ID. An id given on the
 * command line is validated before any home folder is created. Both tests run the binary through
 * KivHome and compare the exit code and the stderr text.
 */
#include "live/self_id.hpp"

#include <gmock/gmock.h>

#include "platform/process.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Five perches over two sessions. In s1 only alice counts: helper is a Listener, not Live, and
// gone is Live but not ready. s2 has two live perches, so the choice is ambiguous.
TEST(SelfIdTest, WithoutAnIdTheSessionsOneLivePerchIsTheSelf) {
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ListenerStandIn>> listeners;
  {
    // The environment is active only inside this block, so kivery_dir resolves to the test home
    // while the perches are written.
    auto env = home.activate();
    const fs::path kivery = kivery_dir().value();
    // Listeners of this program's own, as the liveness of a record asks.
    for (const char* id : {"alice", "helper", "gone", "carol", "dan"})
      listeners.push_back(std::make_unique<testing::ListenerStandIn>(id, testing::Checker::Binary));
    const auto pid = [&](std::size_t i) { return listeners[i]->pid(); };
    testing::write_perch(kivery / "alice", {.pid = pid(0), .state = PerchState::Live, .session_id = "s1"});
    testing::write_perch(kivery / "helper", {.pid = pid(1), .state = PerchState::Listener, .session_id = "s1"});
    testing::write_perch(kivery / "gone", {.pid = pid(2), .state = PerchState::Live, .ready = false, .session_id = "s1"});
    testing::write_perch(kivery / "carol", {.pid = pid(3), .state = PerchState::Live, .session_id = "s2"});
    testing::write_perch(kivery / "dan", {.pid = pid(4), .state = PerchState::Live, .session_id = "s2"});
  }
  struct Row {
    std::optional<std::string> session;
    std::string err;
  };
  // Every failing row except s1 shares this prefix. s1 gets past the choice and fails afterwards,
  // because alice has no stored context.
  const std::string give = "kiv live psyche-download: give the Self's id (";
  const Row rows[] = {
      {"s1", "NO-CONTEXT:alice (no stored context)\n"},
      {"s2", give + "session s2 has 2 live perches: carol, dan)\n"},
      {"s3", give + "no live perch belongs to session s3)\n"},
      {"", give + "KIV_SESSION_ID is not set)\n"},
      {std::nullopt, give + "KIV_SESSION_ID is not set)\n"},
  };
  for (const Row& row : rows) {
    testing::RunOptions options;
    // An empty value and an unset variable give the same message.
    if (row.session) options.env = {{"KIV_SESSION_ID", *row.session}};
    auto r = home.run({"live", "psyche-download"}, options);
    EXPECT_EQ(r.exit_code, 1) << row.session.value_or("(unset)");
    EXPECT_EQ(r.out, "");
    // (Outside a repository the payload's stamp warns first.)
    EXPECT_THAT(r.err, ::testing::EndsWith(row.err));
  }
}

TEST(SelfIdTest, AnIdThatIsNoAgentIdIsRefusedBeforeAnythingIsMade) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // The escape byte in an id is echoed as '?'. An id of 65 characters is refused just like a path
  // with a parent step.
  const Row rows[] = {
      {{"live", "commune", "../x"}, "INVALID_ID:../x\n"},
      {{"live", "psyche-download", "../x"}, "INVALID_ID:../x\n"},
      {{"live", "amend-signoff", "../x", "a", "note"}, "INVALID_ID:../x\n"},
      {{"live", "suppress-drift", "../x", "proj"}, "INVALID_ID:../x\n"},
      {{"live", "suppress-drift", "alice", "../x"}, "INVALID_ID:../x\n"},
      {{"live", "psyche-download", "a\x1b[31mb"}, "INVALID_ID:a?[31mb\n"},
      {{"live", "commune", std::string(65, 'a')}, "INVALID_ID:" + std::string(65, 'a') + "\n"},
  };
  for (const Row& row : rows) {
    testing::KivHome home;
    auto r = home.run(row.args, {.stdin_data = "never read"});
    EXPECT_EQ(r.exit_code, 1) << row.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
    // A missing home shows the refusal comes before the home is made. root()/x is where the "../x"
    // id would have led.
    EXPECT_FALSE(fs::exists(home.home())) << row.args[1];
    EXPECT_FALSE(fs::exists(home.root() / "x"));
  }
}

}  // namespace
}  // namespace kiv
