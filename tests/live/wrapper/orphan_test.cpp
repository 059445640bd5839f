// The orphan check's pieces: the liveness probe of the Self, the session it
// reads, and the blocking echo-commune run.
#include "live/wrapper/orphan.hpp"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"

namespace kiv::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::VariantWith;

// A pid that names no process any more: a child that has ended.
platform::Pid ended_pid() {
  // Runs "true" and waits for it to exit with 0. Once it has been reaped, its pid names no process
  // unless the system reuses the number.
  testing::BackgroundProcess child({.program = "true"});
  const platform::Pid pid = child.pid();
  EXPECT_EQ(child.wait(), 0);
  return pid;
}

// Without a ready file the Self counts as dead even when both processes live. When a parent pid is
// recorded, its liveness decides. Without one, the listener's pid decides. A non-numeric pid, a
// parent pid of 0, or a missing or unparsable info.json all count as alive once ready exists.
TEST(OrphanTest, TheLivenessProbeOfTheSelf) {
  TempDir dir;
  const platform::Pid alive = platform::current_pid(), dead = ended_pid();
  struct Case {
    std::string name;
    bool ready;
    std::optional<std::string> info;  // absent: no info.json
    bool alive;
  };
  // Takes the pid as JSON so a case can store a string such as "BUSY" in place of a number.
  // parent_pid is written only when one is given.
  auto record = [](nlohmann::json pid, std::optional<platform::Pid> parent) {
    nlohmann::json j = {{"kiv_id", "alice"}, {"started", "s"}, {"mode", "listen"}, {"pid", pid},
                        {"session_id", "sess"}, {"state", "live"}};
    if (parent) j["parent_pid"] = *parent;
    return j.dump();
  };
  const Case cases[] = {
      {"no ready, processes alive", false, record(alive, alive), false},
      {"parent dead, listener alive", true, record(alive, dead), false},
      {"parent alive, listener dead", true, record(dead, alive), true},
      {"no parent, listener dead", true, record(dead, std::nullopt), false},
      {"no parent, listener alive", true, record(alive, std::nullopt), true},
      {"listener gone busy", true, record("BUSY", std::nullopt), true},
      {"parent pid 0 names no process", true, record("BUSY", 0), true},
      {"no info.json", true, std::nullopt, true},
      {"info.json not a record", true, std::string("{not json"), true},
  };
  for (const Case& c : cases) {
    // Each case gets its own perch directory, named after the case, so files from one row cannot
    // leak into another.
    const fs::path perch = dir.path() / c.name;
    fs::create_directories(perch);
    if (c.ready) write_file(perch / "ready", "");
    if (c.info) write_file(perch / "info.json", *c.info);
    EXPECT_EQ(self_alive(perch), c.alive) << c.name;
  }
}

TEST(OrphanTest, TheArgumentsOfTheOrphanEchoCommune) {
  // The argument order is fixed. A session id that begins with "--" still lands in the third slot,
  // after the real "--force".
  EXPECT_THAT(build_orphan_fire_args("u-1", testing::agent_id("x"), testing::perch_id("x-psyche")),
              ElementsAre("_echo-commune", "--force", "u-1", "x", "x-psyche"));
  // A caller's text that looks like an option stays in its slot.
  EXPECT_THAT(build_orphan_fire_args("--forward-to-self", testing::agent_id("x"), testing::perch_id("y")),
              ElementsAre("_echo-commune", "--force", "--forward-to-self", "x", "y"));
  // classify_orphan_return passes its flag straight through.
  EXPECT_TRUE(classify_orphan_return(true));
  EXPECT_FALSE(classify_orphan_return(false));
}

TEST(OrphanTest, TheSessionOfTheSelfIsReadOnlyFromAWholeRecord) {
  testing::KivHome home;
  auto active = home.activate();
  auto write_info = [](std::string session) {
    nlohmann::json j = {{"kiv_id", "alice"}, {"started", "s"}, {"mode", "listen"}, {"pid", 1},
                        {"session_id", session}, {"state", "live"}};
    write_file(info_file(testing::id_name("alice")).value(), j.dump());
  };
  // With no record the session is nullopt rather than an error.
  EXPECT_EQ(read_self_session_uuid_from_info(testing::agent_id("alice")), std::nullopt) << "no record";
  // The perch directory has to exist before write_info can create info.json in it.
  fs::create_directories(perch_dir(testing::id_name("alice")).value());
  write_info("0e0e0e0e-1111-4222-8333-444444444444");
  EXPECT_EQ(read_self_session_uuid_from_info(testing::agent_id("alice")), "0e0e0e0e-1111-4222-8333-444444444444");
  // An empty, option-like, path-like or spaced session id is rejected even inside an otherwise
  // whole record.
  for (const std::string bad : {"", "--force", "../../x", "a b"}) {
    write_info(bad);
    EXPECT_EQ(read_self_session_uuid_from_info(testing::agent_id("alice")), std::nullopt) << bad;
  }
  write_file(info_file(testing::id_name("alice")).value(), R"({"kiv_id":"alice","session_id":"abc"})");
  EXPECT_EQ(read_self_session_uuid_from_info(testing::agent_id("alice")), std::nullopt)
      << "a record without its other keys";
}

TEST(OrphanTest, TheEchoCommuneRunIsCountedAndBounded) {
  // Captured{3, 3, 2} matches exit status 3, the three bytes of "abc" on stdout and the two bytes
  // of "de" on stderr.
  EXPECT_THAT(dispatch_orphan_fire("/bin/sh", {"-c", "printf abc; printf de >&2; exit 3"}),
              VariantWith<Captured>(Captured{3, 3, 2}));
  EXPECT_THAT(dispatch_orphan_fire("/nonexistent/kiv", {"_echo-commune"}), VariantWith<SpawnFailed>(::testing::_));
  const auto start = std::chrono::steady_clock::now();
  // The 200ms bound ends the 30-second sleep and gives Captured{-1, 0, 0}. The elapsed-time check
  // shows the call returns without waiting for the child's own exit.
  EXPECT_THAT(dispatch_orphan_fire("/bin/sh", {"-c", "sleep 30"}, 200ms), VariantWith<Captured>(Captured{-1, 0, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace kiv::wrapper
