// The parts of the wrapper's loop that are run here in process: the stale
// init_signoff drain, the pulse gate, and the delivery of an answer's
// markers. The whole loop runs through the real binary in
// main_loop_run_test.cpp.
#include "live/wrapper/main_loop.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/transport_support.hpp"
#include "transport/spool.hpp"

namespace kiv::wrapper {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Members initialise in declaration order, so the temporary home exists and is activated before
// WrapperState::create runs against it. Moving state_ above env_ would create the state before the
// home's environment is active.
class LoopPartsTest : public ::testing::Test {
 protected:
  testing::KivHome home_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_ = home_.activate();
  WrapperState state_ =
      WrapperState::create(WrapperArgs{testing::agent_id("alice"), 0, 1, "alice-psyche-1-10-00", false}).value();

  // Returns an empty string until the wrapper has written its log, so a test can check that a line
  // is absent before anything was logged. The error_code form of exists reports a failed check as
  // false instead of throwing.
  std::string log() const {
    std::error_code ec;
    return fs::exists(state_.log.path(), ec) ? testing::read_file(state_.log.path()) : "";
  }
  // An absent spool.db counts as an empty spool. Rows come back as "sender|body", in spool order.
  std::vector<std::string> pending(const fs::path& perch) const {
    std::error_code ec;
    return fs::exists(perch / "spool.db", ec) ? testing::pending_rows(perch) : std::vector<std::string>{};
  }
};

TEST_F(LoopPartsTest, TheDrainTakesOnlyInitSignoffs) {
  // With no spool and a boundary of 0 the drain finds nothing, and it must not log a "discarded"
  // line.
  drain_stale_init_signoffs(state_, 0);
  EXPECT_THAT(pending(state_.perch), IsEmpty());
  EXPECT_THAT(log(), Not(HasSubstr("discarded")));

  const std::vector<std::string> bodies = {
      R"(<EVENT type="echo_commune" from="alice-psyche">first</EVENT>)",
      R"(<EVENT type="init_signoff" from="alice">Signoff initiated by Self</EVENT>)",
      "a message",
      R"(<EVENT type="init_signoff" from="alice">again</EVENT>)",
      R"(<EVENT type="echo_commune" from="alice-psyche">second</EVENT>)",
      R"(<EVENT type="INIT_SIGNOFF" from="alice">capitals</EVENT>)",
  };
  // The six rows mix init_signoffs with other events and a plain message. The last of them uses
  // the type in capitals.
  for (const std::string& body : bodies) ASSERT_TRUE(spool_message_at(state_.perch, "alice", body));
  // The boundary is the row id of the sixth stale row. Only rows up to it may be drained.
  const std::int64_t last_stale_row = last_row_id_at(state_.perch).value();
  // Sent to the generation that is starting, after its start.
  const std::string fresh = R"(<EVENT type="init_signoff" from="alice">for this generation</EVENT>)";
  ASSERT_TRUE(spool_message_at(state_.perch, "alice", fresh));
  // The fresh signoff's row id is above the boundary, so it survives even though its type matches.
  drain_stale_init_signoffs(state_, last_stale_row);
  EXPECT_THAT(pending(state_.perch),
              ElementsAre("alice|" + bodies[0], "alice|a message", "alice|" + bodies[4], "alice|" + fresh));
  // Three rows were dropped: bodies[1], bodies[3] and bodies[5]. The capitalised type counts, so
  // the type is matched regardless of case.
  EXPECT_THAT(log(), HasSubstr("discarded 3 stale INIT_SIGNOFF(s) from spool for alice-psyche"));
}

TEST(PulseGateTest, Cases) {
  struct Case {
    std::string output;
    bool maintenance, carried, pulse_psyche;
    PulseGate gate;
  };
  // Without carried, maintenance gives MaintenanceWake whatever pulse_psyche is. Without
  // maintenance, pulse_psyche picks Resume or PulsePsycheOff. With carried, maintenance no longer
  // wakes: text that begins with PULSE_TRIGGER still follows pulse_psyche, while an EVENT resumes
  // even with pulse_psyche off.
  const std::vector<Case> cases = {
      {"PULSE_TRIGGER\n", false, false, false, PulseGate::PulsePsycheOff},
      {"PULSE_TRIGGER\n", false, false, true, PulseGate::Resume},
      {"PULSE_TRIGGER\n", true, false, true, PulseGate::MaintenanceWake},
      {"PULSE_TRIGGER\n", true, false, false, PulseGate::MaintenanceWake},
      // A sender's text that reads like a wake is a message.
      {"PULSE_TRIGGER from a sender\n", true, true, true, PulseGate::Resume},
      {"PULSE_TRIGGER from a sender\n", true, true, false, PulseGate::PulsePsycheOff},
      {R"(<EVENT type="msg" from="bob">hi</EVENT>)", true, true, false, PulseGate::Resume},
  };
  // Streaming c.output names the failing row.
  for (const Case& c : cases)
    EXPECT_EQ(pulse_gate(c.output, c.maintenance, c.carried, c.pulse_psyche), c.gate) << c.output;
}

TEST(ReplyTargetTest, TheFirstSenderUnlessItIsNoPerchOrTheDazezaItself) {
  struct Case {
    std::string output;
    std::string target;
  };
  // The target is the from of the first EVENT only. It falls back to the Self ("alice") when there
  // is no sender, the sender is empty, the sender is path-like, or the sender is the psyche
  // itself.
  const std::vector<Case> cases = {
      {R"(<EVENT type="msg" from="bob">x</EVENT>)", "bob"},
      {R"(<EVENT type="msg" from="bob">x</EVENT>)" "\n" R"(<EVENT type="msg" from="carol">y</EVENT>)", "bob"},
      {"PULSE_TRIGGER\n", "alice"},
      {R"(<EVENT type="msg">no sender</EVENT>)", "alice"},
      {R"(<EVENT type="msg" from="">empty</EVENT>)", "alice"},
      {R"(<EVENT type="msg" from="../../etc">path</EVENT>)", "alice"},
      {R"(<EVENT type="echo_commune" from="alice-psyche">own</EVENT>)", "alice"},
  };
  const PerchId alice = testing::perch_id("alice"), psyche = testing::perch_id("alice-psyche");
  for (const Case& c : cases) EXPECT_EQ(reply_target(c.output, alice, psyche).str(), c.target) << c.output;
}

TEST_F(LoopPartsTest, MarkersAreDeliveredInOrderAndAFailedOneIsLogged) {
  const fs::path kivery = home_.home() / "kivery";
  // A spool that is not a database: nothing can be stored for bob.
  fs::create_directories(kivery / "bob" / "spool.db");
  deliver_markers(state_, R"(<EVENT type="msg" from="bob">question</EVENT>)",
                  "<REPLY>answer</REPLY> <NOTIFY>note one</NOTIFY> <WHISPER>w</WHISPER> <NOTIFY></NOTIFY> "
                  "<NOTIFY>note two</NOTIFY>");
  // Only the two non-empty NOTIFYs reach alice's spool, sent as alice-psyche and in order. The
  // failed REPLY and the WHISPER add no row.
  EXPECT_THAT(pending(kivery / "alice"), ElementsAre("alice-psyche|note one", "alice-psyche|note two"));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("[MARKER] REPLY to bob: 6 chars"));
  EXPECT_THAT(text, HasSubstr("[MARKER] delivery to bob failed: "));
  EXPECT_THAT(text, HasSubstr("[MARKER] NOTIFY to alice: 8 chars"));
  EXPECT_THAT(text, HasSubstr("[MARKER] unknown marker type: WHISPER"));
  EXPECT_THAT(text, HasSubstr("[MARKER] empty NOTIFY skipped"));

  // This prompt names no sender, so reply_target falls back to the Self and the REPLY lands in
  // alice's own spool.
  deliver_markers(state_, "PULSE_TRIGGER\n", "<REPLY>to the self</REPLY>");
  EXPECT_THAT(pending(kivery / "alice"), ::testing::Contains("alice-psyche|to the self"));
}

}  // namespace
}  // namespace kiv::wrapper
