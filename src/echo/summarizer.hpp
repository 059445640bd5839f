#pragma once
// The summarizer of an echo commune: a fresh `claude` session, never a
// resumed one, that reads the excerpt and the Self's stored context and
// answers with [COMMUNE] texts. Its prompt, its command and how its answer is
// read.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace kiv {

// How long a summarizer may run before its process group is stopped
// (KIV_CLAUDE_TIMEOUT_SECS replaces it).
inline constexpr std::chrono::seconds SUMMARIZER_TIMEOUT{300};
// Reading files and looking at git history, nothing else.
inline constexpr std::string_view SUMMARIZER_ALLOWED_TOOLS =
    "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)";
// Set in the summarizer's environment so that the hooks of its session
// never schedule another echo commune.
inline constexpr std::string_view ECHO_COMMUNE_GUARD_ENV = "KIV_ECHO_COMMUNE";

// The re-hydration prompt when `source` is exactly "clear" (the stored
// context is to come back verbatim after a /clear), else the delta-summary
// prompt; the blocks text stands in it verbatim.
std::string build_echo_prompt(std::string_view self_id, std::string_view blocks, std::string_view excerpt_path,
                              std::string_view transcript_path, const std::optional<std::string>& source);

// `claude -p` with the summarizer's 14 arguments, run in `working_folder`,
// the two folders it may read given after "--add-dir"; the parent's
// environment without KIV_SESSION_ID and with KIV_ECHO_COMMUNE=1. The prompt
// and the time limit are the caller's to add.
platform::ChildSpec build_summarizer_command(const std::filesystem::path& working_folder,
                                             std::string_view first_extra_folder,
                                             std::string_view second_extra_folder);

// The inner texts of every [COMMUNE]...[/COMMUNE] pair, in order; an opener
// without a closer after it ends the search.
std::vector<std::string> commune_markers(std::string_view answer);

// The markers of a finished run's output, or why there are none to use:
// a non-zero exit, a time-out, an answer flagged "is_error", or an answer
// without any marker pair. Output that is not one JSON object is read as the
// answer's text.
Result<std::vector<std::string>, std::string> summarizer_markers(const platform::ChildResult& run,
                                                                 std::chrono::seconds timeout);

// Starts the command with the prompt on its standard input (closed after it)
// and the time limit, and reads its markers as summarizer_markers does; a
// failed start is a failure too.
Result<std::vector<std::string>, std::string> run_summarizer(platform::ChildSpec command, std::string prompt,
                                                             std::chrono::seconds timeout);

}  // namespace kiv
