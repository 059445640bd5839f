#pragma once
// Lines for people on standard error, their removal from captured text, the
// program's fatal stop, and the answer text of a `claude` run.

#include <string>
#include <string_view>

namespace kiv {

// ESC[36m <symbol> <text> ESC[0m, coloured whatever standard error is.
void kiv_status(std::string_view symbol, std::string_view text);
// ESC[31m ⚠ <text> ESC[0m.
void kiv_warn(std::string_view text);

// Removes the colour and cursor sequences that begin with ESC "[".
std::string strip_ansi(std::string_view text);

// Ends the process with `message` on standard error. Kept for environments
// in which the program cannot work at all (no home folder, clock before 1970).
[[noreturn]] void die(std::string_view message);

// The plain text of the assistant's answer in what `claude` printed: a whole
// JSON object's "result", else the text parts of "assistant" JSON lines, else
// the last "result" of a line, else the trimmed output itself.
std::string extract_assistant_text(std::string_view claude_stdout);

}  // namespace kiv
