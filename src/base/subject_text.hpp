#pragma once
// Lines of git's output and of the store's files, and the length reduction
// of the store's one-line texts (commit subjects, their bodies, stamp
// values), counted in characters so that a cut never splits one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The text before the first line feed (the whole text when it has none).
std::string_view first_line(std::string_view text);

// The lines of a text: split at line feeds, a carriage return before one
// dropped, no empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// The first `max_chars` characters of the text (all of it when shorter).
// Invalid UTF-8 is replaced first.
std::string head_chars(std::string_view text, std::size_t max_chars);

// The first line (split at line feeds) that holds more than white space,
// trimmed in the Unicode sense and cut to `max_chars` characters; `fallback`
// when no line does.
std::string first_text_line(std::string_view text, std::size_t max_chars, std::string_view fallback);

// The text when it has at most `max_chars` characters, else its first
// `max_chars` characters followed by "…". Invalid UTF-8 is replaced first.
std::string cap_chars(std::string_view text, std::size_t max_chars);

}  // namespace kiv
