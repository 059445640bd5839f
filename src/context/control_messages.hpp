#pragma once
// Control texts that the Claude Code hooks send and the Dazeza wrapper
// reads, and the shapes both check them by.

#include <string_view>

namespace kiv {

// The start of the control message the session-start hook sends a Dazeza
// when its Self's conversation was cleared or compacted:
// "FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=<true|false>
// source=<clear|compact>", bare or as the body of a msg envelope.
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX = "FIRE_ECHO_COMMUNE_NOW prior_session=";

// 36 bytes: '-' at 8, 13, 18 and 23, ASCII hexadecimal digits (either case)
// everywhere else.
bool is_uuid_shape(std::string_view text);

}  // namespace kiv
