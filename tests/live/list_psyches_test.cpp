#include "live/list_psyches.hpp"

#include <gmock/gmock.h>

#include "context/wrapper_state.hpp"
#include "live/psyche_status.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(ListPsychesTest, OneLinePerSelfWithAWrapperOrADazezaFolder) {
  testing::KivHome home;
  const std::uint32_t dead = testing::dead_pid();
  const std::uint32_t alive = platform::current_pid();
  {
    auto env = home.activate();
    const fs::path status = status_dir().value();
    const fs::path kivery = kivery_dir().value();
    // bob: a live wrapper, a status record and a published session.
    write_file(status / ".psyche-wrapper-bob.pid", " " + std::to_string(alive) + "\n");
    write_psyche_status(testing::agent_id("bob"), PsycheStatus{4, "bob-psyche-4-08-00", "t"});
    ASSERT_TRUE(write_wrapper_state_at(testing::agent_id("bob"), testing::perch_id("bob-psyche"),
                                       {"uuid-b", 4, 1700000000, false}));
    // alice: a Dazeza folder and a dead wrapper's pid file.
    fs::create_directories(kivery / "alice" / "nested" / "alice-psyche");
    write_file(status / ".psyche-wrapper-alice.pid", std::to_string(dead));
    // carol: a flat Dazeza folder of the older layout, whose state file
    // holds no session yet.
    write_file(kivery / "carol-psyche" / "wrapper-state.json", R"({"session_uuid":"","gen":1,"last_fresh_launch_epoch":0})");
    // dave: a pid file that holds no pid.
    write_file(status / ".psyche-wrapper-dave.pid", "busy");
    // Names that are no ids, and a Self without either.
    write_file(status / ".psyche-wrapper-a b.pid", "1");
    write_file(status / ".psyche-wrapper-.pid", "1");
    fs::create_directories(kivery / "x.y" / "nested" / "x.y-psyche");
    fs::create_directories(kivery / "erin");
  }
  auto r = home.run({"live", "list-psyches"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "alice-psyche pid=" + std::to_string(dead) + " alive=no gen=- session=-\n" +
                       "bob-psyche pid=" + std::to_string(alive) + " alive=yes gen=4 session=uuid-b\n" +
                       "carol-psyche pid=- alive=no gen=- session=-\n" +
                       "dave-psyche pid=- alive=no gen=- session=-\n");
  auto empty = testing::KivHome().run({"live", "list-psyches"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
}

}  // namespace
}  // namespace kiv
