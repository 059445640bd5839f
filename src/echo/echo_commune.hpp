#pragma once
// `_echo-commune`: the short process the Dazeza wrapper starts to turn the
// latest stretch of a Self's conversation into a context update. It cuts an
// excerpt of the Self's transcript, has a fresh summarizer `claude` condense
// it against the Self's stored context, and delivers the answer as
// echo_commune envelopes to the Dazeza and, when asked, to the Self.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/stop.hpp"

namespace kiv {

// How long an excerpt file stays in the psyche folder for inspection.
inline constexpr std::int64_t ECHO_EXCERPT_KEEP_SECS = 24 * 3600;

// The transcript of the session: `<session>.jsonl` in Claude Code's folder
// for the working folder that the Self's perch record names, else the first
// regular file of that name one folder below the projects folder; absent
// when there is none. A Stop when no projects folder can be named. The
// session id must have been checked.
Result<std::optional<std::filesystem::path>, Stop> find_session_transcript(const AgentId& self_id,
                                                                           std::string_view session_uuid);

// The whole run. Exit 0 when it completed (nothing to summarise included),
// 1 when the summarizer failed, 2 for arguments it refuses.
ExitStatus run_echo_commune(const cli::Commands::EchoCommune& command);

}  // namespace kiv
