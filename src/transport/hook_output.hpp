#pragma once
// What the Claude Code hook handlers print, and the tests on message bodies
// that decide whether a hook or a listener shows a message at all.

#include <string_view>

namespace kiv {

// A notice that only informs (it holds "[WORKING_PERCH_NOTICE]" anywhere);
// a listener leaves such notices from other perches unprinted.
bool is_informational(std::string_view body);

}  // namespace kiv
