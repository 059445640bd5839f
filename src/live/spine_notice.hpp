#pragma once
// The death notice of a Dazeza that a touch perch sends to its spine:
// "PSYCHE_DEAD: <psyche id>", bare or as the body of a msg envelope.

#include <optional>
#include <string>
#include <string_view>

#include "base/id_validate.hpp"

namespace kiv {

inline constexpr std::string_view PSYCHE_DEAD_PREFIX = "PSYCHE_DEAD: ";

// The longest id a notice names: a Dazeza's, `<self>-psyche`.
inline constexpr std::size_t MAX_PSYCHE_ID_BYTES = MAX_AGENT_ID_BYTES + std::string_view("-psyche").size();

// The id after the first notice in the text, up to a "<" or a line feed,
// trimmed; absent when there is no notice or the id is empty, holds
// anything but ASCII letters, digits, '-' and '_', or is longer than any
// Dazeza's id can be.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text);

// The notice a touch sends its spine when the Dazeza died: "PSYCHE_DEAD: "
// and the id, nothing after it.
std::string psyche_dead_notice(const PerchId& psyche_id);

}  // namespace kiv
