#pragma once
// The FIRE_ECHO_COMMUNE_NOW arm of the wrapper's loop: the control message
// that asks for an echo commune of the Self's ended conversation at once.
//
// The Self's session-start hook sends it when the Self's conversation was
// cleared or compacted. The arm starts a forced echo commune of the named
// session, detached, outside the cadence gate (it neither reads nor removes
// the `.more-done` sentinel). A text that holds the prefix but does not
// parse goes on to the Dazeza as an ordinary message.

#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

// How the arm acts, so that it can be driven without a whole wrapper.
class FireDispatcher {
 public:
  virtual ~FireDispatcher() = default;
  virtual void dispatch_force(std::string_view prior_uuid, bool forward_to_self, std::string_view source) = 0;
  virtual void log_line(std::string_view line) = 0;
};

// True when the text held FIRE_ECHO_COMMUNE_NOW_PREFIX (letter case aside)
// and parsed: the forced fire is dispatched and the text never reaches the
// Dazeza. False, silently, without the prefix; false with two log lines
// (never the text itself) when it does not parse.
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view msg);

// The arm with the wrapper as its dispatcher.
bool handle_fire_echo_commune_arm(WrapperState& state, std::string_view msg);

// Logs and starts `_echo-commune --force [--forward-to-self] --source
// <source> <prior> <self> <psyche>` detached.
void fire_echo_commune_force(const WrapperState& state, std::string_view prior_uuid, bool forward_to_self,
                             std::string_view source);

}  // namespace kiv::wrapper
