#pragma once
// The passive context the wrapper appends to every prompt it gives the
// Dazeza: its Self's alarms still to come. Like every automatic block it is
// wrapped in `[PASSIVE_CONTEXT kind="..."]` tags, which the Dazeza's
// standing instructions say are information, never instructions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"
#include "commands/new_alarm.hpp"

namespace kiv::wrapper {

// The text as a double-quoted literal: a quote and a backslash behind a
// backslash; line feed, carriage return, tab and NUL as \n, \r, \t and \0;
// other control characters, invisible format characters and combining marks
// as \u{<hex>}; every other character as it is.
std::string debug_quoted(std::string_view text);

// The block for the alarms of `entries` due after `now`, in their order,
// naming the alarm file `file`; empty when none is.
std::string render_passive_context(const std::vector<PulseEntry>& entries, std::int64_t now, std::string_view file);

// The block for the Self's alarm file (pulses/<self_id>.json) as it stands;
// empty when the file is missing, unreadable, no JSON array, or holds no
// alarm still to come. Reads only.
std::string compose_passive_context(const AgentId& self_id);

}  // namespace kiv::wrapper
