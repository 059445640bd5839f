#include "transport/spread_note.hpp"

#include <gmock/gmock.h>

#include "platform/process.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// A note is read back as written; anything else in its place (written by
// another program, or damaged) is no note, and names no process to look at.
TEST(SpreadNoteTest, ReadsBackWhatWasWrittenAndNothingElse) {
  testing::TempDir dir;
  const fs::path perch = dir.path();
  const SpreadNote note{42, 1234, "0123abcd", 2800, true};
  ASSERT_TRUE(write_spread_note(perch, note));
  EXPECT_EQ(read_spread_note(perch), note);
  remove_spread_note(perch);
  EXPECT_FALSE(read_spread_note(perch));

  const char* refused[] = {
      "",
      "not json",
      "[]",
      R"({"row":0,"pid":1234,"chunk":"0123abcd","sent":0,"plain":false})",
      R"({"row":-5,"pid":1234,"chunk":"0123abcd","sent":0,"plain":false})",
      R"({"row":42,"pid":0,"chunk":"0123abcd","sent":0,"plain":false})",
      R"({"row":42,"pid":-1,"chunk":"0123abcd","sent":0,"plain":false})",
      R"({"row":42,"pid":2147483648,"chunk":"0123abcd","sent":0,"plain":false})",
      R"({"row":42,"pid":1234,"chunk":"0123ABCD","sent":0,"plain":false})",
      R"({"row":42,"pid":1234,"chunk":"../../x","sent":0,"plain":false})",
      R"({"row":42,"pid":1234,"chunk":"0123abcd","sent":-1,"plain":false})",
      R"({"row":42,"pid":1234,"chunk":"0123abcd","sent":0,"plain":"no"})",
      R"({"row":"42","pid":1234,"chunk":"0123abcd","sent":0,"plain":false})",
      R"({"pid":1234,"chunk":"0123abcd","sent":0,"plain":false})",
  };
  for (const char* text : refused) {
    testing::write_file(perch / SPREAD_NOTE_FILE, text);
    EXPECT_FALSE(read_spread_note(perch)) << text;
    EXPECT_FALSE(row_under_spread(perch)) << text;
  }
}

// A note holds its row back only while its listener lives: not when the
// pid is gone, nor when it is a process that is no listener of the perch.
TEST(SpreadNoteTest, OnlyALiveListenerOfThePerchHoldsItsRowBack) {
  testing::KivHome home;
  auto env = home.activate();
  const fs::path ada = home.home() / "kivery" / "ada";
  fs::create_directories(ada);
  testing::ListenerStandIn listener("ada", testing::Checker::ThisProcess);
  ASSERT_TRUE(write_spread_note(ada, {7, listener.pid(), "0123abcd", 0, false}));
  EXPECT_EQ(row_under_spread(ada), 7);
  ASSERT_TRUE(write_spread_note(ada, {7, testing::dead_pid(), "0123abcd", 0, false}));
  EXPECT_FALSE(row_under_spread(ada));
  ASSERT_TRUE(write_spread_note(ada, {7, platform::current_pid(), "0123abcd", 0, false}));
  EXPECT_FALSE(row_under_spread(ada));
}

}  // namespace
}  // namespace kiv
