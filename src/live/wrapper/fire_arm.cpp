/*
 * Recognises the FIRE_ECHO_COMMUNE_NOW control message and turns it into a forced echo commune.
 * The generic handler matches the prefix whatever its letter case, parses the payload and hands
 * the parsed fields to a dispatcher. The WrapperState overload wraps the state in a private
 * dispatcher that forwards to fire_echo_commune_force and the state's log.
 */
#include "live/wrapper/fire_arm.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "context/control_messages.hpp"
#include "live/wrapper/cadence.hpp"
#include "live/wrapper/classify.hpp"

namespace kiv::wrapper {
namespace {

class WrapperFireDispatcher final : public FireDispatcher {
 public:
  explicit WrapperFireDispatcher(const WrapperState& state) : state_(state) {}
  void dispatch_force(std::string_view prior_uuid, bool forward_to_self, std::string_view source) override {
    fire_echo_commune_force(state_, prior_uuid, forward_to_self, source);
  }
  void log_line(std::string_view line) override { state_.log.line(line); }

 private:
  // A reference only: the dispatcher lives for a single handler call and must not outlive the
  // state.
  const WrapperState& state_;
};

}  // namespace

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view msg) {
  // Built once, on the first call; lowering both texts makes the search ignore case, and the
  // prefix may stand anywhere in the message.
  static const std::string prefix = ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX);
  if (ascii_lower(msg).find(prefix) == std::string::npos) return false;
  dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
  auto parsed = parse_fire_echo_commune_now(msg);
  // Returning false lets the caller pass the text on as an ordinary message; the log gives only
  // its length.
  if (!parsed) {
    dispatcher.log_line(
        fmt::format("[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch", msg.size()));
    return false;
  }
  dispatcher.log_line(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                                  parsed->prior_session, parsed->forward_to_self, parsed->source));
  dispatcher.dispatch_force(parsed->prior_session, parsed->forward_to_self, parsed->source);
  return true;
}

bool handle_fire_echo_commune_arm(WrapperState& state, std::string_view msg) {
  WrapperFireDispatcher dispatcher(state);
  return handle_fire_echo_commune_arm(dispatcher, msg);
}

void fire_echo_commune_force(const WrapperState& state, std::string_view prior_uuid, bool forward_to_self,
                             std::string_view source) {
  // The inner call is passed true and its result is dropped, so a failed spawn goes unreported
  // here.
  state.log.line(fmt::format("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
                             prior_uuid, forward_to_self, source));
  (void)fire_echo_commune_inner(state, prior_uuid, true, forward_to_self, std::string(source));
}

}  // namespace kiv::wrapper
