#pragma once
// The doctor's checks of what other processes leave behind: the address
// registry, the Dazeza wrappers' pid files and the perch spools.

#include <chrono>
#include <cstdint>

#include "doctor/diag.hpp"

namespace kiv::doctor {

inline constexpr std::chrono::milliseconds REGISTRY_PROBE_TIMEOUT{200};
inline constexpr std::int64_t SPOOL_WARN_MESSAGES = 100;
inline constexpr std::int64_t SPOOL_WARN_BODY_BYTES = 512000;

// One row, "registry". With `fix`, the rows of dead processes go, and a
// registry that does not open is quarantined (it holds only addresses,
// which listeners register afresh).
DiagResult check_registry(bool fix);
// One row per pid file of a dead wrapper (removed with `fix`), else one
// summary row; none when the status folder cannot be listed.
DiagRows check_pid_files(bool fix);
// One row per spool over its limits or unreadable (quarantined with `fix`),
// else one summary row. Counts each spool where it lies and creates none.
DiagRows check_spool_capacity(bool fix);

}  // namespace kiv::doctor
