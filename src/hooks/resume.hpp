#pragma once
// Session resume: a session started inside a process tree that owns a
// running perch is told which perch that is and how to use it; a live
// Self's session also gets its stored context, and a warning when its
// listener is gone. The end of the session-start hook and the body of
// `session-resume`.

#include <string>
#include <string_view>

#include "base/stop.hpp"
#include "hooks/perch_lookup.hpp"

namespace kiv {

// The `<kiv-active-perch>` block, live or listener form.
std::string active_perch_block(std::string_view id, bool live);
// The `<kiv_orphan_warning>` block.
std::string orphan_warning(std::string_view id);

// The blocks of every perch of this session (`session_id`, empty when
// unknown), in enumeration order (empty when there is none); live ones are
// recorded as re-attached in the project's agent list.
std::string active_perch_context(HookPerches& perches, std::string_view session_id);

// `session-resume`: prints the blocks for the session of its hook input;
// exit status 0 whatever happens.
ExitStatus run_session_resume();

}  // namespace kiv
