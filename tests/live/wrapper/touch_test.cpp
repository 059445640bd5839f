/*
 * Judges how one wrapper, pid 4242 of agent alice, ended, by what it left behind. Each row builds
 * a fresh home, then sets up the Dazeza's ready file and the content of the wrapper's pid file
 * before asking judge_wrapper_end. Only a pid file still naming 4242 beside a ready file is a
 * death, and a trailing line break still reads as 4242. A pid file naming 4343 is a handoff, and
 * any other state is no death.
 */
#include "live/wrapper/touch.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"
#include "support/ids.hpp"

namespace kiv::wrapper {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// What the end of a wrapper was, by what it left: only a wrapper that ended
// without its own clean-up (killed, crashed) is a death.
TEST(WrapperEndTest, OnlyAWrapperThatLeftItsPidFileAndReadyBehindDied) {
  constexpr std::uint32_t ENDED = 4242, SUCCESSOR = 4343;
  struct Row {
    const char* what;
    std::optional<std::string> pid_file;
    bool ready;
    WrapperEnd end;
  };
  const Row rows[] = {
      {"killed: both left as they were", std::to_string(ENDED), true, WrapperEnd::Death},
      {"the pid file written without a line break", std::to_string(ENDED) + "\n", true, WrapperEnd::Death},
      {"a handoff: the pid file names the successor", std::to_string(SUCCESSOR), true, WrapperEnd::Successor},
      {"its clean-up: the pid file gone", std::nullopt, false, WrapperEnd::NotADeath},
      {"a stop between the two removals", std::nullopt, true, WrapperEnd::NotADeath},
      {"a signoff: the Dazeza's ready gone first", std::to_string(ENDED), false, WrapperEnd::NotADeath},
      {"a pid file that names nothing", "not a pid", true, WrapperEnd::NotADeath},
  };
  // A new home for each row, so that no file one row writes is seen by the next.
  for (const Row& row : rows) {
    testing::KivHome home;
    auto env = home.activate();
    const fs::path dazeza = home.home() / "kivery" / "alice" / "nested" / "alice-psyche";
    fs::create_directories(dazeza);
    if (row.ready) write_file(dazeza / "ready", "");
    if (row.pid_file) write_file(home.home() / "status" / ".psyche-wrapper-alice.pid", *row.pid_file);
    EXPECT_EQ(judge_wrapper_end(testing::agent_id("alice"), ENDED), row.end) << row.what;
  }
}

}  // namespace
}  // namespace kiv::wrapper
