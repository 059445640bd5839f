#pragma once
// The start of a live agent: `live start` (and `live revive`, and `live
// fork` for the new id) starts the Self's Dazeza wrapper as a detached
// `_psyche-wrapper` and books the boot of the Dazeza's fresh session in the
// Self's sessions.log, which it seals first under the new generation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/stop.hpp"
#include "base/time.hpp"
#include "registry/home.hpp"

namespace kiv {

// The wrapper's pulse period when none is given: its maintenance pulse.
inline constexpr std::uint64_t DEFAULT_WRAPPER_PERIOD_SECS = 300;
// How long a wrapper that is asked to end has before it is forced.
inline constexpr std::chrono::seconds WRAPPER_STOP_GRACE{5};

// logs_latest/psyche-wrapper-<self id>.log: the wrapper's output.
PathResult psyche_wrapper_log_path(const AgentId& self_id);

// "<self id>-psyche-<gen>-<HH>-<MM>" of the civil time given.
std::string psyche_session_name(const AgentId& self_id, std::uint32_t generation, const CivilTime& at);

// Both places a Dazeza's wrapper-state.json may lie: nested under its Self's
// perch, and the Dazeza's flat folder of the older layout (either left out
// when its folder cannot be had).
std::vector<std::filesystem::path> wrapper_state_files(const AgentId& self_id, const PerchId& psyche_id);

// Moves the content of a regular file into `destination_folder`/`name`
// (replacing one there) and leaves the source in place, empty. A source that
// is missing or not a regular file, or a copy that fails, changes nothing.
// Prints nothing.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& destination_folder,
                       std::string_view name);

enum class BootBooking {
  Booked,        // the boot row of the wrapper's session is in sessions.log
  NoSession,     // no session was published within the wait
  WrapperEnded,  // `wrapper_gone` said the wrapper ended before it published one
};

// Seals sessions.log under the generation of the psyche status record (1
// without one), waits for the wrapper's session in wrapper-state.json (up to
// 20 s, or until `wrapper_gone` holds) and books its boot row and the tracked
// record's boot. Failures of the store are warnings on standard error.
BootBooking emit_boot_trigger_after_spawn(const AgentId& self_id, const PerchId& psyche_id,
                                          const std::function<bool()>& wrapper_gone = {});

// <EVENT type="latent signoff" from="<self id>" written_at="<when>"
// cleared_from="<path>"><text escaped></EVENT>, one line.
std::string compose_latent_signoff_envelope(std::string_view self_id, std::string_view written_at,
                                            std::string_view cleared_from, std::string_view text);

// Forwards the Self's signoff drop file of the current project
// (.claude/<self id>-signoff.md), when there is one, to the Dazeza as a
// latent signoff, its modification time as `written_at`; the file stays (the
// wrapper alone deletes drop files). Failures are warnings.
void forward_latent_signoff(const AgentId& self_id, const PerchId& psyche_id);

enum class StartKind { Start, Revive };

struct StartRequest {
  AgentId id;
  std::optional<std::uint64_t> period;  // absent: DEFAULT_WRAPPER_PERIOD_SECS
  bool pulse_psyche = false;
  StartKind kind = StartKind::Start;
  std::filesystem::path program;  // the program whose `_psyche-wrapper` runs
  // A revival of a wrapper that ended unasked: when the Dazeza's
  // wrapper-state.json names a session of the current generation, the new
  // wrapper takes it over as a handoff's successor does (same generation, no
  // boot booked, the start returning once it runs); else a fresh session.
  bool keep_session = false;
};

// The start path. Refuses an agent id that is no Self's ("INVALID_ID:<id>");
// while the Self's wrapper runs, a start refuses (naming `live revive`) and
// a revive ends it. Then: the next generation and its session name in the
// status record, the last wrapper log moved to logs_latest/previous, the
// stale wrapper-state.json gone, the Dazeza's perch registered, the wrapper
// started with its pid file, its boot booked, a leftover signoff drop
// forwarded to the Dazeza, the project's agent list bumped;
// "✔ LIVE:<id> gen <gen> wrapper <pid>" (with " (session kept)" when it
// kept the session). Errors name `command`.
ExitStatus start_live_agent(std::string_view command, const StartRequest& request);

// The program file this process runs, for the wrapper it starts; absent
// after "kiv <command>: …" was said.
Result<std::filesystem::path, ExitStatus> own_program(std::string_view command);

// `live start ID [--period S] [--pulse-psyche]` and `live revive`, the same.
ExitStatus run_live_start(const cli::LiveCommands::Start& command);
ExitStatus run_live_revive(const cli::LiveCommands::Revive& command);

}  // namespace kiv
