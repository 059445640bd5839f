#pragma once
// The echo-commune cadence gate of the wrapper's loop: an echo commune of
// the Self's recent conversation, fired when the Self has gone idle and the
// last one is old enough.
//
// The Self's idle hook leaves an empty `.more-done` sentinel in the Dazeza's
// nested perch (an older layout left it in the flat one). Once the sentinel
// has stood ECHO_COMMUNE_WINDOW, the gate starts `_echo-commune` detached
// and removes both copies; while it is younger, the next inner poll is
// shortened so that the wrapper wakes near the moment the window is crossed.
// The sentinel's age counts from its creation, so an idle hook rewriting it
// never pushes a due fire further out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{15 * 60};
// The shortest poll the gate asks for.
inline constexpr std::uint64_t SHORT_PULSE_FLOOR_SECS = 60;
inline constexpr std::string_view MORE_DONE_SENTINEL = ".more-done";

using Age = std::chrono::nanoseconds;

struct EchoFireDecision {
  enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
  Kind kind = Kind::SkipNoSentinel;
  Age remaining{};  // SkipSentinelFresh: the window less the age, above 0

  static EchoFireDecision fire() { return {Kind::Fire, {}}; }
  static EchoFireDecision skip_no_sentinel() { return {Kind::SkipNoSentinel, {}}; }
  static EchoFireDecision skip_fresh(Age remaining) { return {Kind::SkipSentinelFresh, remaining}; }
  bool operator==(const EchoFireDecision&) const = default;
};

// How long the file has stood: from its creation where the file system
// records it, else from its last change. A time still to come counts as the
// longest age there is; absent when the file cannot be looked at.
std::optional<Age> sentinel_age(const std::filesystem::path& path);

// No file: SkipNoSentinel; an age that cannot be read, or at least the
// window: Fire; else SkipSentinelFresh with what is left of the window.
EchoFireDecision fire_decision(const std::filesystem::path& path, Age window);
bool should_fire(const std::filesystem::path& path, Age window);

// The copy to judge: the one that exists; of two, the flat one only when its
// last change is strictly later, else the nested one.
std::optional<std::filesystem::path> pick_fresher_more_done(const std::filesystem::path& nested,
                                                            const std::filesystem::path& flat);

// Removes both files; a removal that fails (a missing file included) is
// passed over.
void remove_both_more_done(const std::filesystem::path& first, const std::filesystem::path& second);

// Removes both sentinel copies of the wrapper's Dazeza.
void delete_more_done_sentinel(const WrapperState& state);

// The short poll for a sentinel with `remaining` of its window left: the
// remainder in whole seconds (a fraction counts whole), at least
// SHORT_PULSE_FLOOR_SECS, never longer than the poll would be without it
// (the period, or the maintenance interval without one).
std::uint64_t short_pulse_secs(Age remaining, std::uint64_t period);

// The arguments of an `_echo-commune` child: "_echo-commune", "--force",
// "--forward-to-self" and "--source <source>" as asked, then the session
// uuid, the Self id and the Dazeza id.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, const AgentId& self_id,
                                          const PerchId& psyche_id, bool force, bool forward_to_self,
                                          const std::optional<std::string>& source);

// Starts the program's `_echo-commune` with those arguments, detached (a
// session of its own, its streams on /dev/null, never waited for), and logs
// "[ECHO-FIRE] spawned pid=<pid> argv=<arguments>" or why it did not start.
// True when it started.
bool fire_echo_commune_inner(const WrapperState& state, std::string_view session_uuid, bool force,
                             bool forward_to_self, const std::optional<std::string>& source);

// The gate, once per pass; never fails and never waits for its child.
void fire_echo_commune_if_due(WrapperState& state);

}  // namespace kiv::wrapper
