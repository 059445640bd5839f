#pragma once
// The control texts that the hooks and the Dazeza wrapper both speak: the
// session-start hook builds them, the wrapper recognises them, and both
// take them from here so that the two sides never drift apart.

#include <string_view>

namespace kiv {

// The start of the message that asks the Dazeza wrapper for an echo commune
// over the conversation that was just cleared or compacted.
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX = "FIRE_ECHO_COMMUNE_NOW prior_session=";

// A Claude session UUID: 36 bytes, "-" at 8, 13, 18 and 23, an ASCII
// hexadecimal digit of either case everywhere else.
bool is_uuid_shape(std::string_view text);

}  // namespace kiv
