#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// White space at both ends removed (ASCII blanks, tabs, line breaks, and the
// other ASCII white-space characters).
std::string_view trim(std::string_view text);

}  // namespace kiv
