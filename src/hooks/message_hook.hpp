#pragma once
// The message hooks: before each tool call (`hook-check`, PreToolUse) and
// each prompt (`hook-prompt`, UserPromptSubmit) a Self's session is shown
// the messages waiting for its perch as the `kiv_messages` block. The
// prompt hook also starts the pull of the Self's context when sync is on,
// and checks the program version for a user's own session: the one-time
// primer on a new installation, the changelog reminder on a new version.

#include <filesystem>
#include <string_view>

#include "base/stop.hpp"

namespace kiv {

enum class ShowOutcome {
  NothingPending,  // no marker, or nothing found under the lock
  Busy,            // another drainer kept the lock past its deadline
  Shown,           // the block was printed and the shown messages let go
  OutputFailed,    // the block could not be written; every message stays
};

// Under the perch's drain lock: its pending spool rows (deferred included)
// and inbox files become the block, printed as the `hookSpecificOutput`
// line of `event`; exactly the messages wholly in it are let go; then
// ".has-messages" is cleared, and set again when messages are still there.
// A `preface` begins the line's context, and is printed alone when no block
// follows.
ShowOutcome show_pending_messages(const std::filesystem::path& perch_folder, std::string_view event,
                                  std::string_view preface = {});

ExitStatus run_hook_check();
ExitStatus run_hook_prompt();

}  // namespace kiv
