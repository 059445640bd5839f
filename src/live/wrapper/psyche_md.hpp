#pragma once
// psyche.md: the standing instructions a Dazeza's `claude` session gets as
// the first prompt of every fresh session. They name the file it keeps its
// Self's context in, the two envelopes that file holds, the markers of its
// answers (which parse_markers reads) and the rules the corrective prompt
// of the live-context routing cites.

#include <string>
#include <string_view>

namespace kiv::wrapper {

// The document with the Self's id filled in.
std::string psyche_md(std::string_view self_id);

}  // namespace kiv::wrapper
