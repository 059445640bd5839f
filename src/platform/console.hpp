#pragma once
// Lines for people on standard error: status lines in cyan, warnings in red.

#include <string_view>

namespace kiv {

// ESC[36m <symbol> <text> ESC[0m, coloured whatever standard error is.
void kiv_status(std::string_view symbol, std::string_view text);
// ESC[31m ⚠ <text> ESC[0m.
void kiv_warn(std::string_view text);

}  // namespace kiv
