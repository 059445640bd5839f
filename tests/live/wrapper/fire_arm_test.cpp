// The FIRE_ECHO_COMMUNE_NOW arm, driven through its seam.
#include "live/wrapper/fire_arm.hpp"

#include <gmock/gmock.h>

namespace kiv::wrapper {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The mixed-case tail shows that a well-formed id is passed on as given, not case-folded.
constexpr std::string_view UUID = "0e0e0e0e-1111-4222-8333-44444444AbCd";

// One dispatch_force call; the defaulted equality lets ElementsAre compare whole calls.
struct Dispatch {
  std::string uuid;
  bool forward;
  std::string source;
  bool operator==(const Dispatch&) const = default;
};

class Recorder final : public FireDispatcher {
 public:
  void dispatch_force(std::string_view uuid, bool forward, std::string_view source) override {
    dispatched.push_back({std::string(uuid), forward, std::string(source)});
  }
  void log_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<Dispatch> dispatched;
  std::vector<std::string> lines;
};

std::string fmt_dispatching(const Dispatch& d) {
  return "[FIRE-EC] dispatching: prior_session=" + d.uuid + " forward_to_self=" + (d.forward ? "true" : "false") +
         " source=" + d.source;
}

// Prefixes the keyword and the prior session, so each case supplies only the remaining fields.
std::string control(std::string_view tail) { return "FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(UUID) + std::string(tail); }

TEST(FireArmTest, AWellFormedControlMessageFiresOnce) {
  struct Case {
    std::string msg;
    Dispatch dispatch;
  };
  const std::string in_envelope =
      "<EVENT type=\"msg\" from=\"alice\">" + control(" forward_to_self=true source=clear") + "</EVENT>";
  // Lowering the whole message, keyword included, still fires, so the keyword matches in any case;
  // the id is passed on in lower case.
  std::string lower = control(" forward_to_self=true source=compact");
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {control(" forward_to_self=true source=clear"), {std::string(UUID), true, "clear"}},
      {control(" forward_to_self=false source=compact"), {std::string(UUID), false, "compact"}},
      {in_envelope, {std::string(UUID), true, "clear"}},
      {lower, {"0e0e0e0e-1111-4222-8333-44444444abcd", true, "compact"}},
  };
  for (const Case& c : cases) {
    Recorder r;
    EXPECT_TRUE(handle_fire_echo_commune_arm(r, c.msg)) << c.msg;
    EXPECT_THAT(r.dispatched, ElementsAre(c.dispatch)) << c.msg;
    EXPECT_THAT(r.lines, ElementsAre("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                                     fmt_dispatching(c.dispatch)))
        << c.msg;
  }
}

TEST(FireArmTest, TextsThatAreNoControlMessageGoOnSilently) {
  // Ordinary messages, a mention inside a sentence, and a second space after the keyword are not
  // recognised at all: false, no dispatch and no log line.
  for (const std::string msg : {"<EVENT type=\"msg\" from=\"bob\">hello</EVENT>",
                                "we talked about FIRE_ECHO_COMMUNE_NOW yesterday",
                                "FIRE_ECHO_COMMUNE_NOW  prior_session=0e0e0e0e-1111-4222-8333-444444444444 "
                                "forward_to_self=true source=clear"}) {
    Recorder r;
    EXPECT_FALSE(handle_fire_echo_commune_arm(r, msg)) << msg;
    EXPECT_THAT(r.dispatched, IsEmpty());
    EXPECT_THAT(r.lines, IsEmpty()) << msg;
  }
}

// Once the keyword is recognised but the id is no valid UUID, the receipt and the body length are
// logged and the message is passed on with no dispatch.
TEST(FireArmTest, AMalformedControlMessageIsLoggedByItsLengthAndPassedOn) {
  const std::string msg = "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear";
  Recorder r;
  EXPECT_FALSE(handle_fire_echo_commune_arm(r, msg));
  EXPECT_THAT(r.dispatched, IsEmpty());
  EXPECT_THAT(r.lines, ElementsAre("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                                   "[FIRE-EC] payload parse failed (body_len=" + std::to_string(msg.size()) +
                                       "); falling through to MSG dispatch"));
}

}  // namespace
}  // namespace kiv::wrapper
