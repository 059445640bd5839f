#pragma once
// The orphan check of the wrapper's loop: whether the Self this Dazeza
// serves is gone for good, in which case the loop ends.
//
// The Self counts as alive while its flat perch holds `ready` and its
// record names no dead process: the Claude Code process (`parent_pid`)
// first, since it outlives the listener's restarts, else the listener
// (`pid`); a record naming neither counts as alive. When the Self is gone,
// the check runs one last echo commune of the Self's session and waits for
// it (at most ORPHAN_ECHO_COMMUNE_TIMEOUT), waits ORPHAN_GRACE, and only
// when the Self is still gone puts an init_signoff into the Dazeza's perch
// and ends the loop. An init_signoff that reached the spool while the
// wrapper was busy is the Self's own signoff: it gets its final session
// instead.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

// The summarizer's own limit (300 s) and a margin.
inline constexpr std::chrono::seconds ORPHAN_ECHO_COMMUNE_TIMEOUT{360};
inline constexpr std::chrono::seconds ORPHAN_GRACE{5};

// The liveness probe of the Self whose flat perch folder is `self_perch`.
bool self_alive(const std::filesystem::path& self_perch);

// The Self's session id from its flat perch record, when the record reads
// whole and the id is one a child may be given; absent otherwise.
std::optional<std::string> read_self_session_uuid_from_info(const AgentId& self_id);

// "_echo-commune", "--force", the uuid, the Self id, the Dazeza id.
std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid, const AgentId& self_id,
                                                const PerchId& psyche_id);

struct Captured {
  int exit_code = -1;  // -1: no code (a signal, the time limit, a stop request)
  std::size_t stdout_bytes = 0;
  std::size_t stderr_bytes = 0;
  bool operator==(const Captured&) const = default;
};
struct SpawnFailed {
  std::string error;
  bool operator==(const SpawnFailed&) const = default;
};
using DispatchOutcome = std::variant<Captured, SpawnFailed>;

// Runs the program with the arguments to its end (at most `timeout`, then
// its group is stopped; a stop request of the wrapper or the wrapper's end
// stops it too), its outputs counted and dropped.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout = ORPHAN_ECHO_COMMUNE_TIMEOUT);

// The value check_orphan gives after the grace period: whether the Self is
// still gone.
constexpr bool classify_orphan_return(bool still_gone) { return still_gone; }

// True once the Self is confirmed gone (or its pending signoff has had its
// final session): the loop ends.
bool check_orphan(WrapperState& state);

}  // namespace kiv::wrapper
