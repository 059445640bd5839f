#pragma once
// The text a child program printed, made plain: terminal sequences taken out,
// and the answer of a `claude` run found in its output.

#include <string>
#include <string_view>

namespace kiv {

// Removes the colour and cursor sequences that begin with ESC "[".
std::string strip_ansi(std::string_view text);

// The plain text of the assistant's answer in what `claude` printed: a whole
// JSON object's "result", else the text parts of "assistant" JSON lines, else
// the last "result" of a line, else the trimmed output itself.
std::string extract_assistant_text(std::string_view claude_stdout);

}  // namespace kiv
