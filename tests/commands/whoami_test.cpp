/*
 * Checks that `kiv whoami` prints the online perches whose session matches KIV_SESSION_ID, one
 * name per line in name order. It exits 1 with a message when no perch matches, or when the
 * variable is empty or unset. Perches are set up so that each one that is left out is left out for
 * a different reason: the wrong session, not ready, a dead pid, or a live pid that doesn't listen
 * for it.
 */
#include "commands/whoami.hpp"

#include <gmock/gmock.h>

#include "platform/process.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(WhoamiTest, NamesTheOnlinePerchesOfTheSession) {
  testing::KivHome home;
  auto env = home.activate();
  const fs::path kivery = kivery_dir().value();
  const std::uint32_t alive = platform::current_pid();
  const testing::ListenerStandIn zed("zed", testing::Checker::Binary);
  const testing::ListenerStandIn other("other", testing::Checker::Binary);
  testing::write_perch(kivery / "zed", {.pid = zed.pid(), .session_id = "s1"});
  // The pid is text rather than a number, yet the Live state is still expected to put this perch
  // in the s1 output.
  testing::write_perch(kivery / "ada", {.pid = PidValue::text("BUSY"), .state = PerchState::Live, .session_id = "s1"});
  // The pid is alive, but the perch is not ready, so it stays out of the output.
  testing::write_perch(kivery / "off", {.pid = alive, .ready = false, .session_id = "s1"});
  // No process stands behind this pid, which keeps the perch out.
  testing::write_perch(kivery / "dead", {.pid = testing::dead_pid(), .session_id = "s1"});
  testing::write_perch(kivery / "other", {.pid = other.pid(), .session_id = "s2"});
  // Its pid went to a process that is no listener of it.
  testing::write_perch(kivery / "reused", {.pid = alive, .session_id = "s1"});

  struct Case {
    std::optional<std::string> session;
    int exit_code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"s1", 0, "ada\nzed\n", ""},
      {"s2", 0, "other\n", ""},
      {"s3", 1, "", "kiv whoami: no online perch belongs to session s3\n"},
      {"", 1, "", "kiv whoami: KIV_SESSION_ID is not set"},
      {std::nullopt, 1, "", "kiv whoami: KIV_SESSION_ID is not set"},
  };
  for (const Case& c : cases) {
    testing::RunOptions options;
    // Without a session, no value for the variable is passed; an empty value is expected to fail
    // exactly like an unset one.
    if (c.session) options.env = {{"KIV_SESSION_ID", *c.session}};
    auto r = home.run({"whoami"}, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.session.value_or("(unset)");
    EXPECT_EQ(r.out, c.out);
    // StartsWith lets the error text run on past the expected part, since the not-set message is
    // given here without its line ending.
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
  }
}

}  // namespace
}  // namespace kiv
