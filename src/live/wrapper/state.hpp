#pragma once
// The state of one Dazeza wrapper process, built from its arguments (and,
// for the successor of a program-file handoff, from the wrapper-state file
// its predecessor left), owned by the process's one thread for its life.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/id_validate.hpp"
#include "base/stop.hpp"
#include "live/wrapper/launch_clock.hpp"
#include "live/wrapper/wrapper_log.hpp"
#include "registry/home.hpp"

namespace kiv::wrapper {

// The program file for a child that runs a subcommand of the program: `exe`,
// or /proc/self/exe once that file is gone (an upgrade may have removed it).
std::filesystem::path program_for_children(const std::filesystem::path& exe);

// Age of a `claude` session past which the wrapper starts a fresh one.
inline constexpr std::chrono::seconds DAILY_REFRESH_AGE{86400};
// After a fresh session failed to start, the refresh waits this long.
inline constexpr std::chrono::hours REFRESH_RETRY_PAUSE{1};

// The arguments of `_psyche-wrapper`, checked.
struct WrapperArgs {
  AgentId self_id;
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name;
  bool pulse_psyche = false;
};

struct WrapperState {
  // The state of the Self's wrapper before its arguments and the handoff
  // are taken in.
  explicit WrapperState(AgentId self) : self_id(std::move(self)), psyche_id(psyche_id_of(self_id)) {}

  AgentId self_id;
  PerchId psyche_id;         // <self_id>-psyche
  std::string session_uuid;  // empty until a session exists
  std::uint64_t period = 0;  // seconds; 0: no scheduled pulse
  std::uint32_t gen = 0;
  std::string session_name;  // only logged
  std::uint32_t iteration = 0;
  WrapperLog log;
  std::filesystem::path exe;  // the program file, for the children that run it
  std::string cli_binary = "claude";
  Instant last_fresh_launch{};
  std::chrono::system_clock::time_point gen_start{};
  std::optional<std::uint64_t> next_pulse_override{};
  bool hydrated_from_handoff = false;
  bool live_ctx_route_in_flight = false;
  bool pulse_psyche = false;

  // The Dazeza's nested perch folder <kivery>/<self>/nested/<psyche>.
  std::filesystem::path perch;
  // Why a successor starts cold, logged once the wrapper runs.
  std::optional<std::string> hydration_note{};
  // No daily refresh before this instant (one failed).
  Instant refresh_not_before{};

  // The state of a wrapper started with `args`: its log's folder made (a
  // failure there only loses the log), a successor's state taken from the
  // wrapper-state file and written back at once. A Stop when the home's
  // tree cannot be made.
  static Result<WrapperState, Stop> create(const WrapperArgs& args);

  // program_for_children of `exe`.
  std::filesystem::path program_for_children() const { return wrapper::program_for_children(exe); }

  // Publishes the session in wrapper-state.json (the session uuid, gen,
  // last_fresh_launch and pulse_psyche); a failure is logged.
  void publish_state() const;
  // The same write, its failure given to the caller.
  Result<void, std::error_code> write_state() const;

  bool ready_file_exists() const;
};

// The wrapper log of a Self: <home>/logs_latest/psyche-wrapper-<self>.log.
PathResult wrapper_log_path(const AgentId& self_id);

}  // namespace kiv::wrapper
