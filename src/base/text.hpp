#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text with each control character (C0 and DEL) shown as '?', for text
// from outside that is echoed to a terminal or into a line of output: a line
// feed would make one line pass for two, an escape sequence would drive the
// terminal.
std::string printable(std::string_view text);

// White space at both ends removed (ASCII blanks, tabs, line breaks, and the
// other ASCII white-space characters).
std::string_view trim(std::string_view text);

// White space at both ends removed, in the Unicode sense: the ASCII white
// space above plus NEL, NO-BREAK SPACE, the Ogham and typographic spaces, the
// line and paragraph separators and IDEOGRAPHIC SPACE. Text written by people
// and models carries these; an ASCII-only trim would leave them in place.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);

}  // namespace kiv
